// The process queue path side by side with other ways to move the same
// messages between two processes, in one run:
//
//   kit        addToCmdQ -> waitForCmdQ -> addToMsgQ -> waitForMsgQ
//   ring+spin  a plain shared-memory ring per direction with a process-shared
//              semaphore; the reader polls the semaphore for 20 us before it
//              sleeps (the strategy the kit's queues use)
//   ring+block the same ring, the reader sleeps at once
//   zeromq     ZeroMQ PAIR sockets over ipc:// (built when libzmq is found)
//
// Two processes pinned to two cores; the contenders take turns within each
// round.  Printed: round trip median and p99 at 200 B and 4 KB with the CPU
// time both processes spend per round trip, one-way throughput with the
// writer running ahead, append + read in one process, the kit's ratio to
// each anchor (over the samples of all rounds, and the worst single round),
// how many round trips a kit stream that paused for a second needs before
// it is hot again, and the queue goals with their figures.
//
//   compare_queues [--rounds R] [--cores A,B] [--port P] [--only kit|ring+spin|...]
//                  [--pauses N]
//
// --only runs one contender (for a profile of it); --pauses sets the paused
// streams per size (default 3, 0 skips them).
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include "shm_ring.h"
#include "sized_message.h"

#ifdef ZULTA_HAVE_ZMQ
#include <zmq.h>
#endif

using namespace tevaku;
using namespace bench;

namespace {

void Pin(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof(set), &set);
}

// ---------------------------------------------------------------------------
// Control block shared by the two processes.
// ---------------------------------------------------------------------------
enum Mode { M_QUIT, M_KIT_RTT, M_KIT_FLOW, M_RING_RTT, M_RING_FLOW, M_ZMQ_RTT, M_ZMQ_FLOW };

// CPU time (ns) this process has used so far, all its threads.
uint64_t CpuNS() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

struct Control {
    sem_t go, done;
    int mode;
    int spin;
    uint32_t size;
    uint32_t count;
    uint64_t endNS;  // receiver: time the last message arrived
    uint64_t cpuNS;  // the peer's CPU time over its last batch
    int failed;
    uint16_t slot;
    Ring ping, pong;
};

#ifdef ZULTA_HAVE_ZMQ
std::string ZmqAddress(uint16_t port) { return "ipc:///tmp/zulta_compare_" + std::to_string(port); }
#endif

int Peer(Control* c, uint16_t port, int core) {
    Pin(core);
    MasterMemory master;
    if (!master.open(port))
        return 1;
    ProcessMemory pm(&master);
    uint16_t slot = 0;
    if (!pm.open() || !pm.createNewProcess("peer", slot))
        return 2;
    c->slot = slot;
#ifdef ZULTA_HAVE_ZMQ
    void* zctx = zmq_ctx_new();
    void* zs = zmq_socket(zctx, ZMQ_PAIR);
    zmq_bind(zs, ZmqAddress(port).c_str());
    std::vector<char> zbuf(1 << 16);
#endif
    sem_post(&c->done);
    for (;;) {
        while (sem_wait(&c->go) != 0) {
        }
        int failed = 0;
        uint64_t cpu0 = CpuNS();
        switch (c->mode) {
            case M_QUIT:
#ifdef ZULTA_HAVE_ZMQ
                zmq_close(zs);
                zmq_ctx_term(zctx);
#endif
                return 0;
            case M_KIT_RTT:
                for (uint32_t i = 0; i < c->count; i++) {
                    DataMessage* m = pm.waitForCmdQ(slot, 5000);
                    if (!m || !pm.addToMsgQ(0, m))
                        failed++;
                    delete m;
                }
                break;
            case M_KIT_FLOW:
                for (uint32_t i = 0; i < c->count; i++) {
                    DataMessage* m = pm.waitForMsgQ(slot, 5000);
                    if (!m)
                        failed++;
                    delete m;
                }
                c->endNS = NowNS();
                break;
            case M_RING_RTT:
                for (uint32_t i = 0; i < c->count; i++) {
                    uint32_t len = 0;
                    char* m = RingRead(&c->ping, c->spin, len);
                    RingWrite(&c->pong, m, len);
                    free(m);
                }
                break;
            case M_RING_FLOW:
                for (uint32_t i = 0; i < c->count; i++) {
                    uint32_t len = 0;
                    free(RingRead(&c->ping, c->spin, len));
                }
                c->endNS = NowNS();
                break;
#ifdef ZULTA_HAVE_ZMQ
            case M_ZMQ_RTT:
                for (uint32_t i = 0; i < c->count; i++) {
                    int n = zmq_recv(zs, zbuf.data(), zbuf.size(), 0);
                    if (n < 0 || zmq_send(zs, zbuf.data(), static_cast<size_t>(n), 0) < 0)
                        failed++;
                }
                break;
            case M_ZMQ_FLOW:
                for (uint32_t i = 0; i < c->count; i++)
                    if (zmq_recv(zs, zbuf.data(), zbuf.size(), 0) < 0)
                        failed++;
                c->endNS = NowNS();
                break;
#endif
            default: break;
        }
        c->cpuNS = CpuNS() - cpu0;
        c->failed = failed;
        sem_post(&c->done);
    }
}

struct Samples {
    std::vector<double> values;
    double median() {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }
    double p99() {
        if (values.empty())
            return 0;
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, values.size() * 99 / 100)];
    }
};

struct Bench {
    Control* c;
    ProcessMemory* pm;
#ifdef ZULTA_HAVE_ZMQ
    void* zs = nullptr;
    std::vector<char> zbuf = std::vector<char>(1 << 16);
#endif

    void start(int mode, uint32_t size, uint32_t count, int spin) {
        c->mode = mode;
        c->size = size;
        c->count = count;
        c->spin = spin;
        c->failed = 0;
        sem_post(&c->go);
    }
    bool finish() {
        while (sem_wait(&c->done) != 0) {
        }
        return c->failed == 0;
    }

    // Round trips in microseconds; the CPU time both processes spent on them
    // is added to cpuNS. With pauseAt, the writer stops for pauseMS after
    // that many round trips, the reader waiting on its queue meanwhile.
    void rtt(int mode, int spin, uint32_t size, uint32_t count, Samples& out, uint64_t& cpuNS,
             uint32_t pauseAt = 0, uint32_t pauseMS = 0) {
        DataMessage* msg = Sized(size);
        uint64_t cpu0 = CpuNS();
        start(mode, size, count, spin);
        for (uint32_t i = 0; i < count; i++) {
            if (pauseAt && i == pauseAt)
                utils::Sleep(pauseMS);
            uint64_t t = NowNS();
            if (mode == M_KIT_RTT) {
                pm->addToCmdQ(c->slot, msg);
                delete pm->waitForMsgQ(0, 5000);
            } else if (mode == M_RING_RTT) {
                RingWrite(&c->ping, msg->getRawData(), msg->getSize());
                uint32_t len = 0;
                free(RingRead(&c->pong, spin, len));
            }
#ifdef ZULTA_HAVE_ZMQ
            else if (mode == M_ZMQ_RTT) {
                zmq_send(zs, msg->getRawData(), msg->getSize(), 0);
                zmq_recv(zs, zbuf.data(), zbuf.size(), 0);
            }
#endif
            out.values.push_back((NowNS() - t) / 1000.0);
        }
        if (!finish())
            fprintf(stderr, "round trips failed (mode %d)\n", mode);
        cpuNS += CpuNS() - cpu0 + c->cpuNS;
        delete msg;
    }

    // Messages per second, the writer running ahead of the reader.
    double flow(int mode, int spin, uint32_t size, uint32_t count) {
        DataMessage* msg = Sized(size);
        start(mode, size, count, spin);
        uint64_t t = NowNS();
        for (uint32_t i = 0; i < count; i++) {
            if (mode == M_KIT_FLOW)
                pm->addToMsgQ(c->slot, msg);
            else if (mode == M_RING_FLOW)
                RingWrite(&c->ping, msg->getRawData(), msg->getSize());
#ifdef ZULTA_HAVE_ZMQ
            else if (mode == M_ZMQ_FLOW)
                zmq_send(zs, msg->getRawData(), msg->getSize(), 0);
#endif
        }
        bool ok = finish();
        delete msg;
        return ok ? count / ((c->endNS - t) / 1e9) : 0;
    }
};

// Append + read in one process, nanoseconds per message.
double LocalKit(ProcessMemory& pm, uint32_t size, uint32_t count) {
    DataMessage* msg = Sized(size);
    uint64_t t = NowNS();
    for (uint32_t i = 0; i < count; i++) {
        pm.addToMsgQ(0, msg);
        delete pm.waitForMsgQ(0, 1000);
    }
    double ns = static_cast<double>(NowNS() - t) / count;
    delete msg;
    return ns;
}

double LocalRing(Ring* r, uint32_t size, uint32_t count) {
    DataMessage* msg = Sized(size);
    uint64_t t = NowNS();
    for (uint32_t i = 0; i < count; i++) {
        RingWrite(r, msg->getRawData(), msg->getSize());
        uint32_t len = 0;
        free(RingRead(r, true, len));
    }
    double ns = static_cast<double>(NowNS() - t) / count;
    delete msg;
    return ns;
}

// Round trips after the pause (the samples from `from` on) until the stream
// is hot again: the first trip from which the median of the next WINDOW trips
// is at most twice the median before the pause; -1 when that never holds.
int HotAgainAfter(std::vector<double> v, uint32_t from) {
    const uint32_t WINDOW = 20;
    std::vector<double> before(v.begin(), v.begin() + from);
    std::sort(before.begin(), before.end());
    double hot = before[before.size() / 2];
    for (uint32_t i = from; i + WINDOW <= v.size(); i++) {
        std::vector<double> w(v.begin() + i, v.begin() + i + WINDOW);
        std::nth_element(w.begin(), w.begin() + WINDOW / 2, w.end());
        if (w[WINDOW / 2] <= 2 * hot)
            return static_cast<int>(i - from);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    int pauses = 3;
    int coreA = 2, coreB = 3;
    unsigned port = 47166;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rounds")
            rounds = std::max(1, atoi(argv[i + 1]));
        else if (a == "--cores")
            sscanf(argv[i + 1], "%d,%d", &coreA, &coreB);
        else if (a == "--port")
            port = static_cast<unsigned>(atoi(argv[i + 1]));
        else if (a == "--only")
            only = argv[i + 1];
        else if (a == "--pauses")
            pauses = std::max(0, atoi(argv[i + 1]));
    }
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
    Control* c = static_cast<Control*>(
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (c == MAP_FAILED)
        return 1;
    sem_init(&c->go, 1, 0);
    sem_init(&c->done, 1, 0);
    RingInit(&c->ping);
    RingInit(&c->pong);
    int rc = 0;
    {
        MasterMemory master;
        ProcessMemory pm(&master);
        if (!master.create(static_cast<uint16_t>(port)) || !pm.create(16)) {
            fprintf(stderr, "cannot create the regions of port %u\n", port);
            return 1;
        }
        pid_t peer = fork();
        if (peer == 0)
            _exit(Peer(c, static_cast<uint16_t>(port), coreB));
        Pin(coreA);
        while (sem_wait(&c->done) != 0) {
        }
        Bench b{c, &pm};
#ifdef ZULTA_HAVE_ZMQ
        void* zctx = zmq_ctx_new();
        b.zs = zmq_socket(zctx, ZMQ_PAIR);
        zmq_connect(b.zs, ZmqAddress(static_cast<uint16_t>(port)).c_str());
        const bool zmq = true;
#else
        const bool zmq = false;
#endif
        const uint32_t sizes[2] = {200, 4096};
        const char* names[4] = {"kit", "ring+spin", "ring+block", "zeromq"};
        std::map<std::string, Samples> rt;
        std::map<std::string, Samples> tp;
        std::map<std::string, Samples> local;
        std::map<std::string, uint64_t> cpu;    // ns over the timed rounds
        std::map<std::string, uint64_t> trips;  // round trips that cpu covers
        // The kit's ratio to ring+spin in each round: median and p99.
        std::map<uint32_t, std::vector<double>> roundMedian, roundP99;
        const uint32_t RTT = 2000;
        auto key = [&](int who, uint32_t size) { return std::string(names[who]) + "/" + std::to_string(size); };
        // One warm-up round grows the queues to their working size.
        for (int round = -1; round < rounds; round++) {
            for (uint32_t size : sizes) {
                uint32_t flowCount = size > 1000 ? 4000 : 20000;
                std::map<int, Samples> thisRound;
                for (int k = 0; k < 4; k++) {
                    int who = (k + round + 4) % 4;  // the order turns with the rounds
                    if (!only.empty() && only != names[who])
                        continue;
                    Samples s;
                    double f = 0;
                    uint64_t used = 0;
                    uint32_t n = 0;
                    switch (who) {
                        case 0:
                            b.rtt(M_KIT_RTT, 1, size, n = RTT, s, used);
                            f = b.flow(M_KIT_FLOW, 1, size, flowCount);
                            break;
                        case 1:
                            b.rtt(M_RING_RTT, 1, size, n = RTT, s, used);
                            f = b.flow(M_RING_FLOW, 1, size, flowCount);
                            break;
                        case 2:
                            b.rtt(M_RING_RTT, 0, size, n = RTT / 4, s, used);
                            f = b.flow(M_RING_FLOW, 0, size, flowCount);
                            break;
                        default:
                            if (!zmq)
                                continue;
                            b.rtt(M_ZMQ_RTT, 0, size, n = RTT / 4, s, used);
                            f = b.flow(M_ZMQ_FLOW, 0, size, flowCount);
                            break;
                    }
                    if (round < 0)
                        continue;
                    Samples& all = rt[key(who, size)];
                    all.values.insert(all.values.end(), s.values.begin(), s.values.end());
                    tp[key(who, size)].values.push_back(f);
                    cpu[key(who, size)] += used;
                    trips[key(who, size)] += n;
                    thisRound[who] = s;
                }
                if (round >= 0 && thisRound.count(0) && thisRound.count(1)) {
                    roundMedian[size].push_back(thisRound[0].median() / thisRound[1].median());
                    roundP99[size].push_back(thisRound[0].p99() / thisRound[1].p99());
                }
                if (round >= 0 && only.empty()) {
                    local[key(0, size)].values.push_back(LocalKit(pm, size, 20000));
                    local[key(1, size)].values.push_back(LocalRing(&c->ping, size, 20000));
                }
            }
        }
        // Paused streams: a hot kit stream, a second's pause with the reader
        // waiting on its queue, then the same stream again.
        const uint32_t BEFORE = 1000, AFTER = 400;
        std::map<uint32_t, std::vector<int>> hotAgain;
        for (int p = 0; p < pauses && (only.empty() || only == "kit"); p++) {
            for (uint32_t size : sizes) {
                Samples s;
                uint64_t used = 0;
                b.rtt(M_KIT_RTT, 1, size, BEFORE + AFTER, s, used, BEFORE, 1000);
                hotAgain[size].push_back(HotAgainAfter(s.values, BEFORE));
            }
        }
        b.start(M_QUIT, 0, 0, 0);
        int status = 0;
        waitpid(peer, &status, 0);
#ifdef ZULTA_HAVE_ZMQ
        zmq_close(b.zs);
        zmq_ctx_term(zctx);
#endif
        printf("%d rounds, cores %d and %d; round trip in us (median / p99 over all samples), "
               "CPU of both processes per round trip in us, throughput in messages/s (median of "
               "rounds), local append+read in ns\n\n",
               rounds, coreA, coreB);
        printf("%-12s %6s %10s %10s %10s %14s %12s\n", "contender", "size", "rtt med", "rtt p99",
               "cpu/rtt", "throughput", "local");
        for (uint32_t size : sizes) {
            for (int who = 0; who < 4; who++) {
                if (!rt.count(key(who, size)))
                    continue;
                Samples& r = rt[key(who, size)];
                std::string l = local.count(key(who, size))
                                    ? utils::StringFormat("%.0f", local[key(who, size)].median())
                                    : "-";
                double perTrip = trips[key(who, size)]
                                     ? cpu[key(who, size)] / 1000.0 / trips[key(who, size)]
                                     : 0;
                printf("%-12s %6u %10.2f %10.2f %10.2f %14.0f %12s\n", names[who], size, r.median(),
                       r.p99(), perTrip, tp[key(who, size)].median(), l.c_str());
            }
        }
        printf("\nratios of the kit to each anchor (round trip and cpu: lower is better; throughput: "
               "higher is better)\n");
        for (uint32_t size : sizes) {
            for (int who = 1; who < 4; who++) {
                if (!rt.count(key(who, size)) || !rt.count(key(0, size)))
                    continue;
                double cpuRatio = cpu[key(who, size)] && trips[key(0, size)]
                                      ? (static_cast<double>(cpu[key(0, size)]) / trips[key(0, size)]) /
                                            (static_cast<double>(cpu[key(who, size)]) / trips[key(who, size)])
                                      : 0;
                printf("  %5u B vs %-10s rtt median x%.2f  p99 x%.2f  cpu x%.2f  throughput x%.2f", size,
                       names[who], rt[key(0, size)].median() / rt[key(who, size)].median(),
                       rt[key(0, size)].p99() / rt[key(who, size)].p99(), cpuRatio,
                       tp[key(0, size)].median() / tp[key(who, size)].median());
                if (who == 1 && local.count(key(0, size)))
                    printf("  local x%.2f", local[key(0, size)].median() / local[key(1, size)].median());
                printf("\n");
            }
        }
        for (uint32_t size : sizes) {
            std::vector<double>& m = roundMedian[size];
            std::vector<double>& q = roundP99[size];
            if (m.empty())
                continue;
            printf("  %5u B vs ring+spin, worst of %zu rounds: rtt median x%.2f  p99 x%.2f\n", size, m.size(),
                   *std::max_element(m.begin(), m.end()), *std::max_element(q.begin(), q.end()));
        }
        if (!hotAgain.empty()) {
            printf("\nkit stream paused for 1 s, round trips until hot again (median of the next 20 "
                   "within 2x the median before the pause; -1: not within %u):\n", AFTER - 20);
            for (uint32_t size : sizes) {
                printf("  %5u B:", size);
                for (int n : hotAgain[size])
                    printf(" %d", n);
                printf("\n");
            }
        }
        // The goals of the queue path, each with its figure.
        printf("\ngoals\n");
        auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
        for (uint32_t size : sizes) {
            std::string k = key(0, size), a = key(1, size);
            if (!rt.count(k) || !rt.count(a))
                continue;
            double med = rt[k].median() / rt[a].median(), p99 = rt[k].p99() / rt[a].p99();
            double worstMed = *std::max_element(roundMedian[size].begin(), roundMedian[size].end());
            printf("  hot stream %5u B: rtt median x%.2f of ring+spin (all rounds; worst round x%.2f), "
                   "goal <= 1.5: %s\n", size, med, worstMed, verdict(med <= 1.5));
            printf("  hot stream %5u B: rtt p99 x%.2f of ring+spin (all rounds), goal <= 10: %s\n", size,
                   p99, verdict(p99 <= 10));
        }
        for (uint32_t size : sizes) {
            if (hotAgain[size].empty())
                continue;
            int worst = 0;
            for (int n : hotAgain[size])
                worst = (n < 0 || worst < 0) ? -1 : std::max(worst, n);
            printf("  stream paused 1 s, %5u B: hot again after %d round trips (worst of %zu), "
                   "goal <= 100: %s\n", size, worst, hotAgain[size].size(),
                   verdict(worst >= 0 && worst <= 100));
        }
        if (local.count(key(0, 200))) {
            double ns = local[key(0, 200)].median();
            printf("  append+read in one process, 200 B: %.0f ns, goal <= 100: %s\n", ns,
                   verdict(ns <= 100));
        }
        if (WIFEXITED(status) == 0 || WEXITSTATUS(status) != 0)
            rc = 1;
    }
    munmap(c, sizeof(Control));
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(port));
    return rc;
}
