// Process queues: append and read in one process, and round trips between
// two processes through two queues (median and 99th percentile reported as
// counters, in microseconds).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include "sized_message.h"

using namespace tevaku;

namespace {

// A fixed port of its own keeps this benchmark's shared segments apart from the other benchmarks'
// segments.
const uint16_t BENCH_PORT = 47020;

struct PortScope {
    // Segments are cleared on entry and again on exit, so leftovers from an earlier run that died
    // do not disturb the set-up.
    PortScope() { utils::ClearStaleSharedSegments(BENCH_PORT); }
    ~PortScope() { utils::ClearStaleSharedSegments(BENCH_PORT); }
};

void BM_AppendRead200(benchmark::State& state) {
    PortScope scope;
    MasterMemory master;
    ProcessMemory pm(&master);
    if (!master.create(BENCH_PORT) || !pm.create(16)) {
        state.SkipWithError("node set-up failed");
        return;
    }
    DataMessage* msg = Sized(200);
    for (auto _ : state) {
        // The same message is appended and read back from queue 0 in one process; only the copy
        // that comes back is freed each iteration.
        pm.addToMsgQ(0, msg);
        DataMessage* back = pm.waitForMsgQ(0, 1000);
        benchmark::DoNotOptimize(back);
        delete back;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["msg_bytes"] = msg->getSize();
    delete msg;
}
BENCHMARK(BM_AppendRead200);

// The echoing space: claims a slot, returns every command to slot 0's
// message queue, ends on a message whose "to" is 1.
int Echo() {
    // Runs in the forked child: it opens the node the parent created, and exit codes 1, 2 and 3
    // tell apart open, slot and timeout failures.
    MasterMemory master;
    if (!master.open(BENCH_PORT))
        return 1;
    ProcessMemory pm(&master);
    uint16_t slot = 0;
    if (!pm.open() || !pm.createNewProcess("echo", slot))
        return 2;
    for (;;) {
        DataMessage* m = pm.waitForCmdQ(slot, 5000);
        if (!m)
            return 3;
        // The stop message is not echoed back, so the parent must not wait for a reply to it.
        bool stop = m->getTo() == 1;
        if (!stop)
            pm.addToMsgQ(0, m);
        delete m;
        if (stop)
            return 0;
    }
}

void BM_PingPong(benchmark::State& state) {
    PortScope scope;
    MasterMemory master;
    ProcessMemory pm(&master);
    if (!master.create(BENCH_PORT) || !pm.create(16)) {
        state.SkipWithError("node set-up failed");
        return;
    }
    pid_t child = fork();
    if (child == 0)
        _exit(Echo());
    uint16_t slot = 0;
    // Polls up to 500 times at 10 ms intervals, about 5 s, for the echo slot; slot stays 0 if the
    // echo process never appears.
    for (int i = 0; i < 500 && !pm.getProcessID("echo", slot); i++)
        utils::Sleep(10);
    if (!slot) {
        state.SkipWithError("echo process did not start");
        return;
    }
    DataMessage* msg = Sized(static_cast<uint32_t>(state.range(0)));
    std::vector<double> rtt;
    for (auto _ : state) {
        uint64_t t = GetTimeNow();
        pm.addToCmdQ(slot, msg);
        DataMessage* back = pm.waitForMsgQ(0, 5000);
        // The sample is recorded before the null check, so a lost round trip still adds its time
        // to rtt.
        rtt.push_back(static_cast<double>(GetTimeAge(t)));
        if (!back) {
            state.SkipWithError("round trip lost");
            break;
        }
        delete back;
    }
    // After the loop, the same message with "to" set to 1 tells the child to stop; waitpid then
    // reaps it.
    msg->setTo(1);
    pm.addToCmdQ(slot, msg);
    delete msg;
    int status = 0;
    waitpid(child, &status, 0);
    std::sort(rtt.begin(), rtt.end());
    if (!rtt.empty()) {
        state.counters["median_us"] = rtt[rtt.size() / 2];
        // The p99 index is size × 99 / 100, so 1000 samples give index 990; the min keeps it in
        // range when there are few samples, and one sample gives index 0.
        state.counters["p99_us"] = rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)];
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingPong)->Arg(200)->Arg(4096)->UseRealTime();

}  // namespace
