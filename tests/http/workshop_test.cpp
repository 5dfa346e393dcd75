// The transfer worker's event sequences and the lifetimes of the transfers it holds.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/MessageLoop.h"
#include "qxvannic/http/CurlWorkshop.h"
#include "support/HttpTestServer.h"
#include "support/HttpTestTask.h"
#include "support/LogCapture.h"
#include "support/ThreadStats.h"
#include "tavrin/MainThreadTask.h"

namespace {

// Records the events of every transfer in arrival order ("add:0", "finish:0", "remove", ...).
class RecordingListener : public CurlListener {
public:
    void didFinish(CCurlBase*, int result) override { Add("finish:" + std::to_string(result)); }
    void didReceiveDataOfLength(CCurlBase*, int length) override { received += length; }
    void didSentDataOfLength(CCurlBase*, int) override {}
    void didRecvHeader(CCurlBase*, int status, const ProtoValue& headers) override {
        Add("header:" + std::to_string(status));
        headerValues.push_back(headers);
    }
    void didRemovedCurl(CCurlBase*, int result) override { Add("remove:" + std::to_string(result)); }
    void didAddCurl(CCurlBase*, int result) override { Add("add:" + std::to_string(result)); }
    void OnPreAddToCurl(CCurlBase*) override {
        preAddOnWorker = !IsMainThread();
        std::lock_guard<std::mutex> hold(lock);
        preAdds.push_back("pre");
    }

    // The check does not stop the test: an event from the wrong thread is still recorded, and the
    // test is marked as failed. Because events belong to the main thread, the vector has no lock.
    void Add(const std::string& event) {
        EXPECT_TRUE(IsMainThread());
        events.push_back(event);
    }
    bool Has(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    size_t CountOf(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

    std::vector<std::string> events;  // main thread
    std::vector<ProtoValue> headerValues;  // main thread
    long long received = 0;
    std::mutex lock;
    std::vector<std::string> preAdds;
    std::atomic<bool> preAddOnWorker{false};
};

// Members are destroyed in reverse order, so the listener goes before the workshop. TearDown must
// therefore have ended the worker and delivered the posted events by then, or a late event would
// reach a dead listener.
class WorkshopTest : public ::testing::Test {
protected:
    // The workshop is initialised here but its thread is not started. Each test starts it itself,
    // which lets some of them queue work before the worker's first pass.
    void SetUp() override {
        server.Route("/ok", TestHttpReply::Text(200, "body"));
        TestHttpReply slow = TestHttpReply::Text(200, "late");
        // The stall outlasts the 5000 ms the tests allow for the request to arrive, so such a
        // transfer is still running when it is removed or dropped.
        slow.stallMs = 60000;
        server.Route("/stall", slow);
        workshop.Init();
    }
    void TearDown() override {
        // The worker ends before UnInit takes its lists away. A test may already have made both
        // calls, so they have to tolerate being repeated.
        workshop.StopThread();
        workshop.UnInit();
        // Posted events hold references to transfers and lead to the listener, so the loop pumps
        // until a round delivers nothing.
        while (PumpMainLoop(20) > 0) {
        }
    }

    // A transfer ready to go: options set by hand, a memory sink.
    CRefPtr<CCurlHttp> NewTransfer(const std::string& path) {
        CRefPtr<CCurlHttp> curl(new CCurlHttp(&listener, &workshop));
        curl->SetBodySink(new OBufferStream());
        // A newly built transfer has no easy handle; Reset has to come before GetEasyHandle for
        // the options below to have something to act on.
        curl->Reset();
        CURL* easy = curl->GetEasyHandle();
        // A std::list does not move its elements when it grows, so the c_str() of earlier URLs
        // stays valid while more transfers are made.
        urls.push_back(server.Url(path));
        curl_easy_setopt(easy, CURLOPT_URL, urls.back().c_str());
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
        // The pointer travels through an untyped argument, so it is cast to CCurlBase first. The
        // direct callback calls in the last tests pass the same type; a derived pointer is not
        // guaranteed to have the same address.
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<CCurlBase*>(curl.get()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<CCurlBase*>(curl.get()));
        return curl;
    }

    HttpTestServer server;
    CCurlWorkshop workshop;
    RecordingListener listener;
    std::list<std::string> urls;
};

}  // namespace

TEST_F(WorkshopTest, FinishedTransferGetsAddHeadersFinish) {
    ASSERT_TRUE(workshop.StartThread());
    CRefPtr<CCurlHttp> curl = NewTransfer("/ok");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0"); }));
    // Comparing the whole vector also proves that nothing else was posted, such as a second header
    // event or a removal.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"add:0", "header:200", "finish:0"}));
    EXPECT_TRUE(listener.preAddOnWorker);
    // The sink is read only after the finish event, when the body is complete. The downcast holds
    // because NewTransfer installed an OBufferStream.
    EXPECT_EQ(static_cast<OBufferStream*>(curl->GetBodySink())->buffer(), "body");
    ASSERT_TRUE(PumpUntil([&] { return curl->GetEasyHandle() == nullptr; }));  // cleaned by the worker
    // Queued for removal after it finished (as a task's Stop does): one removal event.
    ASSERT_TRUE(workshop.RemoveCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("remove:0"); }));
    EXPECT_EQ(listener.CountOf("remove:0"), 1u);
}

// Both calls are made before StartThread, so the first pass is certain to find them together. The
// removal wins: no add event, no request at the server, and the handle is still cleaned up.
TEST_F(WorkshopTest, AddThenRemoveBeforeThePassPostsOnlyTheRemoval) {
    CRefPtr<CCurlHttp> curl = NewTransfer("/ok");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.RemoveCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.StartThread());
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("remove:0"); }));
    // The extra pumping gives a wrongly posted add or finish time to arrive before the exact
    // comparison.
    PumpMainLoop(50);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"remove:0"}));
    EXPECT_TRUE(PumpUntil([&] { return curl->GetEasyHandle() == nullptr; }));
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The same two calls in the opposite order: the later add cancels the queued removal, so the
// transfer runs to its finish without a removal event.
TEST_F(WorkshopTest, RemoveThenAddBeforeThePassAddsNormally) {
    CRefPtr<CCurlHttp> curl = NewTransfer("/ok");
    ASSERT_TRUE(workshop.RemoveCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.StartThread());
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0"); }));
    EXPECT_FALSE(listener.Has("remove:0"));
}

TEST_F(WorkshopTest, DisabledRunningTransferIsRemovedWithoutFinish) {
    ASSERT_TRUE(workshop.StartThread());
    CRefPtr<CCurlHttp> curl = NewTransfer("/stall");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    // Waiting for the server to see the request makes sure the transfer is really running, not
    // just queued, when it is removed.
    ASSERT_TRUE(server.WaitForRequests(1, 5000));
    // What a task's Stop does: queue the removal and disable, before the worker's next pass.
    ASSERT_TRUE(workshop.RemoveCurl(CRefPtr<CCurlBase>(curl)));
    curl->SetEnabled(false);
    curl->CloseIOStream();
    curl.reset();  // the worker and the posted events keep it alive
    // A running transfer that is both queued for removal and disabled gives two removal events,
    // while one that had already finished gives one.
    ASSERT_TRUE(PumpUntil([&] { return listener.CountOf("remove:0") == 2; }));
    PumpMainLoop(50);
    EXPECT_FALSE(listener.Has("finish:0"));
    EXPECT_EQ(listener.events.front(), "add:0");
}

// With nothing to do the worker sleeps through its second-long rest (a busy worker would wake
// hundreds of times in the window); a removal and a stop end the rest at once, well within
// the time limits below.
TEST_F(WorkshopTest, IdleWorkerRestsUntilWoken) {
    ASSERT_TRUE(workshop.StartThread());
    CRefPtr<CCurlHttp> curl = NewTransfer("/ok");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    // The handle must be gone as well, otherwise the worker's cleaning up would be counted in the
    // idle window below.
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0") && curl->GetEasyHandle() == nullptr; }));
    const int tid = workshop.GetThreadId();
    const long before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A sleeping thread gives up the processor about once per rest, so a 300 ms window within
    // one-second rests should show no more than one or two switches; 3 leaves some slack.
    EXPECT_LE(VoluntarySwitches(tid) - before, 3);
    ASSERT_TRUE(workshop.RemoveCurl(CRefPtr<CCurlBase>(curl)));
    // The 500 ms limit is half of the rest, so a worker that merely slept on would usually miss
    // it.
    EXPECT_TRUE(PumpUntil([&] { return listener.Has("remove:0"); }, 500));
    EXPECT_TRUE(workshop.StopThread(500));
}

// Transfers that a turn's events start and stop reach the worker together, when the turn ends.
TEST_F(WorkshopTest, AdditionsWithinAMainLoopTurnReachTheWorkerWhenTheTurnEnds) {
    ASSERT_TRUE(workshop.StartThread());
    CRefPtr<CCurlHttp> first = NewTransfer("/ok");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(first)));  // outside a turn: at once
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0") && first->GetEasyHandle() == nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker rests
    const auto admitted = [&] {
        std::lock_guard<std::mutex> hold(listener.lock);
        return listener.preAdds.size();
    };
    CRefPtr<CCurlHttp> second = NewTransfer("/ok");
    size_t admittedDuringTurn = 0;
    platform::PostToMainLoop([&] {
        ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(second)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rest of a long turn
        admittedDuringTurn = admitted();
    });
    EXPECT_EQ(PumpMainLoop(0), 1);
    EXPECT_EQ(admittedDuringTurn, 1u) << "the worker was woken before the turn ended";
    EXPECT_TRUE(PumpUntil([&] { return listener.CountOf("finish:0") == 2; }, 500));
}

// Each header event carries its own block's status and lines, however late the main thread runs
// it: here after the whole redirect chain has been received.
TEST_F(WorkshopTest, QueuedHeaderEventsKeepTheirOwnStatusAndLines) {
    server.Route("/moved", TestHttpReply::Redirect(302, "/final"));
    TestHttpReply final = TestHttpReply::Text(200, "body");
    final.headers.push_back("X-Final: yes");
    server.Route("/final", final);
    CRefPtr<CCurlHttp> curl = NewTransfer("/moved");
    curl_easy_setopt(curl->GetEasyHandle(), CURLOPT_FOLLOWLOCATION, 1L);
    ASSERT_TRUE(workshop.StartThread());
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    for (int waited = 0; curl->GetEasyHandle() != nullptr && waited < 5000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // not pumping: the events wait
    }
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0"); }));
    EXPECT_EQ(listener.events, (std::vector<std::string>{"add:0", "header:302", "header:200", "finish:0"}));
    ASSERT_EQ(listener.headerValues.size(), 2u);
    EXPECT_EQ(listener.headerValues[0][L"Location"].string(), L"/final");
    EXPECT_FALSE(listener.headerValues[0].has_member(L"X-Final")) << "the 200 block's lines came later";
    EXPECT_EQ(listener.headerValues[1][L"X-Final"].string(), L"yes");
    EXPECT_EQ(listener.headerValues[1][L"Location"].string(), L"/final") << "a later block's value holds the earlier lines";
}

// The second add is refused by libcurl with CURLM_ADDED_ALREADY, whose value is the 7 in the log
// line. The refusal is reported as an add event and does not disturb the first add, which still
// finishes.
TEST_F(WorkshopTest, QueuedTwiceTheSecondAddFails) {
    LogCapture log;
    CRefPtr<CCurlHttp> curl = NewTransfer("/ok");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.StartThread());
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0"); }));
    EXPECT_EQ(listener.events.at(0), "add:0");
    EXPECT_EQ(listener.events.at(1), "add:" + std::to_string(CURLM_ADDED_ALREADY));
    EXPECT_TRUE(log.Contains(L"CCurlWorkshop::AddToCurl curlcode:7", L"http\\CurlWorkshop"));
}

TEST_F(WorkshopTest, UnInitDropsRunningTransfersSilently) {
    LogCapture log;
    workshop.Init();  // a second Init keeps the handle and logs nothing
    EXPECT_EQ(log.Count(L"CCurlWorkshop::Init()"), 0u);
    ASSERT_TRUE(workshop.StartThread());
    CRefPtr<CCurlHttp> curl = NewTransfer("/stall");
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(server.WaitForRequests(1, 5000));
    // The server can see the request while the add event still waits on the main loop, so it is
    // delivered here before the comparison.
    PumpMainLoop(20);
    ASSERT_EQ(listener.events, (std::vector<std::string>{"add:0"}));
    workshop.StopThread();
    workshop.UnInit();
    EXPECT_EQ(curl->GetEasyHandle(), nullptr);
    // One reference is the local variable; anything above that would be a list or an undelivered
    // event still holding the transfer.
    EXPECT_EQ(curl->RefCount(), 1);  // the lists let go
    PumpMainLoop(50);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"add:0"}));
    EXPECT_FALSE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    EXPECT_FALSE(workshop.RemoveCurl(CRefPtr<CCurlBase>(curl)));
    EXPECT_TRUE(log.Contains(L"CCurlWorkshop::UnInit()", L"http\\CurlWorkshop"));
}

TEST_F(WorkshopTest, ManyTransfersFromSeveralThreads) {
    ASSERT_TRUE(workshop.StartThread());
    constexpr int kThreads = 4, kEach = 25;
    std::vector<CRefPtr<CCurlHttp>> transfers;
    // The transfers are built on the main thread because NewTransfer appends to urls, which has no
    // lock. Only AddCurl is exercised concurrently.
    for (int i = 0; i < kThreads * kEach; ++i) transfers.push_back(NewTransfer("/ok"));
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value since the loop changes it while the thread runs.
        // Each thread takes its own block of 25: thread 2 with i = 3 adds transfer 53.
        adders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) workshop.AddCurl(CRefPtr<CCurlBase>(transfers[t * kEach + i]));
        });
    }
    // The adders read the vector, so they must all have ended before it is cleared.
    for (auto& thread : adders) thread.join();
    transfers.clear();  // only the worker holds them now
    ASSERT_TRUE(PumpUntil([&] { return listener.CountOf("finish:0") == kThreads * kEach; }, 20000));
    EXPECT_EQ(listener.CountOf("add:0"), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(listener.preAdds.size(), static_cast<size_t>(kThreads * kEach));
}

// Transfers that finish one by one leave the multi handle nearly empty; the next round still
// finds every connection open.
TEST_F(WorkshopTest, StaggeredFinishesKeepTheirConnectionsForTheNextRound) {
    constexpr int kParallel = 10;
    for (int i = 0; i < kParallel; ++i) {
        TestHttpReply late = TestHttpReply::Text(200, "late");
        late.stallMs = 15 * i;
        server.Route("/late" + std::to_string(i), late);
    }
    ASSERT_TRUE(workshop.StartThread());
    size_t finished = 0;
    for (const bool late : {true, false}) {
        for (int i = 0; i < kParallel; ++i) {
            ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(NewTransfer(late ? "/late" + std::to_string(i) : "/ok"))));
        }
        // A finish arrives after its transfer has left the multi handle.
        finished += kParallel;
        ASSERT_TRUE(PumpUntil([&] { return listener.CountOf("finish:0") == finished; }));
    }
    EXPECT_EQ(server.ConnectionCount(), static_cast<size_t>(kParallel));
}

// A round of transfers leaves as many reset handles as it ran for the next round.
TEST_F(WorkshopTest, SpareHandlesFollowThePeakOfRunningTransfers) {
    constexpr size_t kParallel = 100;
    std::vector<CRefPtr<CCurlHttp>> round;
    for (size_t i = 0; i < kParallel; ++i) round.push_back(NewTransfer("/ok"));
    for (const auto& curl : round) ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(workshop.StartThread());
    ASSERT_TRUE(PumpUntil([&] {
        return std::all_of(round.begin(), round.end(), [](const auto& curl) { return curl->GetEasyHandle() == nullptr; });
    }));
    std::vector<CURL*> spare;
    while (CURL* easy = workshop.TakeEasyHandle()) spare.push_back(easy);
    EXPECT_EQ(spare.size(), kParallel);
    for (CURL* easy : spare) curl_easy_cleanup(easy);
}

TEST_F(WorkshopTest, ProgressIsPostedAndFlushedAtFinish) {
    server.Route("/big", TestHttpReply::Text(200, std::string(200000, 'p')));
    ASSERT_TRUE(workshop.StartThread());
    CRefPtr<CCurlHttp> curl = NewTransfer("/big");
    curl->SetReportProgress(true);
    ASSERT_TRUE(workshop.AddCurl(CRefPtr<CCurlBase>(curl)));
    ASSERT_TRUE(PumpUntil([&] { return listener.Has("finish:0"); }));
    EXPECT_EQ(listener.received, 200000);
    EXPECT_EQ(listener.events, (std::vector<std::string>{"add:0", "header:200", "finish:0"}));
    EXPECT_EQ(workshop.GetSpeedCenter().GetDownloadSpeed(), 0u);  // the meter is inactive
}

TEST(CurlTransfer, ObjectWithoutHandleAndFinishWithoutListener) {
    CRefPtr<CCurlHttp> curl(new CCurlHttp(nullptr, nullptr));
    EXPECT_EQ(curl->UpdateHttpCode(), 93);
    EXPECT_EQ(curl->GetHttpCode(), 700);
    EXPECT_FALSE(curl->IsHttpCodeOk());
    curl->AddPendingReceived(10);
    // Without a listener there is nobody to tell, but the 10 pending bytes are taken all the same,
    // so the count below is 0.
    CurlNotifyFinish(CRefPtr<CCurlBase>(curl), 0);
    EXPECT_EQ(curl->TakePendingReceived(), 0u);
    // A disabled transfer's callbacks refuse everything; a read error aborts rather than ends.
    char buffer[16] = {};
    curl->SetEnabled(false);
    // Returning 0 for 16 offered bytes makes libcurl abort the transfer, since it treats a short
    // count as an error.
    EXPECT_EQ(CurlWriteCallback(buffer, 1, 16, static_cast<CCurlBase*>(curl.get())), 0u);
    EXPECT_EQ(CurlHeaderCallback(buffer, 1, 16, static_cast<CCurlBase*>(curl.get())), 0u);
    EXPECT_EQ(CurlReadCallback(buffer, 1, 16, static_cast<CCurlBase*>(curl.get())), static_cast<size_t>(CURL_READFUNC_ABORT));
    curl->SetEnabled(true);
    EXPECT_EQ(CurlReadCallback(buffer, 1, 16, static_cast<CCurlBase*>(curl.get())), 0u);  // no source: end
}

TEST(CurlTransfer, HeaderLinesAndBodyWithoutWorker) {
    CRefPtr<CCurlHttp> curl(new CCurlHttp(nullptr, nullptr));
    curl->SetBodySink(new OBufferStream());
    curl->SetResumeRequested(true);
    // Without an easy handle the status stays at the placeholder, which counts as an error.
    std::string line = "X: y\r\n";
    // The header line is accepted by returning its full 6 bytes, while the body call below returns
    // 0 even though a sink is set.
    EXPECT_EQ(curl->OnRecieveHeader(line.data(), static_cast<unsigned>(line.size())), line.size());
    EXPECT_TRUE(curl->GetHeaders().isNull());
    EXPECT_EQ(curl->OnRecieveBody(line.data(), static_cast<unsigned>(line.size())), 0u);
    PumpMainLoop(10);
}

TEST(CurlTransfer, HeaderLineSplitsIntoTrimmedNameAndValue) {
    struct Case {
        const char* line;
        bool split;
        const wchar_t* name;
        const wchar_t* value;
    };
    const Case cases[] = {
        {"Name: value\r\n", true, L"Name", L"value"},
        {" \tN \t:\t v  w \v\f\r\n", true, L"N", L"v  w"},
        {"X:\r\n", true, L"X", L""},
        {"X: caf\xc3\xa9\n", true, L"X", L"caf\u00e9"},
        {"Y: a: b\r\n", true, L"Y", L"a: b"},
        {"HTTP/1.1 200 OK\r\n", false, L"", L""},
        {": value\r\n", false, L"", L""},
    };
    for (const Case& c : cases) {
        std::wstring name, value;
        EXPECT_EQ(SplitHeaderLine(c.line, name, value), c.split) << c.line;
        if (!c.split) continue;
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(CurlEventBatch, EventsLeaveTogetherInOrderEachAsItsOwnTask) {
    // A host callback that pumps the loop runs the rest of the turn first, later posts after.
    struct Pumping : RecordingListener {
        void didAddCurl(CCurlBase* curl, int result) override {
            RecordingListener::didAddCurl(curl, result);
            if (result == 0) PumpMainLoop(0);
        }
    } listener;
    const CRefPtr<CCurlBase> curl(new CCurlHttp(&listener, nullptr));
    {
        CurlEvents::Batch batch;
        for (int result : {0, 1}) CurlEvents::PostAdded(curl, result);
        CurlEvents::PostFinish(curl, 2);
        EXPECT_EQ(PumpMainLoop(0), 0);  // nothing left the thread yet
    }
    CurlEvents::PostAdded(curl, 3);  // without a batch: posted at once
    while (PumpMainLoop(0) > 0) {
    }
    EXPECT_EQ(listener.events, (std::vector<std::string>{"add:0", "add:1", "finish:2", "add:3"}));
}

TEST(CurlEventBatch, EventsDroppedUnrunReleaseTheirTransfer) {
    RecordingListener listener;
    const CRefPtr<CCurlBase> curl(new CCurlHttp(&listener, nullptr));
    CurlEvents::PostAdded(curl, 0);
    {
        CurlEvents::Batch batch;
        CurlEvents::PostFinish(curl, 0);
        CurlEvents::PostRemoved(curl, 0);
    }
    EXPECT_EQ(curl->RefCount(), 4);
    platform::detail::DropMainLoopWork();  // as at unload
    EXPECT_EQ(curl->RefCount(), 1);
    EXPECT_TRUE(listener.events.empty());
}

TEST(CurlEventBatch, AdmissionsAndRemovalsWaitForAnUrgentEventOrTheHoldTime) {
    platform::clock::UseManual(1000);
    RecordingListener listener;
    const CRefPtr<CCurlBase> curl(new CCurlHttp(&listener, nullptr));
    const auto drain = [] {
        while (PumpMainLoop(0) > 0) {
        }
    };
    {
        CurlEvents::Batch batch;
        CurlEvents::PostAdded(curl, 0);
        CurlEvents::PostRemoved(curl, 0);
        batch.FlushDue();
        drain();
        EXPECT_TRUE(listener.events.empty());
        CurlEvents::PostFinish(curl, 0);  // takes the held ones along, in order
        batch.FlushDue();
        drain();
        EXPECT_EQ(listener.events, (std::vector<std::string>{"add:0", "remove:0", "finish:0"}));

        CurlEvents::PostRemoved(curl, 0);
        platform::clock::Advance(CurlEvents::Batch::kHoldMs - 1);
        batch.FlushDue();
        drain();
        EXPECT_EQ(listener.events.size(), 3u);
        platform::clock::Advance(1);
        batch.FlushDue();
        drain();
        EXPECT_EQ(listener.events.back(), "remove:0");

        CurlEvents::PostAdded(curl, CURLM_ADDED_ALREADY);  // a failed admission is urgent
        batch.FlushDue();
        drain();
        EXPECT_EQ(listener.events.back(), "add:" + std::to_string(CURLM_ADDED_ALREADY));
    }
    platform::clock::UseReal();
}
