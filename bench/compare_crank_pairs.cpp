// A busy pair of spaces: N crank pairs in one pair of space processes, all
// at once. Ping crank i in space A posts a message; the node stand-in
// (MyrNode) routes it to pong crank i in space B, which posts it back the
// same way. The N pairs run their batches side by side, so each space's
// queues nearly always hold inputs behind the one a pool thread takes.
//
//   loop     the cranks loop, waiting for their next input inside the crank
//   oneshot  each call takes one queued input without waiting and returns,
//            so the pool thread that takes an input runs the crank itself
//
// Printed per style: round trip median and p99 (us, over every pair's
// samples), CPU time and context switches per round trip (all threads of
// the node and both spaces) and round trips per second over the batches.
//
// Other builds of this program (an earlier tree's, each with its own node
// stand-in) are measured in the same run with --against NAME=PATH: the
// contenders take turns round by round (the order turning with the rounds),
// each round a run of the named program for one round, and the figures of
// every contender are printed side by side with their ratios to the first
// one named.
//
//   compare_crank_pairs [--pairs N] [--rounds R] [--trips T] [--size B]
//                       [--cores A,B,...] [--port P] [--node PATH]
//                       [--against NAME=PATH]... [--raw FILE]
//
// --trips is each pair's round trips per batch (default 300); --raw writes
// one round's figures to FILE instead of printing them (what a contender
// run by --against does).
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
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

const int MAXPAIRS = 32;
const uint32_t MAXSAMPLES = 2048;  // per pair and batch
const int STYLES = 2;
const char* const STYLE_NAMES[STYLES] = {"loop", "oneshot"};

struct Control {
    sem_t pairDone;  // posted by each ping crank at the end of its batch
    int quit;
    int oneShot;
    uint32_t size;
    uint32_t count;
    int spacesReady;
    uint32_t got[MAXPAIRS];
    uint32_t stalls[MAXPAIRS];
    double samples[MAXPAIRS][MAXSAMPLES];
};

Control* gC = nullptr;

// The pair an API's crank belongs to: the number its component's name ends
// in (looked up once per API).
int PairOf(MyrAPI* api) {
    static std::mutex lock;
    static std::map<MyrAPI*, int> pairs;
    std::lock_guard<std::mutex> hold(lock);
    auto it = pairs.find(api);
    if (it != pairs.end())
        return it->second;
    const std::string name = api->getModuleName();
    const size_t at = name.find_last_not_of("0123456789");
    const int pair = std::min(MAXPAIRS - 1, atoi(name.c_str() + (at == std::string::npos ? 0 : at + 1)));
    pairs[api] = pair;
    return pair;
}

// A one-shot ping's batch, kept between calls (a crank runs on one pool
// thread at a time).
struct PingBatch {
    uint32_t n = 0, got = 0, stalls = 0;
    uint64_t sent = 0;
};
PingBatch gPing[MAXPAIRS];

void BatchDone(int pair, uint32_t got, uint32_t stalls) {
    gC->got[pair] = got;
    gC->stalls[pair] = stalls;
    sem_post(&gC->pairDone);
}

int8_t PingOneShot(MyrAPI* api, int pair) {
    if (!api->shouldContinue())
        return 0;
    api->setAutoDelete(false);
    const char* trigger = nullptr;
    DataMessage* in = api->waitForNewMessage(0, trigger);
    if (!in)
        return 0;
    const uint64_t now = NowNS();
    PingBatch& b = gPing[pair];
    if (trigger && strcmp(trigger, "go") == 0) {
        delete in;
        b = PingBatch();
        b.n = gC->count;
        b.sent = NowNS();
        api->postOutputMessage("ping", Sized(gC->size));
        return 0;
    }
    if (b.n == 0) {
        delete in;
        return 0;
    }
    if (b.got < MAXSAMPLES)
        gC->samples[pair][b.got] = (now - b.sent) / 1000.0;
    b.stalls += now - b.sent >= 90000000ULL ? 1 : 0;
    if (++b.got < b.n) {
        b.sent = NowNS();
        api->postOutputMessage("ping", in);
    } else {
        delete in;
        b.n = 0;
        BatchDone(pair, b.got, b.stalls);
    }
    return 0;
}

int8_t BenchPairPing(MyrAPI* api) {
    const int pair = PairOf(api);
    api->setAutoDelete(false);
    while (api->shouldContinue()) {
        if (gC->oneShot)
            return PingOneShot(api, pair);
        DataMessage* go = api->waitForNewMessage(100);
        if (!go)
            break;
        delete go;
        if (gC->oneShot) {  // this go starts a one-shot batch
            gPing[pair] = PingBatch();
            gPing[pair].n = gC->count;
            gPing[pair].sent = NowNS();
            api->postOutputMessage("ping", Sized(gC->size));
            return 0;
        }
        uint32_t stalls = 0;
        const uint32_t got = TimedRoundTrips(api, gC->count, gC->size, gC->samples[pair], MAXSAMPLES, stalls);
        BatchDone(pair, got, stalls);
    }
    return 0;
}

int8_t BenchPairPong(MyrAPI* api) { return AnswerPings(api, &gC->oneShot); }

// Each pair's cranks have names of their own: a crank name has one API,
// and the cranks of the pairs run side by side.
std::vector<std::string> CrankNames(const char* crank, int pairs) {
    std::vector<std::string> names;
    for (int p = 0; p < pairs; p++)
        names.push_back(crank + std::to_string(p));
    return names;
}

std::string Setup(int pairs) {
    std::string xml = "<node id=\"1\">";
    for (int i = 0; i < pairs; i++) {
        const std::string n = std::to_string(i), ping = "122." + std::to_string(i + 1),
                          pong = "121." + std::to_string(i + 1);
        xml += "<component name=\"Ping" + n + "\" crank=\"BenchPairPing" + n + "\" space=\"PairsA\">"
               "<trigger name=\"go\" type=\"120.1\"><post name=\"ping\" type=\"" + ping + "\" /></trigger>"
               "<trigger name=\"pong\" type=\"" + pong + "\"><post name=\"ping\" type=\"" + ping +
               "\" /></trigger></component>";
        xml += "<component name=\"Pong" + n + "\" crank=\"BenchPairPong" + n + "\" space=\"PairsB\">"
               "<trigger name=\"ping\" type=\"" + ping + "\"><post name=\"pong\" type=\"" + pong +
               "\" /></trigger></component>";
    }
    return xml + "</node>";
}

// One style's figures over the batches of a run (or of every run of a
// contender).
struct Figures {
    Samples rtt;
    uint64_t trips = 0, cpu = 0, switches = 0, wallNs = 0, stalls = 0;
    void add(const Figures& o) {
        rtt.values.insert(rtt.values.end(), o.rtt.values.begin(), o.rtt.values.end());
        trips += o.trips;
        cpu += o.cpu;
        switches += o.switches;
        wallNs += o.wallNs;
        stalls += o.stalls;
    }
};

struct Contender {
    Figures f[STYLES];
};

struct Options {
    int pairs = 8, rounds = 9;
    uint32_t trips = 300, size = 200;
    std::vector<int> cores = {2, 3, 4, 5};
    unsigned port = 47181;
    std::string node = MYRNODE_PATH, raw, coresText = "2,3,4,5";
    std::vector<std::pair<std::string, std::string>> against;
};

// Runs `rounds` timed rounds (after one warm-up) of both styles in this
// build; false when the node or a batch failed.
bool RunHere(const Options& o, int rounds, Figures (&out)[STYLES]) {
    utils::ClearStaleSharedSegments(static_cast<uint16_t>(o.port));
    gC = static_cast<Control*>(
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (gC == MAP_FAILED)
        return false;
    sem_init(&gC->pairDone, 1, 0);
    char dirName[] = "/tmp/zulta_compare_pairs_XXXXXX";
    if (!mkdtemp(dirName))
        return false;
    const std::string dir = dirName, log = dir + "/node.out";
    const pid_t nodePid = StartNode(o.node, dir, Setup(o.pairs), o.port, o.cores);
    bool ok = nodePid > 0;
    const uint16_t port = static_cast<uint16_t>(o.port);
    const std::vector<int> cores = o.cores;
    std::vector<pid_t> kids;
    kids.push_back(Spawn([&] {
        return SpaceProcess("PairsA", CrankNames("BenchPairPing", o.pairs), BenchPairPing, port, cores,
                            &gC->spacesReady, &gC->quit);
    }));
    kids.push_back(Spawn([&] {
        return SpaceProcess("PairsB", CrankNames("BenchPairPong", o.pairs), BenchPairPong, port, cores,
                            &gC->spacesReady, &gC->quit);
    }));
    MemoryManager mm;
    const uint64_t until = NowNS() + 20000000000ULL;
    while (__atomic_load_n(&gC->spacesReady, __ATOMIC_SEQ_CST) < 2 && NowNS() < until)
        utils::Sleep(20);
    if (__atomic_load_n(&gC->spacesReady, __ATOMIC_SEQ_CST) < 2 || !mm.connect(port, false)) {
        fprintf(stderr, "node or spaces did not come up (node output in %s)\n", log.c_str());
        ok = false;
    }
    const std::vector<pid_t> pids = {nodePid, kids[0], kids[1]};
    for (int round = -1; round < rounds && ok; round++) {
        for (int k = 0; k < STYLES && ok; k++) {
            const int style = (k + round + STYLES) % STYLES;
            gC->oneShot = style == 1;
            gC->size = o.size;
            gC->count = o.trips;
            for (int p = 0; p < o.pairs; p++)
                gC->got[p] = gC->stalls[p] = 0;
            const Usage u0 = UsageOf(pids);
            const uint64_t t0 = NowNS();
            DataMessage go(MyrType{{120, 1}}, 0);
            if (!mm.processMemory->addToMsgQ(0, &go)) {
                ok = false;
                break;
            }
            for (int p = 0; p < o.pairs && ok; p++) {
                timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                ts.tv_sec += 60;
                ok = sem_timedwait(&gC->pairDone, &ts) == 0;
            }
            const uint64_t wall = NowNS() - t0;
            const Usage u1 = UsageOf(pids);
            uint32_t got = 0;
            for (int p = 0; p < o.pairs; p++)
                got += gC->got[p];
            if (!ok || got != o.trips * static_cast<uint32_t>(o.pairs)) {
                fprintf(stderr, "%s: %u of %u round trips (node output in %s)\n", STYLE_NAMES[style], got,
                        o.trips * o.pairs, log.c_str());
                ok = false;
                break;
            }
            if (round < 0)
                continue;
            Figures& f = out[style];
            for (int p = 0; p < o.pairs; p++) {
                f.rtt.values.insert(f.rtt.values.end(), gC->samples[p],
                                    gC->samples[p] + std::min(o.trips, MAXSAMPLES));
                f.stalls += gC->stalls[p];
            }
            f.trips += got;
            f.cpu += u1.cpu - u0.cpu;
            f.switches += u1.switches - u0.switches;
            f.wallNs += wall;
        }
    }
    __atomic_store_n(&gC->quit, 1, __ATOMIC_SEQ_CST);
    for (pid_t p : kids) {
        int st = 0;
        if (p > 0 && (waitpid(p, &st, 0) != p || !WIFEXITED(st) || WEXITSTATUS(st) != 0))
            ok = false;
    }
    if (nodePid > 0) {
        kill(nodePid, SIGTERM);
        waitpid(nodePid, nullptr, 0);
    }
    munmap(gC, sizeof(Control));
    if (ok) {
        const std::string cmd = "rm -rf '" + dir + "'";
        ok = system(cmd.c_str()) == 0;
    }
    utils::ClearStaleSharedSegments(port);
    return ok;
}

// A round's figures as a contender writes them for the run that asked:
// per style one line of totals, then one of samples.
bool WriteRaw(const std::string& path, Figures (&f)[STYLES]) {
    FILE* out = fopen(path.c_str(), "w");
    if (!out)
        return false;
    for (int s = 0; s < STYLES; s++) {
        fprintf(out, "%llu %llu %llu %llu %llu %zu\n", static_cast<unsigned long long>(f[s].trips),
                static_cast<unsigned long long>(f[s].cpu), static_cast<unsigned long long>(f[s].switches),
                static_cast<unsigned long long>(f[s].wallNs), static_cast<unsigned long long>(f[s].stalls),
                f[s].rtt.values.size());
        for (double v : f[s].rtt.values)
            fprintf(out, "%.2f ", v);
        fprintf(out, "\n");
    }
    return fclose(out) == 0;
}

bool ReadRaw(const std::string& path, Figures (&f)[STYLES]) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in)
        return false;
    bool ok = true;
    for (int s = 0; s < STYLES && ok; s++) {
        unsigned long long trips, cpu, sw, wall, stalls;
        size_t n = 0;
        ok = fscanf(in, "%llu %llu %llu %llu %llu %zu", &trips, &cpu, &sw, &wall, &stalls, &n) == 6;
        Figures one;
        one.trips = trips;
        one.cpu = cpu;
        one.switches = sw;
        one.wallNs = wall;
        one.stalls = stalls;
        for (size_t i = 0; i < n && ok; i++) {
            double v;
            ok = fscanf(in, "%lf", &v) == 1;
            one.rtt.values.push_back(v);
        }
        f[s].add(one);
    }
    fclose(in);
    return ok;
}

// Runs another build's program for one round; its figures are added to f.
bool RunOther(const Options& o, const std::string& path, unsigned port, Figures (&f)[STYLES]) {
    char name[] = "/tmp/zulta_compare_pairs_raw_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    close(fd);
    const std::string cmd = "'" + path + "' --rounds 1 --pairs " + std::to_string(o.pairs) + " --trips " +
                            std::to_string(o.trips) + " --size " + std::to_string(o.size) + " --cores " +
                            o.coresText + " --port " + std::to_string(port) + " --raw " + name;
    const bool ok = system(cmd.c_str()) == 0 && ReadRaw(name, f);
    unlink(name);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--pairs") {
            o.pairs = std::max(1, std::min(MAXPAIRS, atoi(v.c_str())));
        } else if (a == "--rounds") {
            o.rounds = std::max(1, atoi(v.c_str()));
        } else if (a == "--trips") {
            o.trips = static_cast<uint32_t>(std::max(1, std::min(static_cast<int>(MAXSAMPLES), atoi(v.c_str()))));
        } else if (a == "--size") {
            o.size = static_cast<uint32_t>(std::max(64, atoi(v.c_str())));
        } else if (a == "--cores") {
            o.coresText = v;
            o.cores.clear();
            for (const std::string& c : utils::TextListSplit(v.c_str(), ",", true, true))
                o.cores.push_back(atoi(c.c_str()));
        } else if (a == "--port") {
            o.port = static_cast<unsigned>(atoi(v.c_str()));
        } else if (a == "--node") {
            o.node = v;
        } else if (a == "--raw") {
            o.raw = v;
        } else if (a == "--against") {
            const size_t eq = v.find('=');
            if (eq != std::string::npos)
                o.against.push_back({v.substr(0, eq), v.substr(eq + 1)});
        }
    }
    if (o.cores.empty()) {
        fprintf(stderr, "--cores names no core\n");
        return 1;
    }
    if (!o.raw.empty()) {
        Figures f[STYLES];
        return RunHere(o, o.rounds, f) && WriteRaw(o.raw, f) ? 0 : 1;
    }

    // The contenders: the named builds first, this one last; round by round
    // each runs one round, the order turning.
    std::vector<std::string> names;
    for (const auto& a : o.against)
        names.push_back(a.first);
    names.push_back("this");
    const size_t C = names.size();
    std::vector<Contender> figs(C);
    for (int round = 0; round < o.rounds; round++) {
        for (size_t k = 0; k < C; k++) {
            const size_t who = (k + static_cast<size_t>(round)) % C;
            // Each run has its own port: a node a run left behind cannot
            // be in the next one's way.
            const unsigned port = o.port + static_cast<unsigned>((round * C + k) % 64);
            bool ok;
            if (who + 1 < C) {
                ok = RunOther(o, o.against[who].second, port, figs[who].f);
            } else {
                Options here = o;
                here.port = port;
                ok = RunHere(here, 1, figs[who].f);
            }
            if (!ok) {
                fprintf(stderr, "round %d of %s failed\n", round, names[who].c_str());
                return 1;
            }
        }
    }
    printf("%d crank pairs in one pair of spaces, %u B round trips, %u per pair and batch; %d rounds, "
           "contenders alternating; node and spaces on cores %s\n\n",
           o.pairs, o.size, o.trips, o.rounds, o.coresText.c_str());
    printf("%-8s %-10s %10s %10s %12s %10s %12s %8s\n", "style", "contender", "rtt med", "rtt p99",
           "cpu us/rtt", "cs/rtt", "rtt/s", "stalls");
    for (int s = 0; s < STYLES; s++) {
        for (size_t c = 0; c < C; c++) {
            Figures& f = figs[c].f[s];
            const double trips = f.trips ? static_cast<double>(f.trips) : 1;
            printf("%-8s %-10s %10.1f %10.1f %12.1f %10.2f %12.0f %8llu\n", STYLE_NAMES[s], names[c].c_str(),
                   f.rtt.at(0.5), f.rtt.at(0.99), f.cpu / 1000.0 / trips, f.switches / trips,
                   f.wallNs ? f.trips * 1e9 / f.wallNs : 0.0, static_cast<unsigned long long>(f.stalls));
        }
    }
    if (C > 1) {
        printf("\nratios to %s (below 1: lower; throughput above 1: higher)\n", names[0].c_str());
        for (int s = 0; s < STYLES; s++) {
            Figures& b = figs[0].f[s];
            for (size_t c = 1; c < C; c++) {
                Figures& f = figs[c].f[s];
                if (!b.trips || !f.trips || !b.cpu || !b.switches || !f.wallNs || !b.wallNs)
                    continue;
                printf("  %-8s %-10s rtt median x%.2f  p99 x%.2f  cpu/rtt x%.2f  cs/rtt x%.2f  rtt/s x%.2f\n",
                       STYLE_NAMES[s], names[c].c_str(), f.rtt.at(0.5) / b.rtt.at(0.5),
                       f.rtt.at(0.99) / b.rtt.at(0.99),
                       (static_cast<double>(f.cpu) / f.trips) / (static_cast<double>(b.cpu) / b.trips),
                       (static_cast<double>(f.switches) / f.trips) / (static_cast<double>(b.switches) / b.trips),
                       (static_cast<double>(f.trips) / f.wallNs) / (static_cast<double>(b.trips) / b.wallNs));
            }
        }
    }
    return 0;
}
