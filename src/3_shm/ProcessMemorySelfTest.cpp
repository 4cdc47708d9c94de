// Self-tests of the process queues: round trips through one process's
// queues, with and without a forwarding thread, and queue integrity.
#include <cstdio>

#include <zulta/MemoryManager.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/ThreadManager.h>
#include <zulta/UnitTestFramework.h>

namespace tevaku {

// Stop flag polled by the forwarding thread on each pass; being volatile, every pass reads it
// afresh. StartForwarding clears it and StopProcessTestThread sets it.
static volatile bool g_processTestStop = false;
// Filled by CreateThread and polled when stopping; 0 means there is no thread to wait for.
static uint32_t g_processTestThreadID = 0;

// Passed by address to the thread, so the caller's ForwardArgs must stay alive while the thread
// runs; both tests keep it on their own frame until EndTest.
struct ForwardArgs {
    ProcessMemory* pm;
    uint8_t target;  // QUEUE_SIGNAL or QUEUE_MESSAGE
};

// Waits on slot 0's command queue and forwards every message it gets.
static void* ForwardMessages(void* arg) {
    ForwardArgs* a = static_cast<ForwardArgs*>(arg);
    uint32_t count = 0;
    while (!g_processTestStop) {
        // Times out after 1000 and returns null, so a set stop flag is seen within about one wait
        // even when no command arrives.
        DataMessage* msg = a->pm->waitForCmdQ(0, 1000);
        if (!msg)
            continue;
        count++;
        // The thread owns the received message and deletes it after the add, whether or not the
        // add succeeded.
        bool ok = a->target == QUEUE_SIGNAL ? a->pm->addToSigQ(0, msg) : a->pm->addToMsgQ(0, msg);
        delete msg;
        if (!ok) {
            fprintf(stderr, "Test Slave could not add Message %u to Queue...\n", count);
            // A failed add ends the thread; the test waiting on the target queue then times out
            // and reports its own failure.
            break;
        }
    }
    return nullptr;
}

static bool QueueTest(void* arg) {
    // The thread ID goes into the global so that StopProcessTestThread can poll it later.
    return ThreadManager::CreateThread(ForwardMessages, arg, g_processTestThreadID);
}

static void StopProcessTestThread() {
    g_processTestStop = true;
    // Polls at most 60 times at 50 ms, about 3 s in all, which is longer than the thread's 1000
    // wait before it rechecks the flag.
    for (int i = 0; i < 60 && g_processTestThreadID &&
                    ThreadManager::IsThreadRunning(g_processTestThreadID);
         i++)
        utils::Sleep(50);
    // Cleared so that a later stop does not poll a stale ID.
    g_processTestThreadID = 0;
}

static MemoryManager* MakeTestNode() {
    MemoryManager* manager = new MemoryManager();
    // On failure the manager is deleted and the failure reported; callers treat null as a failed
    // test.
    if (!manager->create(0, 100000, 2, 1024, 65536, 50000000, 1000000000ULL, false)) {
        delete manager;
        unittest::fail("MemoryManager create(0) failed");
        return nullptr;
    }
    return manager;
}

static bool EndTest(MemoryManager* manager, bool result) {
    // The thread is stopped first because it still reads the processMemory of the manager deleted
    // next.
    StopProcessTestThread();
    delete manager;
    return result;
}

// Makes the test node and starts the thread that forwards its messages to
// the target queue; null (reported) when either fails.
static MemoryManager* StartForwarding(ForwardArgs& args, uint8_t target) {
    MemoryManager* manager = MakeTestNode();
    if (!manager)
        return nullptr;
    // Must be cleared before the thread starts; a flag left true by an earlier EndTest would make
    // the new thread exit at once.
    g_processTestStop = false;
    args = {manager->processMemory, target};
    if (!QueueTest(&args)) {
        unittest::fail("Could not create Queue Test thread");
        // EndTest's result is not needed here; it only stops and frees.
        EndTest(manager, false);
        return nullptr;
    }
    return manager;
}

// Adds n messages to slot 0's message queue; k counts all messages written.
static bool FillMsgQueue(ProcessMemory* pm, uint32_t n, uint32_t& k, uint64_t start) {
    // k moves with i, so serials continue across calls: a first fill of 2500 writes 0 to 2499, and
    // the next fill starts at 2500.
    for (uint32_t i = 0; i < n; i++, k++) {
        DataMessage msg(CTRL_TEST, k);
        std::string text = utils::StringFormat("Test%2u", k);
        msg.setString("TestEntry", text.c_str());
        msg.setString("TestEntry2", text.c_str());
        msg.setTime("TestTime", start);
        msg.setTime("TestTime2", start);
        if (!pm->addToMsgQ(0, &msg)) {
            unittest::fail("Could not add Message %u to MsgQueue", k);
            return false;
        }
    }
    return true;
}

static bool DrainMsgQueue(ProcessMemory* pm, uint32_t n, uint32_t& j, uint64_t start,
                          bool withCount) {
    // The queue must return messages in write order: the j-th read is checked against the text
    // written for serial j.
    for (uint32_t i = 0; i < n; i++, j++) {
        DataMessage* msg = pm->waitForMsgQ(0, 1000);
        if (!msg) {
            unittest::fail("Could not get Message %u from Queue", j);
            return false;
        }
        std::string want = utils::StringFormat("Test%2u", j);
        const char* s1 = msg->getString("TestEntry");
        const char* s2 = msg->getString("TestEntry2");
        bool ok = true;
        // A missing field (null) counts as corrupted rather than being compared.
        if (!s1 || want != s1) {
            // withCount adds the current queue count to the report; only the final drain asks for
            // it.
            if (withCount)
                unittest::fail("Message %u from Queue corrupted string '%s' (queue has %u)", j,
                               s1 ? s1 : "", pm->getMsgQCount(0));
            else
                unittest::fail("Message %u from Queue corrupted string '%s'", j, s1 ? s1 : "");
            ok = false;
        } else if (!s2 || want != s2) {
            unittest::fail("Message %u from Queue corrupted string '%s'", j, s2 ? s2 : "");
            ok = false;
        } else if (msg->getTime("TestTime") != start || msg->getTime("TestTime2") != start) {
            unittest::fail("Message %u from Queue corrupted time '%llu'", j,
                           static_cast<unsigned long long>(msg->getTime("TestTime")));
            ok = false;
        }
        // Deleted before the failure return as well, so nothing leaks on a failed check.
        delete msg;
        if (!ok)
            return false;
    }
    return true;
}

static bool CheckCount(ProcessMemory* pm, uint32_t want) {
    uint32_t have = pm->getMsgQCount(0);
    if (have != want) {
        unittest::fail("Queue contains %u messages instead of %u", have, want);
        return false;
    }
    return true;
}

// Runs in a fixed order on one node: an empty wait, single-threaded and then forwarded latency,
// then a fill and drain check on the message queue that the thread never touches. Every exit goes
// through EndTest.
bool ProcessMemory::UnitTest() {
    unittest::progress(0, "init memory manager");
    const uint32_t N = 10000;
    ForwardArgs args;
    MemoryManager* manager = StartForwarding(args, QUEUE_SIGNAL);
    if (!manager)
        return false;
    ProcessMemory* pm = manager->processMemory;

    unittest::progress(10, "empty queue wait");
    uint64_t t = GetTimeNow();
    DataMessage* got = pm->waitForSigQ(0, 1000);
    if (got) {
        delete got;
        unittest::fail("Got unexpected Message from empty Queue");
        return EndTest(manager, false);
    }
    int64_t waited = GetTimeAge(t);
    // The ages are in microseconds, so 950000 accepts a 1000 ms wait that took at least 950 ms.
    if (waited < 950000) {
        unittest::fail("Message Queue wait 1000ms didn't actually wait more than %.3fms",
                       waited / 1000.0);
        return EndTest(manager, false);
    }

    // Round trips: add to one queue and take from the signal queue.
    auto roundTrips = [&](bool viaThread, const char* addFail, const char* detailText,
                          double& average) {
        // sum collects all 20000 round trips; window collects the first 10000 and is reported
        // once, then cleared.
        double sum = 0, window = 0;
        for (uint32_t i = 0; i < 20000; i++) {
            DataMessage msg(CTRL_TEST, i);
            // With viaThread the message goes to the command queue and reaches the signal queue
            // only through the forwarding thread; otherwise it goes straight to the signal queue
            // on this thread.
            bool added = viaThread ? pm->addToCmdQ(0, &msg) : pm->addToSigQ(0, &msg);
            if (!added) {
                unittest::fail(addFail, i);
                return false;
            }
            DataMessage* back = pm->waitForSigQ(0, 1000);
            if (!back) {
                unittest::fail("Could not get Message [%u] from SigQueue", i);
                return false;
            }
            // The delay is measured from the message's creation time to its receipt here.
            double age = static_cast<double>(GetTimeAge(back->getCreatedTime()));
            sum += age;
            window += age;
            delete back;
            if (i + 1 == 10000) {
                unittest::detail(detailText, i + 1, window / 20000.0);
                window = 0;
            }
        }
        average = sum / 40000.0;
        return true;
    };

    unittest::progress(25, "single-thread latency");
    double single = 0;
    if (!roundTrips(false, "Could not add Message %u to SigQueue",
                    "Single threaded message delay[%u]: %.3fus", single))
        return EndTest(manager, false);
    unittest::metric("single_thread_latency", single, "us", false);

    {
        // One untimed round trip through the thread shows that it forwards before the timed loop
        // starts.
        DataMessage startup(CTRL_TEST, 0);
        if (!pm->addToCmdQ(0, &startup)) {
            unittest::fail("Could not add startup Message to Queue");
            return EndTest(manager, false);
        }
        utils::Sleep(10);
        DataMessage* back = pm->waitForSigQ(0, 1000);
        if (!back) {
            unittest::fail("Could not get startup Message from Queue");
            return EndTest(manager, false);
        }
        delete back;
    }

    unittest::progress(45, "multi-thread latency");
    double multi = 0;
    if (!roundTrips(true, "Could not add Message %u to CmdQueue",
                    "Multi threaded message delay[%u]: %.3fus", multi))
        return EndTest(manager, false);
    unittest::metric("multi_thread_latency", multi, "us", false);

    // With N = 10000: fill 2500 (serials 0–2499), drain 1250 leaving 1250, refill 7500 (2500–9999)
    // for 8750 = 7N/8, then drain all 8750, checking the count after each step.
    unittest::progress(65, "msg queue fill");
    uint64_t start = GetTimeNow();
    uint32_t written = 0, read = 0;
    if (!FillMsgQueue(pm, N / 4, written, start) || !CheckCount(pm, N / 4))
        return EndTest(manager, false);
    unittest::progress(75, "msg queue drain");
    if (!DrainMsgQueue(pm, N / 8, read, start, false) || !CheckCount(pm, N / 8))
        return EndTest(manager, false);
    unittest::progress(85, "msg queue refill");
    if (!FillMsgQueue(pm, 3 * N / 4, written, start) || !CheckCount(pm, 7 * N / 8))
        return EndTest(manager, false);
    unittest::progress(92, "msg queue verify");
    if (!DrainMsgQueue(pm, 7 * N / 8, read, start, true) || !CheckCount(pm, 0))
        return EndTest(manager, false);
    // elapsed is in microseconds and must be positive before it is divided by; for example, 10000
    // messages in 500000 µs gives 20000 msg/s.
    int64_t elapsed = GetTimeAge(start);
    if (elapsed > 0)
        unittest::metric("msg_queue_throughput", N / static_cast<double>(elapsed) * 1000000.0,
                         "msg/s", true);
    unittest::progress(100, "done");
    return EndTest(manager, true);
}

bool ProcessMemory::PerfTest() {
    unittest::progress(0, "init memory manager");
    ForwardArgs args;
    // Here the thread forwards commands to the message queue, so each round trip ends in
    // waitForMsgQ with a 10000 wait.
    MemoryManager* manager = StartForwarding(args, QUEUE_MESSAGE);
    if (!manager)
        return false;
    ProcessMemory* pm = manager->processMemory;
    unittest::progress(10, "dual-thread round trips");
    double sum = 0, window = 0;
    uint64_t start = GetTimeNow();
    for (uint32_t n = 0; n < 20000; n++) {
        DataMessage msg(CTRL_TEST, n);
        if (!pm->addToCmdQ(0, &msg)) {
            unittest::fail("Could not add Message %u to CmdQueue", n);
            return EndTest(manager, false);
        }
        DataMessage* back = pm->waitForMsgQ(0, 10000);
        if (!back) {
            unittest::fail("Could not get Message [%u] from MsgQueue", n);
            return EndTest(manager, false);
        }
        double age = static_cast<double>(GetTimeAge(back->getCreatedTime()));
        sum += age;
        window += age;
        delete back;
        if (n + 1 == 10000) {
            unittest::detail("Dual threaded message delay[%u]: %.3fus", n + 1, window / 20000.0);
            // The progress step falls between 10 and 90; at n + 1 = 10000 it is 10000 × 80 / 20000
            // + 10 = 50.
            unittest::progressf(static_cast<int>((n + 1) * 80 / 20000 + 10),
                                "Dual threaded message delay[%u]: %.3fus", n + 1,
                                window / 20000.0);
            window = 0;
        }
    }
    int64_t elapsed = GetTimeAge(start);
    unittest::metric("dual_thread_latency", sum / 40000.0, "us", false);
    if (elapsed > 0)
        unittest::metric("dual_thread_throughput", 20000.0 / elapsed * 1000000.0, "msg/s", true);
    unittest::progress(100, "done");
    return EndTest(manager, true);
}

// Registers four tests with the runner singleton, all in the "memory" group; the fuzz tests take
// false where the queue tests take true.
void Register_ProcessMemory_Tests() {
    UnitTestRunner& r = UnitTestRunner::instance();
    r.registerTest("processmemory", &ProcessMemory::UnitTest,
                   "Process memory queues: signal/command/message queue round-trips and integrity",
                   "memory", true);
    r.registerTest("processmemory_perf", &ProcessMemory::PerfTest,
                   "Process memory dual-threaded queue latency and throughput", "memory", true);
    r.registerTest("processmemory_fuzz", &ProcessMemory::FuzzTest,
                   "Process memory circular-queue seeded oracle fuzz (single process)",
                   "memory", false);
    r.registerTest("processmemory_concfuzz", &ProcessMemory::ConcFuzzTest,
                   "Process memory ring: concurrent multi-reader / burst-drain / resize-under-read / "
                   "blocking-path fuzz (set-equality oracle + read-pointer continuity)",
                   "memory", false);
}

}  // namespace tevaku
