// Component API against a space connected to a node that the test plays
// itself: inputs and the discard rule, posting by post records and without a
// trigger, logging to the node, parameters and private data, retrieves and
// subscriptions answered by another process, answers to requests.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zulta/DataMapsMemory.h>
#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Subscriptions.h>
#include <zulta/TemporalMemory.h>
#include "support/myrapi_node.h"
#include "log_collector.h"
#include "shm_port_guard.h"
#include "wait_helpers.h"

using namespace tevaku;

namespace {

const uint16_t PORT = TestPort(47025);
const uint32_t COMP = 11;   // component "Foo" hosted by the test's space
const uint32_t CRANK = 3;

MyrType Type(uint16_t a, uint16_t b) {
    MyrType t{};
    t.levels[0] = a;
    t.levels[1] = b;
    return t;
}

MyrContext Context(uint16_t a, uint16_t b) {
    MyrContext c{};
    c.levels[0] = a;
    c.levels[1] = b;
    return c;
}

void SetName(char* field, const char* name) {
    std::strncpy(field, name, SUBS_NAMESIZE - 1);
}

// A packed trigger record built in aligned storage.
struct Trigger {
    Trigger(const char* name, uint16_t retrieves, uint16_t queries, uint16_t posts,
            uint16_t signals) {
        uint64_t size = TriggerSpec::CalcSize(0, retrieves, queries, posts, signals);
        buf.assign((size + 7) / 8, 0);
        head()->reset((uint32_t)size);
        head()->retrieveCount = retrieves;
        head()->queryCount = queries;
        head()->postCount = posts;
        head()->signalCount = signals;
        head()->crankID = CRANK;
        head()->context = Context(7, 1);
        SetName(head()->name, name);
    }
    TriggerSpec* head() { return reinterpret_cast<TriggerSpec*>(buf.data()); }
    PostSpec* post(uint32_t n) { return head()->getPostSpec(n); }
    RetrieveSpec* retrieve(uint32_t n) { return head()->getRetrieveSpec(n); }
    DataMessage* message() {
        DataMessage* m = new DataMessage(CTRL_TRIGGER, 0);
        m->setTo(COMP);
        m->setData(CTRLKEY_TRIGGERSPEC, reinterpret_cast<const char*>(buf.data()), head()->size);
        return m;
    }
    std::vector<uint64_t> buf;
};

DataMessage* Input(uint64_t serial, uint8_t policy = 0, uint32_t tag = 0) {
    DataMessage* m = new DataMessage(Type(5, 5), 1);
    m->setSerial(serial);
    m->setPolicy(policy);
    if (tag)
        m->setTag(tag);
    return m;
}

// The node of the test port and a space connected to it, shared by all tests.
class MyrAPITest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        guard = new ShmPortGuard(PORT);
        node = new MemoryManager();
        if (!CreateTestNode(*node, PORT))
            return;
        space = new MyrSpace("ApiTestSpace", true, 0, true);
        if (!space->connect(PORT, false, nullptr))
            return;
        ready = myrapitest::CreateComponent(node, COMP, "Foo", 0, space->procID);
    }
    static void TearDownTestSuite() {
        delete space;
        space = nullptr;
        delete node;
        node = nullptr;
        delete guard;
        guard = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ready);
        Drain();
        api.reset(new MyrAPI(space));
    }
    void TearDown() override {
        api.reset();
        Drain();
    }
    // Empties the node's queues.
    static void Drain() {
        for (;;) {
            DataMessage* m = node->processMemory->waitForCmdQ(0, 1);
            if (!m)
                break;
            delete m;
        }
        for (;;) {
            DataMessage* m = node->processMemory->waitForMsgQ(0, 1);
            if (!m)
                break;
            delete m;
        }
    }
    static DataMessage* NextPosted() { return node->processMemory->waitForMsgQ(0, 1000); }

    // The texts of the component log lines that reached the node since the
    // last call.
    static std::vector<std::string> LinesToNode() {
        std::vector<std::string> lines;
        while (DataMessage* cmd = node->processMemory->waitForCmdQ(0, 100)) {
            uint32_t size = 0;
            const char* data = cmd->getType() == CTRL_LOGPRINT ? cmd->getData(CTRLKEY_LOGENTRY, size) : nullptr;
            if (data && size > 24)
                lines.emplace_back(data + 24, strnlen(data + 24, size - 24));
            delete cmd;
        }
        return lines;
    }

    // Queues a trigger with its input and takes it, as the pool and a crank do.
    DataMessage* Deliver(Trigger& t, DataMessage* msg) {
        EXPECT_NE(api->addInputTrigger(CRANK, COMP, t.message(), msg), CRANKAPI_FAILED);
        api->begin();
        return api->waitForNewMessage(1000);
    }

    static ShmPortGuard* guard;
    static MemoryManager* node;
    static MyrSpace* space;
    static bool ready;
    std::unique_ptr<MyrAPI> api;
};

ShmPortGuard* MyrAPITest::guard = nullptr;
MemoryManager* MyrAPITest::node = nullptr;
MyrSpace* MyrAPITest::space = nullptr;
bool MyrAPITest::ready = false;

// ---------------------------------------------------------------------------
// Inputs

TEST_F(MyrAPITest, InputCodesAndRunOwnership) {
    EXPECT_EQ(api->addInputTrigger(CRANK, COMP, nullptr, Input(1)), CRANKAPI_IDLE);
    ASSERT_TRUE(api->begin());
    EXPECT_TRUE(api->isRunning());
    EXPECT_EQ(api->addInputTrigger(CRANK, COMP, nullptr, Input(2)), CRANKAPI_RUNNING);
    DataMessage* other = Input(3);
    EXPECT_EQ(api->addInputTrigger(CRANK + 1, COMP, nullptr, other), CRANKAPI_INUSE);
    delete other;  // not taken
    EXPECT_EQ(api->getInputQueueSize(), 2u);
    ASSERT_TRUE(api->finish());
    EXPECT_FALSE(api->isRunning());
    EXPECT_EQ(api->currentCompID, 0u);
}

// Two threads deliver one input each to one API at the same moment, as two
// pool threads do; the one told to run the crank takes inputs until the API
// lets it finish. Whatever the interleaving, no input may be left queued on
// an API that nobody runs.
TEST(MyrAPIRace, NoInputLeftBehindWhenDeliveryMeetsTheEndOfARun) {
    MyrAPI api(nullptr);
    std::atomic<uint64_t> taken{0};
    auto deliver = [&](uint64_t serial) {
        if (api.addInputTrigger(CRANK, COMP, nullptr, Input(serial)) != CRANKAPI_IDLE)
            return;
        api.begin();
        do {
            while (api.waitForNewMessage(0))
                taken++;
        } while (!api.finishUnlessQueued());
    };
    const uint64_t ROUNDS = 20000;
    std::atomic<uint64_t> go{0};
    std::atomic<uint64_t> done{0};
    std::thread other([&] {
        for (uint64_t r = 1; r <= ROUNDS; r++) {
            while (go.load() < r)
                std::this_thread::yield();
            deliver(2 * r + 1);
            done++;
        }
    });
    uint64_t stranded = 0;
    for (uint64_t r = 1; r <= ROUNDS; r++) {
        go.store(r);
        deliver(2 * r);
        while (done.load() < r)
            std::this_thread::yield();
        if (api.getInputQueueSize() != 0 && !api.isRunning()) {
            stranded++;
            // Hand the stranded input to a run so the next round starts clean.
            api.begin();
            while (api.waitForNewMessage(0))
                taken++;
            api.finish();
        }
    }
    other.join();
    EXPECT_EQ(stranded, 0u);
    EXPECT_EQ(taken.load(), 2 * ROUNDS);
    EXPECT_FALSE(api.isRunning());
}

// A crank that takes its queued inputs without waiting (the one-shot style)
// leaves no wake-up behind for each of them: its next wait on an empty queue
// lasts until an input comes or the time runs out, and still wakes for one.
TEST(MyrAPIWait, InputsTakenWithoutWaitingLeaveNoWakeUpBehind) {
    MyrAPI api(nullptr);
    for (uint64_t i = 1; i <= 50; i++)
        api.addInputTrigger(CRANK, COMP, nullptr, Input(i));
    api.begin();
    for (uint64_t i = 1; i <= 50; i++) {
        DataMessage* m = api.waitForNewMessage(0);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getSerial(), i);
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(api.waitForNewMessage(60), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));  // not ended early

    std::thread late([&] { api.addInputTrigger(CRANK, COMP, nullptr, Input(51)); });
    DataMessage* m = api.waitForNewMessage(10000);
    late.join();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->getSerial(), 51u);
    api.finish();
}

TEST_F(MyrAPITest, WaitWithAutoDeleteOnAndOff) {
    Trigger t("first", 0, 0, 0, 0);
    api->addInputTrigger(CRANK, COMP, t.message(), Input(1));
    api->addInputTrigger(CRANK, COMP, t.message(), Input(2));
    api->addInputTrigger(CRANK, COMP, nullptr, Input(3));  // direct message
    api->begin();

    const char* name = "untouched";
    DataMessage* m1 = api->waitForNewMessage(1000, name);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(m1->getSerial(), 1u);
    EXPECT_STREQ(name, "first");
    EXPECT_EQ(api->getCurrentTriggerName(), "first");
    EXPECT_TRUE(api->getCurrentTriggerContext() == Context(7, 1));

    // The API keeps the message and frees it at the next wait.
    DataMessage* m2 = api->waitForNewMessage(1000, name);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(m2->getSerial(), 2u);

    // With auto-delete off the caller owns what it gets; a direct message
    // gives no trigger name and keeps the trigger current.
    api->setAutoDelete(false);
    DataMessage* m3 = api->waitForNewMessage(1000, name);
    ASSERT_NE(m3, nullptr);
    EXPECT_EQ(m3->getSerial(), 3u);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(api->getCurrentTriggerName(), "first");
    delete m3;

    // A timed-out wait returns null and leaves the name alone.
    const char* kept = "kept";
    EXPECT_EQ(api->waitForNewMessage(20, kept), nullptr);
    EXPECT_STREQ(kept, "kept");
}

TEST_F(MyrAPITest, TriggerWithBrokenRecordGivesNoCurrentRecord) {
    DataMessage* bad = new DataMessage(CTRL_TRIGGER, 0);
    char junk[64] = {1, 2, 3};
    bad->setData(CTRLKEY_TRIGGERSPEC, junk, sizeof(junk));
    api->addInputTrigger(CRANK, COMP, bad, Input(1));
    api->begin();
    const char* name = nullptr;
    ASSERT_NE(api->waitForNewMessage(1000, name), nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(api->currentTriggerSpec, nullptr);
    EXPECT_FALSE(api->hasCurrentPostName("x"));
}

TEST_F(MyrAPITest, TriggerGroupHandsOutMembers) {
    Trigger t("grp", 0, 0, 0, 0);
    DataMessage* group = t.message();
    group->setType(CTRL_TRIGGER_GROUP);
    std::unique_ptr<DataMessage> a(Input(1)), b(Input(2));
    group->setAttachedMessage(std::string("a"), CTRLKEY_MEMBERS, a.get());
    group->setAttachedMessage(std::string("b"), CTRLKEY_MEMBERS, b.get());
    api->addInputTrigger(CRANK, COMP, group, nullptr);
    Trigger plain("single", 0, 0, 0, 0);
    api->addInputTrigger(CRANK, COMP, plain.message(), Input(3));
    api->begin();

    std::string name = "stale";
    std::map<std::string, DataMessage*> members = api->waitForNewMessageGroup(1000, name);
    EXPECT_EQ(name, "grp");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members["a"]->getSerial(), 1u);
    EXPECT_EQ(members["b"]->getSerial(), 2u);

    members = api->waitForNewMessageGroup(1000, name);
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(name, "single");

    members = api->waitForNewMessageGroup(20, name);
    EXPECT_TRUE(members.empty());
    EXPECT_EQ(name, "");
}

// True when the thread tid of this process sleeps.
bool TaskSleeps(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close, 3, ") S") == 0;
}

// The waits on the API of a space end when the space shuts down, and once
// it has, waits end at once, also with an input queued.
TEST_F(MyrAPITest, SpaceShutdownEndsWaits) {
    using Clock = std::chrono::steady_clock;
    MyrSpace own("ApiShutdownSpace", true, 0, true);
    ASSERT_TRUE(own.connect(PORT, false, nullptr));
    MyrAPI* waited = new MyrAPI(&own);
    own.threadPoolMutex.enter();
    own.myrAPIs[CRANK] = waited;  // the space owns it, as one the pool made
    own.threadPoolMutex.leave();
    Trigger t("sig", 0, 0, 0, 1);
    t.head()->getSignalSpec(0u)->type = Type(9, 9);
    SetName(t.head()->getSignalSpec(0u)->name, "tick");
    waited->addInputTrigger(CRANK, COMP, t.message(), Input(1));
    waited->begin();
    ASSERT_NE(waited->waitForNewMessage(1000), nullptr);
    ASSERT_TRUE(waited->hasCurrentSignalName("tick"));

    const std::vector<std::function<bool()>> waits = {
        [&] { return waited->waitForNewMessage(20000) == nullptr; },
        [&] {
            std::string name;
            return waited->waitForNewMessageGroup(20000, name).empty();
        },
        [&] { return waited->waitForSignal("tick", 20000) == nullptr; },
        [&] { return own.waitForSignal(Type(9, 9), 20000) == nullptr; },
    };
    std::vector<std::thread> threads;
    std::vector<std::atomic<pid_t>> tids(waits.size());
    std::atomic<int> ended{0}, empty{0};
    for (size_t i = 0; i < waits.size(); i++)
        threads.emplace_back([&, i] {
            tids[i] = (pid_t)syscall(SYS_gettid);
            empty += waits[i]() ? 1 : 0;
            ended++;
        });
    // Every thread sleeps in its wait.
    EXPECT_TRUE(WaitUntil([&] {
        for (auto& tid : tids)
            if (!tid || !TaskSleeps(tid))
                return false;
        return true;
    }, 10000));
    auto began = Clock::now();
    own.shutdown();
    EXPECT_TRUE(WaitUntil([&] { return ended == (int)waits.size(); }, 10000));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(empty, (int)waits.size());

    waited->addInputTrigger(CRANK, COMP, t.message(), Input(2));
    began = Clock::now();
    for (auto& w : waits)
        EXPECT_TRUE(w());
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(waited->getInputQueueSize(), 1u);
}

// A signal wait that is already past its first look at the space when the
// space shuts down still ends then, not after its whole time-out.
TEST_F(MyrAPITest, SpaceShutdownEndsSignalWaitOnItsWayIn) {
    using Clock = std::chrono::steady_clock;
    MyrSpace own("ApiShutdownSignalSpace", true, 0, true);
    ASSERT_TRUE(own.connect(PORT, false, nullptr));
    const MyrType type = Type(9, 8);
    ASSERT_EQ(own.waitForSignal(type, 0), nullptr);  // makes the signal's record
    SignalStruct* entry = own.signalList.at(type);
    // The wait stops at the record's lock, past its look at the space. The
    // lock is held by a thread of its own: a thread that holds a signal's
    // lock takes no pool lock (the shutdown's).
    std::atomic<bool> holding{false}, had{false}, letGo{false};
    std::thread holder([&] {
        had = entry->mutex.enter(1000, "test");
        holding = true;
        while (had && !letGo)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (had)
            entry->mutex.leave();
    });
    EXPECT_TRUE(WaitUntil([&] { return holding.load(); }, 10000));
    if (!had)
        holder.join();
    ASSERT_TRUE(had);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        tid = (pid_t)syscall(SYS_gettid);
        EXPECT_EQ(own.waitForSignal(type, 20000, 1), nullptr);
        ended = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return tid && TaskSleeps(tid); }, 10000));
    auto began = Clock::now();
    own.shutdown();
    letGo = true;
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 10000));
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    waiter.join();
    holder.join();
}

// Once the space is connected again after a shutdown, the waits on its APIs
// wait again for their whole time when nothing comes: the shutdown's
// wake-up is not left behind for the first of them.
TEST_F(MyrAPITest, WaitsAfterReconnectWaitTheirTime) {
    using Clock = std::chrono::steady_clock;
    MyrSpace own("ApiReconnectSpace", true, 0, true);
    ASSERT_TRUE(own.connect(PORT, false, nullptr));
    MyrAPI* waited = new MyrAPI(&own);
    own.threadPoolMutex.enter();
    own.myrAPIs[CRANK] = waited;  // the space owns it, as one the pool made
    own.threadPoolMutex.leave();
    own.shutdown();
    ASSERT_TRUE(own.connect(PORT, false, nullptr));
    for (int i = 0; i < 2; i++) {
        auto began = Clock::now();
        EXPECT_EQ(waited->waitForNewMessage(300), nullptr);
        EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(250)) << "wait " << i;
    }
}

// A wake-up with nothing to take (a count left by an input that a wait took
// without waiting, or that another thread's wait took first) does not end a
// wait: it waits out its time, and still takes an input that comes.
TEST_F(MyrAPITest, AWakeUpWithNothingToTakeDoesNotEndAWait) {
    using Clock = std::chrono::steady_clock;
    api->begin();
    api->inputQueueSemaphore.signal();
    api->inputQueueSemaphore.signal();
    auto began = Clock::now();
    EXPECT_EQ(api->waitForNewMessage(300), nullptr);
    EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(250));
    api->inputQueueSemaphore.signal();
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        api->addInputTrigger(CRANK, COMP, nullptr, Input(7));
    });
    DataMessage* got = api->waitForNewMessage(30000);
    later.join();
    ASSERT_NE(got, nullptr);
}

// Waits on one API from several threads at once: every input taken is
// counted once, and its statistics are read while the message is still
// there (a wait on another thread frees it with the API's lock).
TEST_F(MyrAPITest, ConcurrentWaitsCountEveryInput) {
    const uint32_t N = 40000;
    for (uint64_t i = 1; i <= N; i++)
        api->addInputTrigger(CRANK, COMP, nullptr, Input(i));
    api->begin();
    std::atomic<uint32_t> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (;;) {
                if (api->waitForNewMessage(0))
                    taken++;
                else if (api->getInputQueueSize() == 0)
                    break;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(taken.load(), N);
    EXPECT_EQ(api->getInputQueueSize(), 0u);
    EXPECT_EQ(api->msgInputCount, N);
    api->finish();
}

// The current trigger's name and context read on one thread while another
// thread's waits replace the trigger (and free its record): every read is
// whole.
TEST_F(MyrAPITest, CurrentTriggerReadWhileAnotherThreadWaits) {
    const uint32_t N = 20000;
    Trigger t("news", 0, 0, 0, 0);
    for (uint64_t i = 1; i <= N; i++)
        api->addInputTrigger(CRANK, COMP, t.message(), Input(i));
    api->begin();
    ASSERT_NE(api->waitForNewMessage(0), nullptr);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        while (api->waitForNewMessage(0)) {
        }
        done = true;
    });
    uint32_t reads = 0, wrong = 0;
    while (!done) {
        if (api->getCurrentTriggerName() != "news" || !(api->getCurrentTriggerContext() == Context(7, 1)))
            wrong++;
        reads++;
    }
    waiter.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(wrong, 0u);
    api->finish();
}

TEST_F(MyrAPITest, NonGuaranteedInputsDroppedAbove100Queued) {
    struct Case {
        const char* what;
        int guaranteedAt;  // index of a guaranteed message, -1 none
        int noMessageAt;   // index of an input without message, -1 none
        int returned;      // index of the input the first wait returns
    } cases[] = {
        {"all non-guaranteed", -1, -1, 49},
        {"guaranteed message is kept", 20, -1, 20},
        {"input without message is kept", -1, 30, 30},
        {"guaranteed at the head", 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MyrAPI a(space);
        for (int i = 0; i < 150; i++) {
            DataMessage* m = i == c.noMessageAt ? nullptr
                                                : Input(i, i == c.guaranteedAt ? 0 : MESSAGE_NON_GUARANTEED);
            a.addInputTrigger(CRANK, COMP, nullptr, m);
        }
        a.begin();
        DataMessage* m = a.waitForNewMessage(1000);
        if (c.noMessageAt == c.returned) {
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->getSerial(), (uint64_t)c.returned);
        }
        EXPECT_EQ(a.getInputQueueSize(), (uint32_t)(150 - c.returned - 1));
    }
}

TEST_F(MyrAPITest, WatchdogReportsStalledCrankOnly) {
    EXPECT_EQ(api->checkLastWaitForMessage(), 0u);  // idle
    api->addInputTrigger(CRANK, COMP, nullptr, Input(1));
    api->begin();
    EXPECT_EQ(api->checkLastWaitForMessage(), 0u);  // fresh
    api->lastWallTime = GetTimeNow() - 6000000;
    EXPECT_EQ(api->checkLastWaitForMessage(), api->lastWallTime);
}

// ---------------------------------------------------------------------------
// Posting

TEST_F(MyrAPITest, PostByNameAndByType) {
    Trigger t("poster", 0, 0, 3, 0);
    PostSpec* p0 = t.post(0);
    SetName(p0->name, "Out");
    p0->type = Type(2, 1);
    p0->to = 77;
    p0->tag = 9;
    p0->ttl = 0;
    p0->policy = MESSAGE_NON_GUARANTEED;
    std::strcpy(p0->content, "||S||s_key||s_val||I||i_key||42");
    p0->contentCount = 2;
    PostSpec* p1 = t.post(1);
    SetName(p1->name, "out");
    p1->type = Type(2, 9);
    p1->contextchange = Context(3, 4);
    p1->ttl = 5000000;
    PostSpec* p2 = t.post(2);
    SetName(p2->name, "typed");
    p2->type = Type(2, 2);

    ASSERT_NE(Deliver(t, Input(1, 0, 55)), nullptr);

    // Both records named "out" (any case) deliver the same message.
    DataMessage* out = new DataMessage();
    EXPECT_EQ(api->postOutputMessage("OUT", out), 2);
    std::unique_ptr<DataMessage> a(NextPosted()), b(NextPosted());
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->getType() == Type(2, 1));
    EXPECT_EQ(a->getFrom(), COMP);
    EXPECT_EQ(a->getTo(), 77u);
    EXPECT_EQ(a->getTag(), 9u);
    EXPECT_EQ(a->getPolicy(), MESSAGE_NON_GUARANTEED);
    EXPECT_EQ(a->getTTL(), 0u);
    EXPECT_EQ(a->getMemID(), 0u);
    EXPECT_STREQ(a->getString("s_key"), "s_val");
    int64_t v = 0;
    EXPECT_TRUE(a->getInt("i_key", v));
    EXPECT_EQ(v, 42);
    EXPECT_EQ(a->getChainCount(), 1u);
    EXPECT_NE(a->getSendTime(), 0u);
    // The context change record retypes; values of the first record stay.
    EXPECT_TRUE(b->getType() == CTRL_CONTEXT_CHANGE);
    EXPECT_TRUE(b->getContextChange() == Context(3, 4));
    EXPECT_EQ(b->getTo(), 77u);
    EXPECT_EQ(b->getTTL(), 5000000u);
    EXPECT_NE(b->getMemID(), 0u);

    // By type: no record bears the name, the record of the type is used; an
    // untagged message takes the input's tag.
    DataMessage* typed = new DataMessage();
    typed->setTTL(2000000);
    EXPECT_EQ(api->postOutputMessage(Type(2, 2), typed), 1);
    std::unique_ptr<DataMessage> c(NextPosted());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->getType() == Type(2, 2));
    EXPECT_EQ(c->getTag(), 55u);
    EXPECT_EQ(c->getTTL(), 2000000u);  // its own time to live wins

    // Nothing matches.
    DataMessage* stray = new DataMessage(Type(9, 9), 0);
    EXPECT_EQ(api->postOutputMessage("nope", stray), POST_NOSPEC);
    EXPECT_EQ(api->postOutputMessage(Type(9, 9)), POST_NOSPEC);
    EXPECT_EQ(node->processMemory->waitForMsgQ(0, 50), nullptr);
    EXPECT_EQ(api->msgPostedCount, 2u);
    EXPECT_EQ(api->msgSentCount, 3u);
    std::set<std::string> names = api->getCurrentPostNames();
    EXPECT_EQ(names, (std::set<std::string>{"Out", "out", "typed"}));
}

TEST_F(MyrAPITest, PostWithoutTrigger) {
    api->addInputTrigger(CRANK, COMP, nullptr, Input(1, 0, 8));
    api->begin();
    ASSERT_NE(api->waitForNewMessage(1000), nullptr);

    LinesToNode();
    EXPECT_EQ(api->postOutputMessage((const char*)nullptr, nullptr), POST_OUTOFCONTEXT);
    EXPECT_EQ(api->postOutputMessage("any", new DataMessage()), POST_OUTOFCONTEXT);
    // Each refusal names the post and what would make it go.
    const std::vector<std::string> lines = LinesToNode();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[Foo] Posting none - out of context: post without a name: no current trigger", 0),
              0u) << lines[0];
    EXPECT_NE(lines[0].find("no message to post; post a message of a valid type, or with a receiver (setTo)"),
              std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].rfind("[Foo] Posting none - out of context: post 'any': no current trigger", 0), 0u)
        << lines[1];
    EXPECT_NE(lines[1].find("neither a valid type nor a receiver; give it a type"), std::string::npos) << lines[1];

    DataMessage* direct = new DataMessage();
    direct->setTo(42);
    EXPECT_EQ(api->postOutputMessage("any", direct), 1);
    DataMessage* typed = new DataMessage(Type(4, 4), 99);
    EXPECT_EQ(api->postOutputMessage((const char*)nullptr, typed), 1);

    std::unique_ptr<DataMessage> a(NextPosted()), b(NextPosted());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getTo(), 42u);
    EXPECT_EQ(a->getTag(), 8u);  // input's tag
    EXPECT_TRUE(b->getType() == Type(4, 4));
    EXPECT_EQ(b->getFrom(), 99u);  // posted unchanged
}

// A crank that posts a message the API keeps (the input its wait returned,
// a member of its trigger group) sends a copy: the message stays the API's,
// readable until the next wait, which frees it once.
TEST_F(MyrAPITest, APostOfAMessageTheAPIKeepsSendsACopy) {
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group member" : "input");
        Trigger t(group ? "grp" : "single", 0, 0, 1, 0);
        SetName(t.post(0)->name, "out");
        t.post(0)->type = Type(2, 1);
        DataMessage* kept = nullptr;
        std::map<std::string, DataMessage*> members;
        if (group) {
            DataMessage* trigger = t.message();
            trigger->setType(CTRL_TRIGGER_GROUP);
            std::unique_ptr<DataMessage> a(Input(7));
            a->setInt("n", 7);
            trigger->setAttachedMessage(std::string("a"), CTRLKEY_MEMBERS, a.get());
            api->addInputTrigger(CRANK, COMP, trigger, nullptr);
            api->begin();
            std::string name;
            members = api->waitForNewMessageGroup(1000, name);
            ASSERT_EQ(members.size(), 1u);
            kept = members["a"];
        } else {
            DataMessage* in = Input(7);
            in->setInt("n", 7);
            kept = Deliver(t, in);
        }
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(api->postOutputMessage("out", kept), 1);
        EXPECT_EQ(kept->getInt("n"), 7);
        EXPECT_TRUE(kept->getType() == Type(5, 5));  // the copy was retyped, not it
        std::unique_ptr<DataMessage> posted(NextPosted());
        ASSERT_TRUE(posted);
        EXPECT_TRUE(posted->getType() == Type(2, 1));
        EXPECT_EQ(posted->getInt("n"), 7);
        EXPECT_EQ(posted->getFrom(), COMP);
        // The next waits free what the API kept.
        std::string name;
        api->waitForNewMessageGroup(0, name);
        api->finish();
    }
}

// Forwarded by type, the input the API keeps is not retyped: the copy
// that goes is.
TEST_F(MyrAPITest, APostByTypeOfTheKeptInputRetypesOnlyTheCopy) {
    Trigger t("single", 0, 0, 1, 0);
    t.post(0)->type = Type(2, 1);
    DataMessage* in = Input(7);
    in->setInt("n", 7);
    DataMessage* kept = Deliver(t, in);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(api->postOutputMessage(Type(2, 1), kept), 1);
    EXPECT_TRUE(kept->getType() == Type(5, 5));
    EXPECT_EQ(kept->getInt("n"), 7);
    std::unique_ptr<DataMessage> posted(NextPosted());
    ASSERT_TRUE(posted);
    EXPECT_TRUE(posted->getType() == Type(2, 1));
    EXPECT_EQ(posted->getInt("n"), 7);
}

// A host's API (no crank of it runs) posts by type as it is until an input
// with a trigger is taken through it. From then on that trigger is current,
// past the end of its run and through waits that hand nothing or a direct
// message, until an input of another trigger: a post goes by its post
// records, and one they lack is refused with a line that names the trigger
// and what its records lack (not the name a post by type uses inside).
TEST_F(MyrAPITest, PostsGoByTheLastTriggerTakenAndARefusalNamesIt) {
    MyrAPISetHomeComponent(api.get(), COMP);
    EXPECT_EQ(api->postOutputMessage(Type(9, 9), new DataMessage()), 1);
    std::unique_ptr<DataMessage> before(NextPosted());
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->getType() == Type(9, 9));

    Trigger news("news", 0, 0, 1, 0);
    news.head()->id = 4;
    SetName(news.post(0)->name, "reply");
    news.post(0)->type = Type(2, 1);
    ASSERT_NE(Deliver(news, Input(1)), nullptr);
    ASSERT_TRUE(api->finish());
    EXPECT_EQ(api->waitForNewMessage(0), nullptr);
    api->addInputTrigger(CRANK, COMP, nullptr, Input(2));
    api->begin();
    ASSERT_NE(api->waitForNewMessage(1000), nullptr);
    ASSERT_TRUE(api->finish());
    LinesToNode();

    const std::string refused =
        "[Foo] Posting nothing - the current trigger 'news' (trigger 4, crank 3, from the last input taken "
        "through this API) has ";
    struct Case {
        const char* what;
        std::function<int32_t()> post;
        const char* lacks;
    };
    const Case cases[] = {
        {"by type", [&] { return api->postOutputMessage(Type(9, 9), new DataMessage()); }, "no post of type 9.9"},
        {"by name, with a message of a type",
         [&] { return api->postOutputMessage("nope", new DataMessage(Type(9, 9), 0)); },
         "no post named 'nope' nor one of type 9.9"},
        {"by name, without a message", [&] { return api->postOutputMessage("nope", nullptr); },
         "no post named 'nope'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.post(), POST_NOSPEC) << c.what;
        EXPECT_EQ(LinesToNode(), std::vector<std::string>{refused + c.lacks}) << c.what;
    }
    EXPECT_EQ(node->processMemory->waitForMsgQ(0, 50), nullptr);

    // Its record serves, by name and by its type.
    EXPECT_EQ(api->postOutputMessage("REPLY", new DataMessage()), 1);
    EXPECT_EQ(api->postOutputMessage(Type(2, 1), new DataMessage()), 1);
    for (int i = 0; i < 2; i++) {
        std::unique_ptr<DataMessage> reply(NextPosted());
        ASSERT_TRUE(reply) << i;
        EXPECT_TRUE(reply->getType() == Type(2, 1)) << i;
        EXPECT_EQ(reply->getFrom(), COMP) << i;
    }

    // An input of another trigger, one without post records, replaces it.
    Trigger bare("bare", 0, 0, 0, 0);
    bare.head()->id = 5;
    ASSERT_NE(Deliver(bare, Input(3)), nullptr);
    EXPECT_EQ(api->postOutputMessage((const char*)nullptr, new DataMessage(Type(2, 1), 0)), POST_NOSPEC);
    EXPECT_EQ(LinesToNode(),
              std::vector<std::string>{"[Foo] Posting nothing - the current trigger 'bare' (trigger 5, crank 3, from "
                                       "the last input taken through this API) has no post records"});
}

// A name the node's catalogue lacks gives 0 and one log line of the space
// per name (in any case); a known name gives its id and no line.
TEST_F(MyrAPITest, AnUnknownComponentNameIsLoggedOnce) {
    LogCollector log;
    const std::string line = "MyrSpace 'ApiTestSpace': the node knows no component named '";
    const std::string why = "' (yet): getComponentID gives 0, and a message whose receiver is 0 is routed by its "
                            "type, not to one component";
    EXPECT_EQ(space->getComponentID("Raeder"), 0u);
    EXPECT_EQ(space->getComponentID("Raeder"), 0u);
    EXPECT_EQ(space->getComponentID("RAEDER"), 0u);
    EXPECT_EQ(space->getComponentID("Wrieter"), 0u);
    EXPECT_EQ(space->getComponentID(""), 0u);
    EXPECT_EQ(space->getComponentID(nullptr), 0u);
    EXPECT_EQ(space->getComponentID("foo"), COMP);
    EXPECT_EQ(log.count(line), 2) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count(line + "Raeder" + why), 1) << ::testing::PrintToString(log.lines);
    EXPECT_EQ(log.count(line + "Wrieter" + why), 1) << ::testing::PrintToString(log.lines);
}

// A post through a space that has shut down returns POST_FAILED and says
// so: the space once in the program's log, the API in a line to the node
// for each post; none of them reads as a failed delivery. Along each way a
// post goes: by post record, direct, by type without a trigger.
TEST_F(MyrAPITest, PostAfterShutdownSaysTheSpaceHasShutDown) {
    MyrSpace own("ApiPostAfterShutdown", true, 0, true);
    ASSERT_TRUE(own.connect(PORT, false, nullptr));
    MyrAPI withTrigger(&own), without(&own);
    Trigger t("poster", 0, 0, 1, 0);
    SetName(t.post(0)->name, "out");
    t.post(0)->type = Type(2, 1);
    withTrigger.addInputTrigger(CRANK, COMP, t.message(), Input(1));
    withTrigger.begin();
    ASSERT_NE(withTrigger.waitForNewMessage(1000), nullptr);
    without.addInputTrigger(CRANK, COMP, nullptr, Input(2));
    without.begin();
    ASSERT_NE(without.waitForNewMessage(1000), nullptr);

    // Posted while connected, for comparison: taken.
    EXPECT_EQ(withTrigger.postOutputMessage("out", new DataMessage()), 1);
    own.shutdown();
    ASSERT_TRUE(own.hasShutdown());
    Drain();

    LogCollector log;
    DataMessage* direct = new DataMessage();
    direct->setTo(42);
    const std::vector<std::pair<const char*, std::function<int32_t()>>> posts = {
        {"by post record", [&] { return withTrigger.postOutputMessage("out", new DataMessage()); }},
        {"direct", [&] { return without.postOutputMessage("any", direct); }},
        {"by type", [&] { return without.postOutputMessage((const char*)nullptr, new DataMessage(Type(4, 4), 9)); }},
    };
    for (const auto& post : posts)
        EXPECT_EQ(post.second(), POST_FAILED) << post.first;

    EXPECT_EQ(LinesToNode(), std::vector<std::string>(posts.size(), "[Foo] Posting nothing - the space has shut down"));
    EXPECT_EQ(log.count("MyrSpace 'ApiPostAfterShutdown' has shut down: messages are not posted until it "
                        "connects again"), 1)
        << ::testing::PrintToString(log.lines);
    for (const char* failed : {"Failed to", "No msgs were delivered", "not connected"})
        EXPECT_EQ(log.count(failed), 0) << failed;
    EXPECT_EQ(NextPosted(), nullptr);
}

// ---------------------------------------------------------------------------
// Logging, parameters and private data

TEST_F(MyrAPITest, LogPrintReachesNodeCommandQueue) {
    api->addInputTrigger(CRANK, COMP, nullptr, Input(1));
    api->begin();
    Drain();
    ASSERT_TRUE(api->logPrint(1, "x=%d", 5));
    std::unique_ptr<DataMessage> cmd(node->processMemory->waitForCmdQ(0, 1000));
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(cmd->getType() == CTRL_LOGPRINT);
    EXPECT_EQ(cmd->getFrom(), space->procID);
    uint32_t size = 0;
    const char* data = cmd->getData(CTRLKEY_LOGENTRY, size);
    ASSERT_NE(data, nullptr);
    ASSERT_GE(size, 25u);
    LogEntry entry;
    std::memcpy(&entry, data, 24);
    EXPECT_EQ(entry.size, size);
    EXPECT_EQ(entry.cid, LOGENTRYID);
    EXPECT_EQ(entry.source, COMP);
    EXPECT_EQ(entry.subject, 8);
    EXPECT_EQ(entry.level, 1);
    EXPECT_EQ(entry.type, 1);
    EXPECT_STREQ(data + 24, "[Foo] x=5");

    // Without a component there is no name to log under.
    MyrAPI idle(space);
    EXPECT_FALSE(idle.logPrint(0, "nothing"));
    EXPECT_EQ(node->processMemory->waitForCmdQ(0, 50), nullptr);
}

TEST_F(MyrAPITest, ParametersAndPrivateData) {
    api->addInputTrigger(CRANK, COMP, nullptr, Input(1));
    api->begin();

    ASSERT_TRUE(api->createParameter("speed", (int64_t)5, 0, 10, 1));
    EXPECT_FALSE(api->createParameter("SPEED", (int64_t)1));  // names ignore case
    EXPECT_TRUE(api->hasParameter("speed"));
    EXPECT_EQ(api->getParameterInt("speed"), 5);
    EXPECT_TRUE(api->tweakParameter("speed", 2));
    EXPECT_EQ(api->getParameterInt("speed"), 7);
    EXPECT_TRUE(api->setParameter("speed", (int64_t)3));
    EXPECT_TRUE(api->resetParameter("speed"));
    EXPECT_EQ(api->getParameterInt("speed"), 5);

    ASSERT_TRUE(api->createParameter("mode", std::vector<std::string>{"a", "b", "c"}, "b"));
    EXPECT_EQ(api->getParameterString("mode"), "b");
    ASSERT_TRUE(api->createParameter("gain", 0.5, 0.0, 1.0, 0.1));
    double g = 0;
    EXPECT_TRUE(api->getParameter("gain", g));
    EXPECT_DOUBLE_EQ(g, 0.5);
    EXPECT_TRUE(api->deleteParameter("gain"));
    EXPECT_FALSE(api->hasParameter("gain"));

    const char blob[] = "private bytes";
    ASSERT_TRUE(api->setPrivateData("state", blob, sizeof(blob), "text/plain"));
    EXPECT_EQ(api->getPrivateDataSize("state"), sizeof(blob));
    uint64_t size = 0;
    std::unique_ptr<char[]> copy(api->getPrivateDataCopy("state", size));
    ASSERT_TRUE(copy);
    EXPECT_EQ(size, sizeof(blob));
    EXPECT_STREQ(copy.get(), blob);
    EXPECT_TRUE(api->deletePrivateData("state"));
    EXPECT_EQ(api->getPrivateDataSize("state"), 0u);

    // The figures land in the component's own record: another API of the
    // same component sees them.
    MyrAPI other(space);
    other.currentCompID = COMP;
    EXPECT_EQ(other.getParameterString("mode"), "b");
    EXPECT_EQ(other.getModuleName(), "Foo");
}

// ---------------------------------------------------------------------------
// Requests

// Serves the node's request queue in a child process: two retrieves and two
// subscriptions, in that order. Exit code 0 when every request looked right.
int ServeRequests(MemoryManager* n) {
    int rc = 0;
    for (int k = 0; k < 4; k++) {
        std::unique_ptr<DataMessage> req(n->processMemory->waitForReqQ(0, 5000));
        if (!req)
            return 10 + k;
        uint32_t id = (uint32_t)req->getReference();
        if (k < 2) {
            uint32_t size = 0;
            const char* data = req->getData(CTRLKEY_RETRIEVESPEC, size);
            RetrieveSpec r{};
            bool good = req->getType() == CTRL_QUERY && data && size == sizeof(RetrieveSpec) &&
                        req->getFrom() == COMP;
            if (good) {
                std::memcpy(&r, data, sizeof(r));
                good = r.origin == COMP &&
                       (k == 0 ? (r.startInt == 7 && r.endInt == 99 && r.maxcount == 2)
                               : (r.maxcount == 4));
            }
            if (!good) {
                n->dataMapsMemory->setRequestStatus(id, REQUEST_FAILED);
                rc = 20 + k;
                continue;
            }
            std::string buffers;
            for (int i = 0; i < 3; i++) {
                DataMessage m(Type(6, 6), 0);
                m.setInt("n", i);
                buffers.append(m.getRawData(), m.getSize());
            }
            buffers.append(16, '\0');  // not a message: the walk stops here
            DataMessage reply;
            reply.setData(CTRLKEY_REPLYDATA, buffers.data(), (uint32_t)buffers.size());
            reply.setInt(CTRLKEY_REPLYCOUNT, k == 0 ? 3 : 5);
            reply.setTTL(10000000);
            uint64_t mid = 0;
            if (!n->insertMessage(&reply, mid))
                return 30;
            n->dataMapsMemory->setRequestStatus(id, REQUEST_SUCCESS_RESULT, mid, reply.getEOL());
        } else {
            const char* xml = req->getString(CTRLKEY_SUBSCRIPTION);
            if (!(req->getType() == CTRL_ADDSUBSCRIPTION) || !xml || std::strcmp(xml, "<s/>") != 0)
                rc = 40 + k;
            n->dataMapsMemory->setRequestStatus(id, k == 2 ? REQUEST_SUCCESS : REQUEST_FAILED);
        }
    }
    return rc;
}

TEST_F(MyrAPITest, RetrieveAndSubscriptionAnsweredByAnotherProcess) {
    std::list<DataMessage*> got;
    EXPECT_EQ(api->retrieve(got, "hist"), QUERY_FAILED);  // before any trigger

    Trigger t("retriever", 1, 0, 0, 0);
    RetrieveSpec* r = t.retrieve(0);
    SetName(r->name, "hist");
    r->source = 0;
    r->endInt = 99;
    r->maxcount = 4;
    ASSERT_NE(Deliver(t, Input(1)), nullptr);

    EXPECT_EQ(api->retrieve(got, "other"), QUERY_NAME_UNKNOWN);
    EXPECT_EQ(api->retrieveIntegerParam(got, "hist", INT64_NOVALUE), QUERY_FAILED);
    EXPECT_EQ(node->processMemory->waitForReqQ(0, 20), nullptr);  // nothing was sent

    pid_t child = StartChild([] { return ServeRequests(node); });
    ASSERT_GT(child, 0);

    EXPECT_EQ(api->retrieveIntegerParam(got, "hist", 7, INT64_NOVALUE, 2), QUERY_SUCCESS);
    ASSERT_EQ(got.size(), 3u);
    int64_t i = 0;
    for (DataMessage* m : got)
        EXPECT_EQ(m->getInt("n"), i++);
    for (DataMessage* m : got)
        delete m;
    got.clear();

    // A count beyond the buffers present stops at the first non-message.
    EXPECT_EQ(api->retrieve(got, "hist", 0, 0, 5000), QUERY_SUCCESS);
    EXPECT_EQ(got.size(), 3u);
    for (DataMessage* m : got)
        delete m;

    EXPECT_TRUE(api->addSubscription("<s/>"));
    EXPECT_FALSE(api->addSubscription("<s/>"));
    EXPECT_EQ(WaitChild(child), 0);
}

// Serves catalogue queries in a child process: checks what each request
// carries and answers as a catalogue (or an unreachable system) would.
// Exit code 0 when every request looked right.
int ServeCatalogue(MemoryManager* n) {
    std::vector<int64_t> addresses;
    int rc = 0;
    for (int k = 0; k < 7; k++) {
        std::unique_ptr<DataMessage> req(n->processMemory->waitForReqQ(0, 5000));
        if (!req)
            return 10 + k;
        uint32_t id = (uint32_t)req->getReference();
        auto is = [&](const char* key, const char* value) {
            const char* v = req->getString(key);
            return v && std::strcmp(v, value) == 0;
        };
        if (req->getType() == CTRL_QUERY) {
            bool good = req->getFrom() == COMP && req->getTo() == 0 && is(CTRLKEY_TYPE, "t") &&
                        is(CTRLKEY_KEY, "k") && is(CTRLKEY_BINARY, "yes") &&
                        !req->hasKey(CTRLKEY_EXT);
            DataMessage reply;
            if (req->hasKey("mine")) {  // message form: caller's entries kept
                good = good && is(CTRLKEY_OPERATION, "op");
                reply.setString("answer", "msg");
            } else {  // raw form
                uint32_t size = 0;
                const char* data = req->getData(CTRLKEY_DATA, size);
                good = good && is(CTRLKEY_NAME, "local") && is(CTRLKEY_QUERY, "q") &&
                       is(CTRLKEY_OPERATION, "over") && data && size == 3 &&
                       std::memcmp(data, "xyz", 3) == 0;
                reply.setData(CTRLKEY_REPLYDATA, "RESULT", 6);
            }
            if (!good)
                rc = 20 + k;
            reply.setTTL(10000000);
            uint64_t mid = 0;
            n->insertMessage(&reply, mid);
            n->dataMapsMemory->setRequestStatus(id, good ? REQUEST_SUCCESS_RESULT : REQUEST_FAILED,
                                                mid, reply.getEOL());
        } else if (req->getType() == CTRL_INTERSYSTEM_QUERY) {
            int64_t address = req->getInt(CTRLKEY_INTERSYSTEM_ADDRESS);
            addresses.push_back(address);
            if (req->getInt(CTRLKEY_INTERSYSTEM_PORT) != (address == 0x0A000001 ? 10000 : 5555) ||
                !is(CTRLKEY_INTERSYSTEM_SOURCENAME, "Cat") || req->getTo() != 0)
                rc = 30 + k;
            n->dataMapsMemory->setRequestStatus(id, address == 1 || address == 2 ? REQUEST_UNREACHABLE
                                                                                 : REQUEST_SUCCESS);
        } else {
            rc = 40 + k;
        }
    }
    if (addresses != std::vector<int64_t>{0x0A000001, 1, 2, 3, 3})
        rc = 50;
    return rc;
}

TEST_F(MyrAPITest, CatalogueQueriesLocalAndRemote) {
    DataMessage* result = nullptr;
    EXPECT_EQ(api->queryCatalog(&result, "local", new DataMessage()), QUERY_FAILED);

    Trigger t("asker", 0, 2, 0, 0);
    QuerySpec* q = t.head()->getQuerySpec(0u);
    SetName(q->name, "local");
    std::strcpy(q->operation, "op");
    std::strcpy(q->type, "t");
    std::strcpy(q->key, "k");
    q->binary = true;
    QuerySpec* r = t.head()->getQuerySpec(1u);
    SetName(r->name, "remote");
    std::strcpy(r->hostName, "far.example");
    std::strcpy(r->sourceName, "Cat");
    r->ipHost = 0x0A000001;  // already resolved
    r->ipPort = 0;
    ASSERT_NE(Deliver(t, Input(1)), nullptr);

    EXPECT_EQ(api->queryCatalog(&result, "absent", new DataMessage()), QUERY_NAME_UNKNOWN);

    pid_t child = StartChild([] { return ServeCatalogue(node); });
    ASSERT_GT(child, 0);

    DataMessage* mine = new DataMessage();
    mine->setString("mine", "1");
    ASSERT_EQ(api->queryCatalog(&result, "local", mine), QUERY_SUCCESS);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result->getString("answer"), "msg");
    delete result;

    char* raw = nullptr;
    uint32_t rawSize = 0;
    ASSERT_EQ(api->queryCatalog(&raw, rawSize, "local", "q", "over", "xyz", 3), QUERY_SUCCESS);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, rawSize), "RESULT");
    delete[] raw;

    EXPECT_EQ(api->queryCatalog(&result, "remote", new DataMessage()), QUERY_SUCCESS);
    delete result;

    // Three addresses: the first two cannot be reached, the third answers
    // and is remembered; the next call tries it first.
    const uint32_t addresses[] = {1, 2, 3};
    uint32_t chosen = 0;
    EXPECT_EQ(api->queryRemoteCatalog(&result, chosen, "Cat", addresses, 3, 5555, new DataMessage()),
              QUERY_SUCCESS);
    EXPECT_EQ(chosen, 3u);
    delete result;
    EXPECT_EQ(api->queryRemoteCatalog(&result, chosen, "Cat", addresses, 3, 5555, new DataMessage()),
              QUERY_SUCCESS);
    EXPECT_EQ(chosen, 3u);
    delete result;
    chosen = 4;
    EXPECT_EQ(api->queryRemoteCatalog(&result, chosen, "Cat", addresses, 3, 5555, new DataMessage()),
              QUERY_NOT_AVAILABLE);

    EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(MyrAPITest, QueryReplySetsEntryStatus) {
    api->addInputTrigger(CRANK, COMP, nullptr, Input(1));
    api->begin();
    DataMapsMemory* maps = node->dataMapsMemory;
    struct Case {
        const char* what;
        bool withMsg;
        uint32_t rawSize;
        uint8_t status;
        uint8_t expected;
    } cases[] = {
        {"success, no reply", false, 0, QUERY_SUCCESS, REQUEST_SUCCESS},
        {"success with reply", true, 0, QUERY_SUCCESS, REQUEST_SUCCESS_RESULT},
        {"failure, no reply", false, 0, QUERY_FAILED, REQUEST_FAILED},
        {"failure with reply", true, 0, QUERY_QUERYFAILED, REQUEST_FAILED_RESULT},
        {"raw data of size 0", false, 0, QUERY_SUCCESS, REQUEST_SUCCESS},
        {"raw data", false, 4, QUERY_SUCCESS, REQUEST_SUCCESS_RESULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t id = 0;
        ASSERT_TRUE(maps->createNewRequest(99, COMP, 0, id));
        bool ok;
        if (c.withMsg) {
            DataMessage* reply = new DataMessage();
            reply->setString("answer", "yes");
            ok = api->queryReply(id, c.status, reply);
        } else {
            ok = api->queryReply(id, c.status, "abcd", c.rawSize, 1);
        }
        EXPECT_TRUE(ok);
        uint8_t status = 0;
        uint64_t time = 0, msgID = 0, eol = 0;
        ASSERT_TRUE(maps->getRequestStatus(id, status, time, msgID, eol));
        EXPECT_EQ(status, c.expected);
        if (c.expected == REQUEST_SUCCESS_RESULT || c.expected == REQUEST_FAILED_RESULT) {
            std::unique_ptr<DataMessage> stored(node->getCopyOfMessage(msgID));
            ASSERT_TRUE(stored);
            if (c.withMsg) {
                EXPECT_STREQ(stored->getString("answer"), "yes");
            } else {
                EXPECT_TRUE(stored->getType() == CTRL_QUERY_REPLY);
                EXPECT_EQ(stored->getInt("ReplyCount"), 1);
            }
        } else {
            EXPECT_EQ(msgID, 0u);
        }
        maps->deleteRequest(id);
    }
    // An entry that does not exist cannot be answered.
    EXPECT_FALSE(api->queryReply(60000, QUERY_SUCCESS, new DataMessage()));
}

}  // namespace

namespace {
// Holds the one thread that armed it at the step where the API has just
// freed the input it held before, until the test lets it go.
HeldStep g_heldInRelease;
thread_local bool t_holdHere = false;

void HoldInRelease(const char* step) {
    if (t_holdHere && std::strcmp(step, "MyrAPI.released") == 0)
        g_heldInRelease.holdIfArmed(60000);
}
}  // namespace

// A child forked while a thread of the parent frees the input the API held
// before (its wait taking the next one) never frees that input again: it
// ends its API cleanly.
TEST_F(MyrAPITest, AChildForkedWhileAWaitFreesThePreviousInputDoesNotFreeItAgain) {
#ifndef ZULTA_CRASH_POINTS
    GTEST_SKIP() << "needs the step points of a test build";
#endif
    g_heldInRelease.reset();
    api->addInputTrigger(CRANK, COMP, nullptr, Input(1));
    api->addInputTrigger(CRANK, COMP, nullptr, Input(2));
    api->begin();
    ASSERT_NE(api->waitForNewMessage(0), nullptr);  // the API now holds input 1
    utils::SetStepHook(HoldInRelease);
    DataMessage* second = nullptr;
    std::thread taker([&] {
        t_holdHere = true;
        g_heldInRelease.armed = true;
        second = api->waitForNewMessage(0);  // frees input 1, held there
    });
    const bool held = WaitUntil([] { return g_heldInRelease.inside.load(); }, 30000);
    int status = -1;
    pid_t pid = -1;
    if (held) {
        fflush(stdout);
        fflush(stderr);
        pid = StartChild([this] {
            api.reset();  // the child's own end of the API
            return 0;
        });
        if (pid > 0)
            WaitChildWithin(pid, 60000, &status);
    }
    g_heldInRelease.letGo = true;
    taker.join();
    utils::SetStepHook(nullptr);
    ASSERT_TRUE(held) << "the wait never reached the release";
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                : "child exit " + std::to_string(WEXITSTATUS(status)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getSerial(), 2u);
}

// ---------------------------------------------------------------------------
// A call that does not get the API lock in its time touches nothing the lock
// guards and answers "nothing done".

namespace {

// Holds an API's lock on a thread of its own until let go.
class LockHolder {
public:
    explicit LockHolder(MyrAPI& api) : api_(api), thread_([this] {
        held_ = api_.apiMutex.enter(10000, "test");
        WaitUntil([this] { return letGo_.load(); }, 120000);
        if (held_)
            api_.apiMutex.leave();
    }) {
        WaitUntil([this] { return held_.load(); }, 30000);
    }
    ~LockHolder() { release(); }
    bool held() const { return held_; }
    void release() {
        letGo_ = true;
        if (thread_.joinable())
            thread_.join();
    }

private:
    MyrAPI& api_;
    std::atomic<bool> held_{false}, letGo_{false};
    std::thread thread_;
};

}  // namespace

// The component the API acts for is neither read nor set without the lock:
// the calls for the component answer "nothing done" and the home component
// stays as it was.
TEST_F(MyrAPITest, ComponentCallsWithoutTheLockReadAndSetNothing) {
    ASSERT_TRUE(MyrAPISetHomeComponent(api.get(), COMP));
    ASSERT_TRUE(api->createParameter("depth", (int64_t)4, 0, 10, 1));
    {
        LockHolder holder(*api);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(api->getModuleName(), "");
        EXPECT_FALSE(api->hasParameter("depth"));
        EXPECT_FALSE(MyrAPISetHomeComponent(api.get(), COMP + 1));
    }
    EXPECT_EQ(api->currentCompID, COMP);
    EXPECT_EQ(api->getModuleName(), "Foo");
    EXPECT_TRUE(api->hasParameter("depth"));
    EXPECT_TRUE(api->deleteParameter("depth"));
}

// A signal that arrives while another thread holds the API lock past the
// wait's time is not made the current signal (the holder may be reading the
// one there) and the wait gives nothing.
TEST_F(MyrAPITest, SignalWaitWithoutTheLockKeepsTheCurrentSignal) {
    const MyrType type = Type(9, 7);
    Trigger t("sig", 0, 0, 0, 1);
    t.head()->getSignalSpec(0u)->type = type;
    SetName(t.head()->getSignalSpec(0u)->name, "tock");
    ASSERT_NE(Deliver(t, Input(1)), nullptr);
    ASSERT_EQ(space->waitForSignal(type, 0), nullptr);  // makes the signal's record
    ASSERT_TRUE(space->emitSignal(type, Input(10)));
    DataMessage* first = api->waitForSignal("tock", 10000, 1);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(api->currentSignalMsg, first);
    const uint64_t seen = first->getCreatedTime() ? first->getCreatedTime() : 1;

    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    DataMessage* second = reinterpret_cast<DataMessage*>(1);
    std::thread waiter([&] {
        tid = (pid_t)syscall(SYS_gettid);
        second = api->waitForSignal("tock", 60000, seen);
        ended = true;
    });
    // The wait sleeps on the space's signal, past its first hold of the lock.
    ASSERT_TRUE(WaitUntil([&] { return tid && TaskSleeps(tid); }, 10000));
    {
        LockHolder holder(*api);
        ASSERT_TRUE(holder.held());
        EXPECT_TRUE(space->emitSignal(type, Input(11)));
        EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 60000));
    }
    waiter.join();
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(api->currentSignalMsg, first);
    EXPECT_EQ(first->getSerial(), 10u);
}

// A post that fails before it reaches the space (the API's lock not had in
// its time, or the API ended) leaves a message the API keeps (the input its
// wait returned, a member of its trigger group, its last signal) to the API:
// still readable after the post, and freed once, by the API.
TEST_F(MyrAPITest, AFailedPostLeavesAMessageTheAPIKeepsToIt) {
    const MyrType sigType = Type(9, 8);
    for (const char* kind : {"input", "group member", "signal"}) {
        for (const bool ended : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (ended ? ", API ended" : ", lock not had"));
            api.reset(new MyrAPI(space));
            const std::string k(kind);
            Trigger t(k == "group member" ? "grp" : "one", 0, 0, 1, 1);
            SetName(t.post(0)->name, "out");
            t.post(0)->type = Type(2, 1);
            t.head()->getSignalSpec(0u)->type = sigType;
            SetName(t.head()->getSignalSpec(0u)->name, "tock");
            DataMessage* kept = nullptr;
            if (k == "group member") {
                DataMessage* trigger = t.message();
                trigger->setType(CTRL_TRIGGER_GROUP);
                std::unique_ptr<DataMessage> a(Input(7));
                a->setInt("n", 7);
                trigger->setAttachedMessage(std::string("a"), CTRLKEY_MEMBERS, a.get());
                api->addInputTrigger(CRANK, COMP, trigger, nullptr);
                api->begin();
                std::string name;
                std::map<std::string, DataMessage*> members = api->waitForNewMessageGroup(1000, name);
                ASSERT_EQ(members.size(), 1u);
                kept = members["a"];
            } else if (k == "input") {
                DataMessage* in = Input(7);
                in->setInt("n", 7);
                kept = Deliver(t, in);
            } else {
                ASSERT_NE(Deliver(t, Input(1)), nullptr);
                ASSERT_EQ(space->waitForSignal(sigType, 0), nullptr);  // makes the signal's record
                DataMessage* signal = Input(7);
                signal->setInt("n", 7);
                ASSERT_TRUE(space->emitSignal(sigType, signal));
                kept = api->waitForSignal("tock", 10000, 1);
            }
            ASSERT_NE(kept, nullptr);
            if (ended) {
                api->ended = true;
                EXPECT_EQ(api->postOutputMessage("out", kept), POST_FAILED);
            } else {
                LockHolder holder(*api);
                ASSERT_TRUE(holder.held());
                EXPECT_EQ(api->postOutputMessage("out", kept), POST_FAILED);
            }
            EXPECT_EQ(kept->getInt("n"), 7);
            std::unique_ptr<DataMessage> posted(node->processMemory->waitForMsgQ(0, 1));
            EXPECT_FALSE(posted);
            api.reset();  // frees what the API kept, once
        }
    }
}
