/*
 * Checks a store that hands out numeric ids for vectors of records and owns the vectors until they
 * are popped. MakeRecords builds records that raise a shared counter when they are destroyed, so
 * each test can tell from that counter whether a push, a pop or the store's own destruction freed
 * them, and how often. One test works on the process-wide instance from several threads; the
 * others use a local store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "qxvannic/db/SQLDataCenter.h"

namespace {

// Counts its own destructions.
struct CountedRecord : ISQLBaseData {
    explicit CountedRecord(std::atomic<int>* deaths) : m_deaths(deaths) {}
    ~CountedRecord() override { ++*m_deaths; }
    // Not owned. The counter must outlive the records, so the tests declare it before a local
    // store that may still free some.
    std::atomic<int>* m_deaths;
};

// The caller gets ownership of the vector and its records and gives it up by pushing the vector
// into a store.
CSQLDataCenter::DataVector* MakeRecords(int count, std::atomic<int>* deaths) {
    auto* data = new CSQLDataCenter::DataVector();
    for (int i = 0; i < count; ++i) data->push_back(new CountedRecord(deaths));
    return data;
}

}  // namespace

TEST(SQLDataCenter, IdsStartAtOneAndComeFromOneCounter) {
    CSQLDataCenter store;
    EXPECT_EQ(store.GenSqlDataId(), 1u);
    std::atomic<int> deaths{0};
    // The id generated above took 1, so the first push gets 2.
    const unsigned pushed = store.PushVecSqlData(MakeRecords(1, &deaths));
    EXPECT_EQ(pushed, 2u);
    EXPECT_EQ(store.GetVecSqlData(1), nullptr);  // generated ids store nothing
    ASSERT_NE(store.GetVecSqlData(pushed), nullptr);
    EXPECT_EQ(store.GetVecSqlData(pushed)->size(), 1u);
}

TEST(SQLDataCenter, PopFreesOnceAndSkipsNullRecords) {
    CSQLDataCenter store;
    std::atomic<int> deaths{0};
    auto* data = MakeRecords(2, &deaths);
    // Puts a null between the two records, so a pop that stopped at it would free one record
    // instead of two.
    data->insert(data->begin() + 1, nullptr);
    const unsigned id = store.PushVecSqlData(data);
    store.PopVecSqlData(id);
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(store.GetVecSqlData(id), nullptr);
    // An id that was already popped and one that was never given out are both ignored; the count
    // stays at 2.
    store.PopVecSqlData(id);
    store.PopVecSqlData(12345);
    EXPECT_EQ(deaths, 2);
}

TEST(SQLDataCenter, DestructionFreesWhatIsStillStored) {
    std::atomic<int> deaths{0};
    {
        CSQLDataCenter store;
        store.PushVecSqlData(MakeRecords(3, &deaths));
        store.PushVecSqlData(MakeRecords(2, &deaths));
        // Pushed and popped at once, so one record is gone inside the scope. The other 3 + 2
        // follow when the store is destroyed, which makes 6.
        store.PopVecSqlData(store.PushVecSqlData(MakeRecords(1, &deaths)));
        EXPECT_EQ(deaths, 1);
    }
    EXPECT_EQ(deaths, 6);
}

TEST(SQLDataCenter, SingletonPushesFromWorkersPopOnAnotherThread) {
    // The instance is shared by the whole process and may have given out ids before, so the test
    // checks that the ids are distinct rather than what they are.
    CSQLDataCenter& store = CSingleton<CSQLDataCenter>::Instance();
    EXPECT_EQ(&store, CSingleton<CSQLDataCenter>::InstancePtr());
    constexpr int kWorkers = 4;
    constexpr int kPushes = 200;
    // One list per worker, so the threads share the store and the counter but don't write to each
    // other's lists.
    std::vector<std::vector<unsigned>> ids(kWorkers);
    std::atomic<int> deaths{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < kPushes; ++i)
                ids[w].push_back(store.PushVecSqlData(MakeRecords(1, &deaths)));
        });
    }
    for (auto& t : workers) t.join();
    std::set<unsigned> distinct;
    for (const auto& list : ids) distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kWorkers * kPushes));
    // Zero must never be given out as an id.
    EXPECT_EQ(distinct.count(0u), 0u);
    std::thread popper([&] {
        for (unsigned id : distinct) store.PopVecSqlData(id);
    });
    popper.join();
    EXPECT_EQ(deaths.load(), kWorkers * kPushes);
}
