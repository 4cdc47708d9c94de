// The component path side by side with plain semaphore hand-offs, in one run:
//
//   comp+loop  a crank in one space process posts a message; the node
//              stand-in (MyrNode) routes it to a crank in a second space
//              process, which posts it back the same way: four queue
//              hand-offs (space -> node -> space -> node -> space). The
//              cranks loop, waiting for their next input inside the crank,
//              so the pool thread that takes an input hands it to the
//              crank's own thread
//   comp+oneshot the same with one-shot cranks: each call takes one queued
//              input without waiting and returns, so the pool thread that
//              takes an input runs the crank itself
//   ring+spin  three processes (ping, relay, pong) passing the same bytes
//              through four shared-memory rings with a process-shared
//              semaphore each; readers poll 20 us before they sleep
//   ring+block the same, readers sleep at once
//
// The node and the two space processes may run on all the given cores (a
// space has several threads); each anchor process is pinned to one of them.
// The contenders take turns within each round.  Printed: round trip median
// and p99 at 200 B and 4 KB; CPU time and context switches per round trip,
// counted over all threads of the node and the two spaces (component) or of
// the three anchor processes; each component path's stalls (round trips in
// which the looping ping crank's wait for the reply timed out at least once,
// or that took 90 ms or more for the one-shot one); its ratios to each
// anchor; and, before the rounds, the CPU that the node and each space use
// while connected and idle; last the goals this run can judge alone (no
// stalls, an idle node and spaces at most 1% of a core).
//
//   compare_component [--rounds R] [--cores A,B,C[,D...]] [--port P] [--node PATH]
//                     [--only comp+loop|comp+oneshot|ring+spin|ring+block] [--trips N] [--idle S]
//
// --only runs one contender (for a profile of it); --trips sets the component
// paths' round trips per batch (default 500; times beyond the first 4096 of
// a batch are not kept); --idle sets the idle window in seconds (default 5,
// 0 skips it).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>
#include "pingpong.h"

#ifndef MYRNODE_PATH
#define MYRNODE_PATH "MyrNode"
#endif

using namespace tevaku;
using namespace bench;

namespace {

// ---------------------------------------------------------------------------
// Control block shared by every process of the run.
// ---------------------------------------------------------------------------
const uint32_t MAXSAMPLES = 4096;

struct Control {
    sem_t go[3], done;  // anchor processes: 0 ping, 1 relay, 2 pong
    sem_t pathDone;     // the ping crank finished a batch
    int quit;
    int spin;
    int oneShot;        // the cranks take one input a call and return
    uint32_t size;
    uint32_t count;
    uint32_t got;      // round trips completed by the ping crank
    uint32_t stalls;   // round trips whose reply wait timed out at least once
    int spacesReady;   // spaces that registered their crank and started
    double samples[MAXSAMPLES];
    Ring hop[4];  // ping -> relay -> pong -> relay -> ping
};

Control* gC = nullptr;

// Anchor process k: the ping side times count round trips; the relay
// passes hop 0 to 1 and hop 2 to 3; the pong side answers hop 1 on hop 2.
int AnchorProcess(int k, int core) {
    PinTo({core});
    for (;;) {
        while (sem_wait(&gC->go[k]) != 0) {
        }
        if (gC->quit)
            return 0;
        bool spin = gC->spin != 0;
        uint32_t n = std::min(gC->count, MAXSAMPLES);
        DataMessage* msg = Sized(gC->size);
        for (uint32_t i = 0; i < n; i++) {
            uint32_t len = 0;
            char* m = nullptr;
            if (k == 0) {
                uint64_t t = NowNS();
                RingWrite(&gC->hop[0], msg->getRawData(), msg->getSize());
                m = RingRead(&gC->hop[3], spin, len);
                gC->samples[i] = (NowNS() - t) / 1000.0;
            } else if (k == 1) {
                m = RingRead(&gC->hop[0], spin, len);
                RingWrite(&gC->hop[1], m, len);
                free(m);
                m = RingRead(&gC->hop[2], spin, len);
                RingWrite(&gC->hop[3], m, len);
            } else {
                m = RingRead(&gC->hop[1], spin, len);
                RingWrite(&gC->hop[2], m, len);
            }
            free(m);
        }
        delete msg;
        sem_post(&gC->done);
    }
}

// ---------------------------------------------------------------------------
// The component path: two cranks in two space processes.
// ---------------------------------------------------------------------------

// The ping side's batch in the one-shot style, kept between calls (a crank
// runs on one pool thread at a time).
struct PingBatch {
    DataMessage* msg = nullptr;
    uint32_t n = 0, got = 0, stalls = 0;
    uint64_t sent = 0;
};
PingBatch gPing;

void PingBatchStart(MyrAPI* api) {
    gPing = PingBatch();
    gPing.n = gC->count;
    gPing.sent = NowNS();
    api->postOutputMessage("ping", Sized(gC->size));
}

// One-shot ping: takes one queued input without waiting and returns, so the
// pool thread that took the input from the space's queue runs it. On "go" it
// sends the batch's first message on post "ping"; each reply through trigger
// "pong" is timed and sent on again as it came. No wait times out here: a
// stall is a round trip of 90 ms or more.
int8_t BenchPingOneShot(MyrAPI* api) {
    if (!api->shouldContinue())
        return 0;
    api->setAutoDelete(false);
    const char* trigger = nullptr;
    DataMessage* in = api->waitForNewMessage(0, trigger);
    if (!in)
        return 0;
    uint64_t now = NowNS();
    if (trigger && strcmp(trigger, "go") == 0) {
        delete in;
        PingBatchStart(api);
        return 0;
    }
    if (gPing.n == 0) {  // a reply after its batch ended
        delete in;
        return 0;
    }
    if (gPing.got < MAXSAMPLES)
        gC->samples[gPing.got] = (now - gPing.sent) / 1000.0;
    gPing.stalls += now - gPing.sent >= 90000000ULL ? 1 : 0;
    if (++gPing.got < gPing.n) {
        gPing.sent = NowNS();
        api->postOutputMessage("ping", in);
    } else {
        delete in;
        gC->stalls = gPing.stalls;
        gC->got = gPing.got;
        gPing.n = 0;
        sem_post(&gC->pathDone);
    }
    return 0;
}

// Looping ping: on "go" it times count round trips, waiting for each reply
// inside the crank, so the pool thread that takes a reply hands it to the
// crank's own thread. A "go" that asks for the one-shot style is run as one.
int8_t BenchPing(MyrAPI* api) {
    api->setAutoDelete(false);
    while (api->shouldContinue()) {
        if (gC->oneShot)
            return BenchPingOneShot(api);
        DataMessage* go = api->waitForNewMessage(100);
        if (!go)
            break;
        delete go;
        if (gC->oneShot) {  // this go starts a one-shot batch
            PingBatchStart(api);
            return 0;
        }
        uint32_t stalls = 0;
        const uint32_t got = TimedRoundTrips(api, gC->count, gC->size, gC->samples, MAXSAMPLES, stalls);
        gC->stalls = stalls;
        gC->got = got;
        sem_post(&gC->pathDone);
    }
    return 0;
}

int8_t BenchPong(MyrAPI* api) { return AnswerPings(api, &gC->oneShot); }

const char* SETUP =
    "<node id=\"1\">"
    "<component name=\"Ping\" crank=\"BenchPing\" space=\"BenchA\">"
    "<trigger name=\"go\" type=\"120.1\"><post name=\"ping\" type=\"120.2\" /></trigger>"
    "<trigger name=\"pong\" type=\"120.3\"><post name=\"ping\" type=\"120.2\" /></trigger>"
    "</component>"
    "<component name=\"Pong\" crank=\"BenchPong\" space=\"BenchB\">"
    "<trigger name=\"ping\" type=\"120.2\"><post name=\"pong\" type=\"120.3\" /></trigger>"
    "</component></node>";

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    std::vector<int> cores = {2, 3, 4, 5};
    unsigned port = 47167;
    std::string node = MYRNODE_PATH;
    std::string only;
    uint32_t trips = 500;
    double idleSeconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rounds") {
            rounds = std::max(1, atoi(argv[i + 1]));
        } else if (a == "--cores") {
            cores.clear();
            for (const std::string& c : utils::TextListSplit(argv[i + 1], ",", true, true))
                cores.push_back(atoi(c.c_str()));
        } else if (a == "--port") {
            port = static_cast<unsigned>(atoi(argv[i + 1]));
        } else if (a == "--node") {
            node = argv[i + 1];
        } else if (a == "--only") {
            only = argv[i + 1];
        } else if (a == "--trips") {
            trips = static_cast<uint32_t>(std::max(1, atoi(argv[i + 1])));
        } else if (a == "--idle") {
            idleSeconds = std::max(0.0, atof(argv[i + 1]));
        }
    }
    if (cores.size() < 3) {
        fprintf(stderr, "--cores needs at least three cores\n");
        return 1;
    }
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
    gC = static_cast<Control*>(
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (gC == MAP_FAILED)
        return 1;
    for (sem_t& s : gC->go)
        sem_init(&s, 1, 0);
    sem_init(&gC->done, 1, 0);
    sem_init(&gC->pathDone, 1, 0);
    for (Ring& r : gC->hop)
        RingInit(&r);

    char dirName[] = "/tmp/zulta_compare_component_XXXXXX";
    if (!mkdtemp(dirName))
        return 1;
    std::string dir = dirName, log = dir + "/node.out";
    const pid_t nodePid = StartNode(node, dir, SETUP, port, cores);

    std::vector<pid_t> kids;
    const uint16_t p16 = static_cast<uint16_t>(port);
    kids.push_back(Spawn([&] { return SpaceProcess("BenchA", {"BenchPing"}, BenchPing, p16, cores, &gC->spacesReady, &gC->quit); }));
    kids.push_back(Spawn([&] { return SpaceProcess("BenchB", {"BenchPong"}, BenchPong, p16, cores, &gC->spacesReady, &gC->quit); }));
    for (int k = 0; k < 3; k++)
        kids.push_back(Spawn([k, &cores] { return AnchorProcess(k, cores[k]); }));
    PinTo({cores[0]});

    int rc = 0;
    MemoryManager mm;
    const uint64_t until = NowNS() + 20000000000ULL;
    while (__atomic_load_n(&gC->spacesReady, __ATOMIC_SEQ_CST) < 2 && NowNS() < until)
        utils::Sleep(20);
    if (__atomic_load_n(&gC->spacesReady, __ATOMIC_SEQ_CST) < 2 || !mm.connect(port, false)) {
        fprintf(stderr, "node or spaces did not come up (node output in %s)\n", log.c_str());
        rc = 1;
    }
    const std::vector<pid_t> pathPids = {nodePid, kids[0], kids[1]};
    const std::vector<pid_t> anchorPids = {kids[2], kids[3], kids[4]};

    // Idle cost: connected, nothing to do. The pools are given a second to
    // reach their size first.
    double idle[3] = {0, 0, 0};
    if (rc == 0 && idleSeconds > 0) {
        utils::Sleep(1000);
        Usage before[3], after[3];
        for (int i = 0; i < 3; i++)
            before[i] = UsageOf(pathPids[i]);
        uint64_t t0 = NowNS();
        utils::Sleep(static_cast<uint32_t>(idleSeconds * 1000));
        uint64_t span = NowNS() - t0;
        for (int i = 0; i < 3; i++) {
            after[i] = UsageOf(pathPids[i]);
            idle[i] = 100.0 * (after[i].cpu - before[i].cpu) / span;
        }
    }

    const uint32_t sizes[2] = {200, 4096};
    // Contenders 0 and 1 are the component path (looping and one-shot
    // cranks), 2 and 3 the anchors.
    const int CONTENDERS = 4, PATHS = 2;
    const char* names[CONTENDERS] = {"comp+loop", "comp+oneshot", "ring+spin", "ring+block"};
    std::map<std::string, Samples> rt;
    std::map<std::string, Usage> used;          // over the timed rounds
    std::map<std::string, uint64_t> tripCount;  // round trips those cover
    uint64_t pathTrips[PATHS] = {0, 0}, pathStalls[PATHS] = {0, 0};  // every batch
    uint64_t pathSwitches[PATHS][3] = {};       // node, space A, space B
    uint64_t pathCPU[PATHS][3] = {};            // the same, CPU ns
    auto key = [&](int who, uint32_t size) { return std::string(names[who]) + "/" + std::to_string(size); };
    const uint32_t PATHCOUNT = trips, RINGCOUNT = 2000;
    // One warm-up round grows the queues to their working size.
    for (int round = -1; round < rounds && rc == 0; round++) {
        for (uint32_t size : sizes) {
            for (int k = 0; k < CONTENDERS && rc == 0; k++) {
                int who = (k + round + CONTENDERS) % CONTENDERS;  // the order turns with the rounds
                if (!only.empty() && only != names[who])
                    continue;
                bool path = who < PATHS;
                gC->size = size;
                uint32_t n = 0;
                Usage u0 = UsageOf(path ? pathPids : anchorPids);
                Usage each0[3];
                for (int i = 0; i < 3 && path; i++)
                    each0[i] = UsageOf(pathPids[i]);
                if (path) {
                    gC->oneShot = who == 1;
                    gC->count = n = PATHCOUNT;
                    gC->got = 0;
                    DataMessage go(MyrType{{120, 1}}, 0);
                    if (!mm.processMemory->addToMsgQ(0, &go)) {
                        rc = 1;
                        break;
                    }
                    timespec ts;
                    clock_gettime(CLOCK_REALTIME, &ts);
                    ts.tv_sec += 60;
                    if (sem_timedwait(&gC->pathDone, &ts) != 0 || gC->got != n) {
                        fprintf(stderr, "%s: %u of %u round trips (node output in %s)\n", names[who],
                                gC->got, n, log.c_str());
                        rc = 1;
                        break;
                    }
                    pathTrips[who] += gC->got;
                    pathStalls[who] += gC->stalls;
                } else {
                    gC->spin = who == 2;
                    gC->count = n = who == 2 ? RINGCOUNT : RINGCOUNT / 4;
                    for (sem_t& s : gC->go)
                        sem_post(&s);
                    for (int j = 0; j < 3; j++)
                        while (sem_wait(&gC->done) != 0) {
                        }
                }
                Usage u1 = UsageOf(path ? pathPids : anchorPids);
                if (round >= 0) {
                    Samples& s = rt[key(who, size)];
                    s.values.insert(s.values.end(), gC->samples, gC->samples + std::min(n, MAXSAMPLES));
                    Usage& u = used[key(who, size)];
                    u.cpu += u1.cpu - u0.cpu;
                    u.switches += u1.switches - u0.switches;
                    tripCount[key(who, size)] += n;
                    for (int i = 0; i < 3 && path; i++) {
                        Usage each1 = UsageOf(pathPids[i]);
                        pathSwitches[who][i] += each1.switches - each0[i].switches;
                        pathCPU[who][i] += each1.cpu - each0[i].cpu;
                    }
                }
            }
        }
    }

    gC->quit = 1;
    for (sem_t& s : gC->go)
        sem_post(&s);
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            rc = 1;
    }
    kill(nodePid, SIGTERM);
    waitpid(nodePid, nullptr, 0);

    if (!rt.empty()) {
        printf("%d rounds; node and spaces on cores", rounds);
        for (int c : cores)
            printf(" %d", c);
        printf(", anchor processes on %d, %d, %d; round trip in us over all samples\n\n", cores[0],
               cores[1], cores[2]);
        printf("%-13s %6s %10s %10s %12s %10s\n", "contender", "size", "rtt med", "rtt p99",
               "cpu us/rtt", "cs/rtt");
        for (uint32_t size : sizes)
            for (int who = 0; who < CONTENDERS; who++)
                if (rt.count(key(who, size))) {
                    std::string k = key(who, size);
                    double trips = tripCount[k] ? static_cast<double>(tripCount[k]) : 1;
                    printf("%-13s %6u %10.2f %10.2f %12.2f %10.2f\n", names[who], size,
                           rt[k].at(0.5), rt[k].at(0.99), used[k].cpu / 1000.0 / trips,
                           used[k].switches / trips);
                }
        printf("\nratios of the component path to each anchor (four hand-offs each):\n"
               "round trip median and p99, cpu per round trip\n");
        for (int p = 0; p < PATHS; p++)
            for (uint32_t size : sizes)
                for (int who = PATHS; who < CONTENDERS; who++) {
                    std::string a = key(p, size), b = key(who, size);
                    if (!rt.count(a) || !rt.count(b) || !used[b].cpu || !tripCount[a])
                        continue;
                    printf("  %-13s %5u B vs %-10s rtt median x%.2f  p99 x%.2f  cpu x%.2f\n",
                           names[p], size, names[who], rt[a].at(0.5) / rt[b].at(0.5),
                           rt[a].at(0.99) / rt[b].at(0.99),
                           (static_cast<double>(used[a].cpu) / tripCount[a]) /
                               (static_cast<double>(used[b].cpu) / tripCount[b]));
                }
    }
    for (int p = 0; p < PATHS; p++) {
        if (!pathTrips[p])
            continue;
        printf("\n%s: %llu round trips (warm-up included), %llu stalls\n", names[p],
               static_cast<unsigned long long>(pathTrips[p]),
               static_cast<unsigned long long>(pathStalls[p]));
        uint64_t timed = 0;
        for (uint32_t size : sizes)
            timed += tripCount[key(p, size)];
        if (timed)
            printf("  context switches per round trip: node %.2f, space A %.2f, space B %.2f\n",
                   static_cast<double>(pathSwitches[p][0]) / timed,
                   static_cast<double>(pathSwitches[p][1]) / timed,
                   static_cast<double>(pathSwitches[p][2]) / timed);
        if (timed)
            printf("  cpu us per round trip: node %.2f, space A %.2f, space B %.2f\n",
                   pathCPU[p][0] / 1000.0 / timed, pathCPU[p][1] / 1000.0 / timed,
                   pathCPU[p][2] / 1000.0 / timed);
    }
    if (idleSeconds > 0)
        printf("idle, connected (%% of one core over %.0f s): node %.2f, space A %.2f, space B %.2f\n",
               idleSeconds, idle[0], idle[1], idle[2]);
    // The goals this run can judge alone; CPU and round trip against an
    // earlier build need both builds' runs side by side.
    printf("\ngoals\n");
    for (int p = 0; p < PATHS; p++)
        if (pathTrips[p])
            printf("  %s stalls: %llu, goal 0: %s\n", names[p],
                   static_cast<unsigned long long>(pathStalls[p]), pathStalls[p] == 0 ? "met" : "MISSED");
    if (idleSeconds > 0) {
        double worst = std::max(idle[0], std::max(idle[1], idle[2]));
        printf("  idle node and spaces: at most %.2f %% of a core, goal <= 1: %s\n", worst,
               worst <= 1 ? "met" : "MISSED");
    }
    munmap(gC, sizeof(Control));
    std::string cmd = "rm -rf '" + dir + "'";
    if (rc == 0 && system(cmd.c_str()) != 0)
        rc = 1;
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
    return rc;
}
