#include "qxvannic/QXEventProcessor.h"

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "support/LogCapture.h"
#include "tavrin/MainThreadTask.h"

namespace {

// What the clones of one handler share with the test: the journal of calls and deletions,
// the invalid switch and the action run on each call.
struct Handler {
    // Doubles as the identity for Equals, so two Handlers with the same name are one functor to
    // the bus.
    std::string name;
    // Null turns the notes off.
    std::vector<std::string>* journal = nullptr;
    bool invalid = false;
    // Runs after the call is noted, so an action already finds its own entry in the journal. An
    // empty action is skipped.
    std::function<void(unsigned, long, const ProtoValue&)> action;
};

class TestFunctor : public IQXSlotFunctor {
public:
    explicit TestFunctor(std::shared_ptr<Handler> handler, bool clone = false)
        : m_handler(std::move(handler)), m_clone(clone) {}
    ~TestFunctor() override {
        // The temporary passed to Register dies at the end of that statement; without the flag it
        // would add a "deleted" of its own to the journal.
        if (m_clone) Note("deleted");
    }
    void Invoke(unsigned wParam, long lParam, const ProtoValue& value) override {
        Note("call");
        if (m_handler->action) m_handler->action(wParam, lParam, value);
    }
    // The caller owns the new object. It shares the Handler but starts with its own firing flag
    // down.
    IQXSlotFunctor* Clone() const override { return new TestFunctor(m_handler, true); }
    bool Equals(const IQXSlotFunctor& other) const override {
        const auto* o = dynamic_cast<const TestFunctor*>(&other);
        return o && o->m_handler->name == m_handler->name;
    }
    bool IsInvalid() const override { return m_handler->invalid; }
    void SetAttached(bool attached) override { Note(attached ? "attached" : "detached"); }
    bool IsFiring() const override { return m_firing; }
    void SetFiring(bool firing) override {
        // Compared before the new value is stored: raising a flag that is already up leaves a
        // note, lowering it leaves none.
        if (firing && m_firing) Note("nested");  // a delivery inside one that calls it
        m_firing = firing;
    }

private:
    void Note(const std::string& what) const {
        if (m_handler->journal) m_handler->journal->push_back(m_handler->name + ":" + what);
    }
    std::shared_ptr<Handler> m_handler;
    bool m_clone;
    bool m_firing = false;
};

class EventBus : public testing::Test {
protected:
    // Gives back the Handler so that a test can switch the stored clone to invalid or replace its
    // action later.
    std::shared_ptr<Handler> Add(const std::string& name, int id = 1,
                                 std::function<void(unsigned, long, const ProtoValue&)> action = {}) {
        auto handler = std::make_shared<Handler>(Handler{name, &journal, false, std::move(action)});
        bus.Register(id, TestFunctor(handler));
        return handler;
    }
    // FireQXEvent gives true even for an id without handlers, so a test that must know whether an
    // entry exists asks FireQXEventImpl instead.
    void Fire(int id = 1) { EXPECT_TRUE(bus.FireQXEvent(id, 0, 0, ProtoValue(), false)); }
    // Pumps until a turn reports nothing done, so tasks posted by other tasks run too.
    static void Drain() {
        while (PumpMainLoop(0) > 0) {
        }
    }

    // Declared before the bus and so destroyed after it: clones freed by the bus destructor still
    // write here.
    std::vector<std::string> journal;
    QXEventProcessorImpl bus;
};

using Journal = std::vector<std::string>;

TEST_F(EventBus, HandlersRunInRegistrationOrderAndEqualsStoresOnlyTheFirstClone) {
    Add("a");
    Add("b");
    Add("a");  // Equals the first: not stored again
    Add("c", 2);
    Fire();
    EXPECT_EQ(journal, (Journal{"a:call", "b:call"}));
    EXPECT_TRUE(bus.FireQXEvent(99, 0, 0, ProtoValue(), false)) << "an id without handlers still gives true";
    EXPECT_FALSE(bus.FireQXEventImpl(99, 0, 0, ProtoValue()));
}

TEST_F(EventBus, HandlerReceivesParametersAndTheValueItself) {
    const ProtoValue sent(L"payload");
    const ProtoValue* seen = nullptr;
    unsigned w = 0;
    long l = 0;
    Add("a", 5, [&](unsigned wParam, long lParam, const ProtoValue& value) {
        w = wParam;
        l = lParam;
        seen = &value;
    });
    bus.FireQXEvent(5, 42, -7, sent, false);
    EXPECT_EQ(w, 42u);
    EXPECT_EQ(l, -7);
    EXPECT_EQ(seen, &sent) << "a direct delivery copies nothing";
}

TEST_F(EventBus, InvalidFunctorIsSkippedAndDeletedAndItsEntryStays) {
    auto a = Add("a");
    Add("b");
    a->invalid = true;
    Fire();
    // Validity is checked before the call, hence no "a:call"; the functor is detached first and
    // then deleted.
    EXPECT_EQ(journal, (Journal{"a:detached", "a:deleted", "b:call"}));
    journal.clear();
    Fire();
    EXPECT_EQ(journal, (Journal{"b:call"}));

    // Turning invalid during its own call: called this once, then removed.
    auto c = Add("c", 3);
    // Captures c by reference: a copy of the pointer inside the action would make the Handler own
    // itself and never be freed.
    c->action = [&c](unsigned, long, const ProtoValue&) { c->invalid = true; };
    journal.clear();
    Fire(3);
    EXPECT_EQ(journal, (Journal{"c:call", "c:detached", "c:deleted"}));
    EXPECT_TRUE(bus.FireQXEventImpl(3, 0, 0, ProtoValue())) << "the emptied entry stays";
}

TEST_F(EventBus, AHandlerThatThrewIsRemovedOnceInvalid) {
    auto a = Add("a", 1, [](unsigned, long, const ProtoValue&) { throw std::runtime_error("handler failed"); });
    EXPECT_THROW(Fire(), std::runtime_error);
    a->invalid = true;
    journal.clear();
    Fire();
    EXPECT_EQ(journal, (Journal{"a:detached", "a:deleted"}));
}

TEST_F(EventBus, InvalidFunctorStillTakesPartInEqualsUntilRemoved) {
    auto a = Add("a");
    a->invalid = true;
    Add("a");  // Equals the stored (invalid) one: nothing stored
    Fire();
    EXPECT_EQ(journal, (Journal{"a:detached", "a:deleted"}));
}

TEST_F(EventBus, FunctorRegisteredDuringDeliveryIsCalledInTheSameWalk) {
    Add("a", 1, [this](unsigned, long, const ProtoValue&) {
        // The size is 1 only right after the first "a:call", so "late" is added once. It goes to
        // the end of the list, behind b, and the running walk still reaches it.
        if (journal.size() == 1) Add("late");
    });
    Add("b");
    Fire();
    EXPECT_EQ(journal, (Journal{"a:call", "b:call", "late:call"}));
}

TEST_F(EventBus, NestedDeliveryLeavesRemovalOfTheOuterFunctorToTheOuterWalk) {
    std::shared_ptr<Handler> a;
    int depth = 0;
    // The first call fires again and the second one, at depth 2, sets invalid. The nested walk
    // goes on to b, and a is removed only when the outer walk gets control back, since its first
    // call is still running until then.
    a = Add("a", 1, [&](unsigned, long, const ProtoValue&) {
        if (++depth == 1) {
            Fire();  // nested: a is called again and sees its firing flag set
        } else {
            a->invalid = true;  // turns invalid inside the nested call
        }
    });
    Add("b");
    Fire();
    // "nested" twice: the nested walk raises the set flag, then keeps it set for the outer one.
    EXPECT_EQ(journal, (Journal{"a:call", "a:nested", "a:call", "a:nested", "b:call", "a:detached", "a:deleted",
                                "b:call"}));
}

TEST_F(EventBus, UnRegisterInsideADeliveryDefersDeletionAndRegisterStartsAFreshEntry) {
    Add("a", 1, [this](unsigned, long, const ProtoValue&) {
        bus.UnRegister(1);
        journal.push_back("unregistered");
        Add("fresh");
        Fire();  // nested delivery of the fresh entry only
    });
    Add("b");
    Fire();
    // No deletion shows up at "unregistered": the old list is kept until its walk ends. That walk
    // stops before b, then frees both clones, with no "detached" on this path.
    EXPECT_EQ(journal, (Journal{"a:call", "unregistered", "fresh:call", "a:deleted", "b:deleted"}));
    journal.clear();
    Fire();
    EXPECT_EQ(journal, (Journal{"fresh:call"}));
}

TEST_F(EventBus, UnRegisterInsideANestedDeliveryStopsTheOuterWalkToo) {
    int depth = 0;
    Add("a", 1, [&](unsigned, long, const ProtoValue&) {
        if (++depth == 1) Fire();
    });
    // Runs in the nested walk, while the first call of a is still on the stack. Freeing the list
    // here would destroy a functor in the middle of its call.
    Add("b", 1, [&](unsigned, long, const ProtoValue&) { bus.UnRegister(1); });
    Add("c");
    Fire();
    // Nested walk: a (firing), b unregisters; neither walk calls c; the outermost frees all.
    EXPECT_EQ(journal, (Journal{"a:call", "a:nested", "a:call", "a:nested", "b:call", "a:deleted", "b:deleted",
                                "c:deleted"}));
}

TEST_F(EventBus, UnRegisterOfAnUnknownIdDoesNothingAndDestructionFreesInIdOrder) {
    bus.UnRegister(7);
    {
        // The inner scope makes the destructor run before the journal is compared. Id 3 was
        // registered first, yet id 1 is freed first, its two functors in the order they were
        // added.
        QXEventProcessorImpl local;
        auto h3 = std::make_shared<Handler>(Handler{"3", &journal, false, {}});
        auto h1 = std::make_shared<Handler>(Handler{"1", &journal, false, {}});
        local.Register(3, TestFunctor(h3));
        local.Register(1, TestFunctor(h1));
        local.Register(1, TestFunctor(std::make_shared<Handler>(Handler{"1b", &journal, false, {}})));
        local.UnRegister(2);
    }
    EXPECT_EQ(journal, (Journal{"1:deleted", "1b:deleted", "3:deleted"}));
}

TEST_F(EventBus, PostedEventRunsLaterOnTheMainThreadWithACopy) {
    ProtoValue value = ProtoValue::MakeObject();
    value[L"n"] = 1;
    std::vector<int64_t> received;
    bool onMain = false;
    Add("a", 4, [&](unsigned, long, const ProtoValue& v) {
        received.push_back(v[L"n"].integer());
        onMain = IsMainThread();
    });
    EXPECT_TRUE(bus.FireQXEvent(4, 0, 0, value, true));
    // Changed after posting: the handler must still receive 1, the value at the time of the call.
    value[L"n"] = 2;
    EXPECT_TRUE(received.empty()) << "posted from the main thread: runs in a later turn";

    std::thread worker([this] {
        ProtoValue fromWorker = ProtoValue::MakeObject();
        fromWorker[L"n"] = 3;
        bus.FireQXEvent(4, 0, 0, fromWorker, true);
    });
    // Joined before draining, so the event of the worker is already queued; otherwise the pump
    // could run dry before it arrives.
    worker.join();
    Drain();
    EXPECT_EQ(received, (std::vector<int64_t>{1, 3}));
    EXPECT_TRUE(onMain);
}

TEST_F(EventBus, PostedEventOfADestroyedBusIsDroppedSilently) {
    LogCapture log;
    auto handler = std::make_shared<Handler>(Handler{"a", &journal, false, {}});
    // On the heap, so that it can be deleted while its event still waits in the queue.
    auto* doomed = new QXEventProcessor();
    doomed->Register(1, TestFunctor(handler));
    doomed->FireQXEvent(1, 0, 0, ProtoValue(L"x"), true);
    delete doomed;
    Drain();
    EXPECT_EQ(journal, (Journal{"a:deleted"}));
    EXPECT_TRUE(log.Records().empty());
}

// A bus made where a destroyed one was (the allocator hands out the same block) does not receive
// the events posted to the destroyed one.
TEST_F(EventBus, PostedEventOfADestroyedBusMissesTheBusMadeInItsPlace) {
    auto* doomed = new QXEventProcessor();
    const void* place = doomed;
    doomed->FireQXEvent(1, 0, 0, ProtoValue(L"x"), true);
    delete doomed;
    auto* successor = new QXEventProcessor();
    if (static_cast<const void*>(successor) != place) {
        delete successor;
        GTEST_SKIP() << "the allocator gave the new bus another block";
    }
    auto handler = std::make_shared<Handler>(Handler{"b", &journal, false, {}});
    successor->Register(1, TestFunctor(handler));
    Drain();
    delete successor;
    EXPECT_EQ(journal, (Journal{"b:deleted"}));
}

TEST_F(EventBus, SlowDeliveryIsLoggedFrom1001Ms) {
    struct Case {
        uint32_t handlerMs;
        bool logged;
    };
    for (const Case& c : {Case{1000, false}, Case{1001, true}}) {
        LogCapture log;
        // This start lies 256 ms before the 32-bit wrap. After 1000 ms the counter reads 744, and
        // only an unsigned difference still gives 1000.
        platform::clock::UseManual(0xFFFFFF00u);  // the measurement spans the wrap
        QXEventProcessorImpl local;
        auto handler = std::make_shared<Handler>(Handler{"slow", nullptr, false,
            [&c](unsigned, long, const ProtoValue&) { platform::clock::Advance(c.handlerMs); }});
        local.Register(7, TestFunctor(handler));
        local.FireQXEvent(7, 42, 16, ProtoValue(), false);
        // The id is printed in decimal and both parameters in hexadecimal: 42 becomes 0x2a and 16
        // becomes 0x10.
        const std::wstring line = L"QXEventCallback 处理函数太慢 Msg:7, WPARAM:0x2a, LPARAM:0x10, time:" +
                                  std::to_wstring(c.handlerMs);
        EXPECT_EQ(log.Contains(line, L"QXEventProcessor"), c.logged) << c.handlerMs;
        EXPECT_EQ(log.Records().size(), c.logged ? 1u : 0u);
        // The clock is shared by the whole process, so it goes back to real time before anything
        // else measures with it.
        platform::clock::UseReal();
    }
}

TEST(EventBusGlobals, TheTwoGlobalBusesDeliver) {
    std::vector<std::string> journal;
    auto handler = std::make_shared<Handler>(Handler{"g", &journal, false, {}});
    qx_event_process_.Register(11, TestFunctor(handler));
    wnd_event_process_.Register(11, TestFunctor(handler));
    qx_event_process_.FireQXEvent(11, 0, 0, ProtoValue(), false);
    wnd_event_process_.FireQXEvent(11, 0, 0, ProtoValue(), true);
    while (PumpMainLoop(0) > 0) {
    }
    EXPECT_EQ(journal, (Journal{"g:call", "g:call"}));
    // The global buses outlive this test and their clones point at the local journal, so they must
    // be freed here. That adds two "deleted" notes to the two calls, which makes 4.
    qx_event_process_.UnRegister(11);
    wnd_event_process_.UnRegister(11);
    EXPECT_EQ(journal.size(), 4u);
}

}  // namespace

// A direct delivery on a thread of the host's own bus while the main thread makes and destroys
// other buses: the registry of buses is shared by all of them.
TEST(EventBusThreads, ADirectDeliveryOnAnotherThreadMeetsBusesMadeMeanwhile) {
    QXEventProcessorImpl own;
    std::atomic<int> calls{0};
    auto handler = std::make_shared<Handler>(Handler{"own", nullptr, false, [&calls](unsigned, long, const ProtoValue&) { ++calls; }});
    own.Register(1, TestFunctor(handler));
    constexpr int kRounds = 2000;
    std::thread firing([&own] {
        for (int i = 0; i < kRounds; ++i) own.FireQXEvent(1, 0, 0, ProtoValue(), false);
    });
    for (int i = 0; i < kRounds / 10; ++i) {
        std::vector<std::unique_ptr<QXEventProcessorImpl>> others;
        for (int j = 0; j < 20; ++j) others.push_back(std::make_unique<QXEventProcessorImpl>());
    }
    firing.join();
    EXPECT_EQ(calls.load(), kRounds);
}
