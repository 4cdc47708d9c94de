// The child programs of the end-to-end tests: each role is a process of
// its own next to the node and the test child, which the tests start with
// the role as the first argument (or in ZE2E_ROLE), the port in ZE2E_PORT
// and the file it reports through in ZE2E_OUT.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>

using namespace tevaku;

namespace {

// Writes a file another process waits for: whole, under a name of its own
// first and then renamed, so that a reader that sees the name reads all of
// it (never a file made and not yet written). Same arguments as
// utils::WriteAFile.
bool WriteWhole(const char* path, const char* data, uint32_t length, bool binary) {
    const std::string part = std::string(path) + ".part" + std::to_string(getpid());
    if (!utils::WriteAFile(part.c_str(), data, length, binary))
        return false;
    if (std::rename(part.c_str(), path) != 0) {
        unlink(part.c_str());
        return false;
    }
    return true;
}

// "poster": an ad hoc space that posts as fast as it can until its node
// has stopped it, and a little longer; writes "accepted=A late=L" to
// ZE2E_OUT (late: posts accepted although the space had shut down before
// the post began).  ZE2E_OUT.posting appears once 1000 posts went through.
int PosterMain(uint16_t port, const std::string& out) {
    MyrSpace space("Poster", true, 0, true);
    bool connected = false;
    for (int i = 0; i < 500 && !(connected = space.connect(port)); i++)
        utils::Sleep(20);
    if (!connected)
        return 10;
    uint64_t accepted = 0, late = 0, downSince = 0;
    for (int64_t n = 1;; n++) {
        bool down = space.hasShutdown();
        DataMessage m(CTRL_TEST, space.getID());
        m.setInt("n", n);
        bool ok = space.postMessage(&m);
        accepted += ok;
        late += ok && down;
        if (accepted == 1000)
            WriteWhole((out + ".posting").c_str(), "1", 1, false);
        if (down && !downSince)
            downSince = GetTimeNow();
        // Posting goes on for a while after the stop, through the node's
        // whole stop, which ends once this space has ended.
        if (downSince && GetTimeAge(downSince) > 1500000)
            break;
        if (!downSince && n > 50000000)
            return 11;
    }
    std::string text = "accepted=" + std::to_string(accepted) + " late=" + std::to_string(late) + "\n";
    WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    // The space connects again once a new node runs on the port.
    space.reset();
    for (uint64_t start = GetTimeNow(); !space.connect(port);) {
        if (GetTimeAge(start) > 30000000)
            return 12;
        utils::Sleep(20);
    }
    DataMessage m(CTRL_TEST, space.getID());
    return space.postMessage(&m) && space.isConnected() ? 0 : 13;
}

// "stopposter": an ad hoc space that connects, posts as fast as it can,
// and whenever its space has shut down resets it and connects again at
// once, until ZE2E_OUT.stop appears; then writes "accepted=A" to ZE2E_OUT.
// ZE2E_OUT.posting appears once 1000 posts went through.
int StopPosterMain(uint16_t port, const std::string& out) {
    MyrSpace space(("StopPoster" + std::to_string(getpid())).c_str(), true, 0, true);
    uint64_t accepted = 0;
    bool connected = false;
    for (uint64_t n = 1; access((out + ".stop").c_str(), F_OK) != 0; n++) {
        if (!connected || space.hasShutdown()) {
            space.reset();
            connected = space.connect(port);
            if (!connected)
                utils::Sleep(1);
            continue;
        }
        DataMessage m(CTRL_TEST, space.getID());
        m.setInt("n", static_cast<int64_t>(n));
        if (space.postMessage(&m) && ++accepted == 1000)
            WriteWhole((out + ".posting").c_str(), "1", 1, false);
    }
    std::string text = "accepted=" + std::to_string(accepted) + "\n";
    WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    space.reset();
    return 0;
}

// "idler": an ad hoc space "Idler" that connects and then does nothing (its
// pool and main thread run, keeping its heartbeat); "idle": one named "Idle"
// that never starts its pool, so nothing takes its inputs. ZE2E_OUT appears
// once it is connected.
int IdleSpaceMain(uint16_t port, const std::string& out, const char* name, bool start) {
    MyrSpace space(name, true, 0, start);
    for (uint64_t begun = GetTimeNow(); !space.connect(port);) {
        if (GetTimeAge(begun) > 30000000)
            return 40;
        utils::Sleep(20);
    }
    WriteWhole(out.c_str(), "1", 1, false);
    for (;;)
        pause();
}

// "idlenamed": an idle space as "idler" does, named ZE2E_NAME.
// "locker": takes the lock named ZE2E_LOCK of a running node's port and
// stops itself holding it; ZE2E_OUT appears once it holds the lock.
int LockerMain(const std::string& out) {
    const char* name = getenv("ZE2E_LOCK");
    utils::Mutex lock(name ? name : "", false, false);
    if (!lock.mutex || !lock.enter(5000, "locker"))
        return 30;
    WriteWhole(out.c_str(), "1", 1, false);
    raise(SIGSTOP);
    for (;;)
        pause();
}

// "claimer": claims a process slot and exits at once, the slot still in
// status 1 (a process that died right after claiming).  Tries for 20 s
// while the table is full.  "slow": claims "Slow" and stays in status 1
// until killed; ZE2E_OUT appears once it holds its slot.
int ClaimerMain(uint16_t port, bool stay, const std::string& out) {
    MemoryManager mm;
    if (!mm.connect(port, false))
        return 20;
    uint16_t slot = 0;
    const char* name = stay ? "Slow" : "Claimer";
    for (uint64_t start = GetTimeNow(); !mm.processMemory->createNewProcess(name, slot);) {
        if (GetTimeAge(start) > 20000000)
            return 21;
        utils::Sleep(20);
    }
    if (!stay)
        _exit(0);  // no teardown: the slot stays claimed
    WriteWhole(out.c_str(), "1", 1, false);
    for (;;)
        pause();
}

// "typo": a space named "TypoDemmo" (its setup says "TypoDemo") that
// registers the crank of the component "Reader", takes the API of the
// component "Logger" (also of "TypoDemo"), posts one message for "Reader"
// through "Writer", logs into ZE2E_OUT and waits until ZE2E_OUT.stop
// appears.
int TypoSpaceMain(uint16_t port, const std::string& out) {
    utils::LogSystem::SetLogFileOutput(out.c_str(), false);
    MyrSpace space("TypoDemmo", true, 0, false);
    for (uint64_t begun = GetTimeNow(); !space.connect(port);) {
        if (GetTimeAge(begun) > 30000000)
            return 50;
        utils::Sleep(20);
    }
    if (!space.registerCrankCallback("TypoReader", [](MyrAPI*) -> int8_t { return -1; }) ||
        !space.start(2))
        return 51;
    MyrAPI* writer = space.getCrankAPI("TypoWriter");
    if (!writer || !space.getCrankAPI("TypoLogger"))
        return 52;
    MyrType news;
    news.fromString("142.1");
    if (writer->postOutputMessage(news, new DataMessage()) != 1)
        return 53;
    utils::LogSystem::LogSystemPrint(0, 1, 0, "typo: posted");
    for (uint64_t begun = GetTimeNow(); access((out + ".stop").c_str(), F_OK) != 0;) {
        if (GetTimeAge(begun) > 60000000)
            return 54;
        utils::Sleep(10);
    }
    space.shutdown();
    return 0;
}

// "countsink": the space "Sink", whose crank "SinkCrank" takes every input
// it is given, spending ZE2E_SINK_US microseconds on each (a receiver that
// is behind). It connects again whenever isConnected() says false, until
// ZE2E_OUT.stop appears (or its host shuts it down once ZE2E_OUT.shutdown
// appears); then writes "R epoch seq" per message it got to ZE2E_OUT.
// ZE2E_OUT.n holds the number of connections made so far.
std::mutex g_gotLock;
std::vector<std::pair<int64_t, int64_t>> g_got;
long g_sinkUS = 0;

int8_t CountingCrank(MyrAPI* api) {
    while (DataMessage* m = api->waitForNewMessage(0)) {
        {
            std::lock_guard<std::mutex> hold(g_gotLock);
            g_got.emplace_back(m->getInt("epoch"), m->getInt("seq"));
        }
        if (g_sinkUS)
            usleep(static_cast<useconds_t>(g_sinkUS));
    }
    return 0;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The machine's monotonic clock in nanoseconds (one clock for every process).
int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Connects space to port, trying again until it connects or the test asks
// the role to stop (false).
bool ConnectUnlessStopped(MyrSpace& space, uint16_t port, const std::string& out) {
    while (!space.connect(port)) {
        if (Exists(out + ".stop"))
            return false;
        utils::Sleep(5);
    }
    return !Exists(out + ".stop");
}

int CountSinkMain(uint16_t port, const std::string& out) {
    g_sinkUS = getenv("ZE2E_SINK_US") ? std::atol(getenv("ZE2E_SINK_US")) : 0;
    int connections = 0;
    while (!Exists(out + ".stop")) {
        MyrSpace space("Sink", true, 0, true);
        if (!ConnectUnlessStopped(space, port, out))
            break;
        if (!space.registerCrankCallback("SinkCrank", CountingCrank) || !space.start(2))
            return 50;
        std::string n = std::to_string(++connections);
        WriteWhole((out + ".n").c_str(), n.c_str(), static_cast<uint32_t>(n.size()), false);
        while (!Exists(out + ".stop") && space.isConnected()) {
            if (Exists(out + ".shutdown")) {
                // Shut down by its host; ZE2E_OUT.shuttingdown appears once
                // the shutdown has begun.
                std::thread watch([&] {
                    while (!space.hasShutdown())
                        utils::Sleep(1);
                    WriteWhole((out + ".shuttingdown").c_str(), "1", 1, false);
                });
                space.shutdown();
                watch.join();
                goto done;
            }
            utils::Sleep(10);
        }
    }
done:
    std::string text;
    {
        std::lock_guard<std::mutex> hold(g_gotLock);
        for (auto& g : g_got)
            text += "R " + std::to_string(g.first) + " " + std::to_string(g.second) + "\n";
    }
    return WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false) ? 0 : 51;
}

// "countposter": the space "Poster" posts 130.1 messages with its
// connection's number ("epoch") and a sequence number (and ZE2E_BYTES
// bytes of payload), one every ZE2E_US
// microseconds, ZE2E_N of them in all (0: no limit; ZE2E_OUT.posted appears
// once they are accepted), with the policy ZE2E_POLICY (default 0) and, with
// ZE2E_STAMP set, the time of the post (MonotonicNs) as "t"; with ZE2E_PACE
// set, it posts only while the node's queue and the receiver's together hold
// fewer than that many messages (a poster at its receiver's pace, so that a
// machine too slow to keep up with the posts loses none to the node's
// limits). Each connection posts only once the node's
// process table holds the receiver's space "Sink" (a post before that has
// nobody to go to; ZE2E_WAITFOR names another space to wait for, empty:
// none); it connects again when isConnected() says false or its
// space has shut down, until ZE2E_OUT.stop appears, and then writes
// "A epoch accepted" per connection to ZE2E_OUT. ZE2E_OUT.n holds the
// number of connections that have begun to post.
int CountPosterMain(uint16_t port, const std::string& out) {
    const long us = getenv("ZE2E_US") ? std::atol(getenv("ZE2E_US")) : 0;
    const int64_t limit = getenv("ZE2E_N") ? std::atoll(getenv("ZE2E_N")) : 0;
    const char* waitFor = getenv("ZE2E_WAITFOR") ? getenv("ZE2E_WAITFOR") : "Sink";
    const uint8_t policy = static_cast<uint8_t>(getenv("ZE2E_POLICY") ? std::atoi(getenv("ZE2E_POLICY")) : 0);
    const bool stamp = getenv("ZE2E_STAMP") != nullptr;
    const uint32_t pace = getenv("ZE2E_PACE") ? static_cast<uint32_t>(std::atol(getenv("ZE2E_PACE"))) : 0;
    const std::string payload(getenv("ZE2E_BYTES") ? std::atol(getenv("ZE2E_BYTES")) : 0, 'x');
    MyrType type;
    type.fromString("130.1");
    std::map<int64_t, int64_t> accepted;
    int64_t epoch = 0, total = 0;
    while (!Exists(out + ".stop")) {
        MyrSpace space("Poster", true, 0, true);
        if (!ConnectUnlessStopped(space, port, out))
            break;
        uint16_t sink = 0;
        while (!Exists(out + ".stop") && space.manager && *waitFor &&
               !(space.manager->processMemory->getProcessID(waitFor, sink) && sink) && space.isConnected())
            utils::Sleep(1);
        if (!space.manager || (*waitFor && !sink))
            continue;
        const uint32_t me = space.getComponentID("Poster");
        std::string n = std::to_string(++epoch);
        WriteWhole((out + ".n").c_str(), n.c_str(), static_cast<uint32_t>(n.size()), false);
        accepted[epoch] = 0;
        uint64_t lastLook = GetTimeNow();
        for (int64_t seq = 0; !Exists(out + ".stop");) {
            if (GetTimeAge(lastLook) > 20000) {
                lastLook = GetTimeNow();
                if (space.hasShutdown() || !space.isConnected())
                    break;
            }
            if (limit && total >= limit) {
                if (!Exists(out + ".posted"))
                    WriteWhole((out + ".posted").c_str(), "1", 1, false);
                utils::Sleep(5);
                continue;
            }
            if (pace && sink) {
                ProcessMemory* pm = space.manager ? space.manager->processMemory : nullptr;
                if (pm && pm->getMsgQCount(0) + pm->getMsgQCount(sink) >= pace) {
                    utils::Sleep(1);
                    continue;
                }
            }
            DataMessage m(type, me);
            m.setInt("epoch", epoch);
            m.setInt("seq", seq);
            if (!payload.empty())
                m.setString("d", payload.c_str());
            if (policy)
                m.setPolicy(policy);
            if (stamp)
                m.setInt("t", MonotonicNs());
            if (space.postMessage(&m)) {
                accepted[epoch]++;
                total++;
                seq++;
            }
            if (us)
                usleep(static_cast<useconds_t>(us));
        }
    }
    std::string text;
    for (auto& a : accepted)
        text += "A " + std::to_string(a.first) + " " + std::to_string(a.second) + "\n";
    return WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false) ? 0 : 52;
}

// "ender": the space "Ender" connects, starts, says so in ZE2E_OUT, shuts
// itself down once ZE2E_OUT.end appears (its slot then shows it ended) and
// says so in ZE2E_OUT.ended; its process lives on until killed.
int EnderMain(uint16_t port, const std::string& out) {
    MyrSpace space("Ender", true, 0, true);
    for (uint64_t begun = GetTimeNow(); !space.connect(port);) {
        if (GetTimeAge(begun) > 30000000)
            return 60;
        utils::Sleep(20);
    }
    if (!space.registerCrankCallback("SinkCrank", CountingCrank) || !space.start(2))
        return 61;
    WriteWhole(out.c_str(), "1", 1, false);
    while (!Exists(out + ".end"))
        utils::Sleep(5);
    space.shutdown();
    WriteWhole((out + ".ended").c_str(), "1", 1, false);
    for (;;)
        pause();
}

// "holdsink": the space "Sink" whose crank "SinkCrank" takes each input it
// is given, spending ZE2E_SINK_US microseconds on it; on the first it holds
// for ZE2E_HOLD_MS milliseconds, sleeping (ZE2E_HOLD=sleep) or computing
// (ZE2E_HOLD=spin); ZE2E_OUT.held appears as it begins. Its log goes to ZE2E_OUT.log; ZE2E_OUT.n appears once
// it runs. ZE2E_END says how its space ends: "reset" or "shutdown" (its
// host calls it once ZE2E_OUT.end appears), or "node" (the node's stop
// begins the shutdown; its host then calls shutdown() too). ZE2E_OUT.took
// then holds "ms n": how long that call took and how many inputs the crank
// had taken when it returned; ZE2E_OUT.got the number taken so far (written
// at every hundredth); ZE2E_OUT the "R 1 seq" lines of every input
// taken up to the process's end, written once the space is gone. The
// process ends with exit(), as a program that returns from main does; with
// ZE2E_HOLD_WAIT only once the crank, after its hold, has written to
// ZE2E_OUT.afterhold what a wait for input and a post then gave
// ("ms taken 0|1 result").
std::atomic<int> g_holdMS{0};
std::atomic<bool> g_holdSpin{false};
// (No std::string: a crank left behind may still use it after the
// program's static objects have gone at its exit.)
char g_holdOut[1024];

int8_t HoldingCrank(MyrAPI* api) {
    while (DataMessage* m = api->waitForNewMessage(0)) {
        bool first = false;
        {
            std::lock_guard<std::mutex> hold(g_gotLock);
            first = g_got.empty();
            g_got.emplace_back(m->getInt("epoch"), m->getInt("seq"));
        }
        if (first && g_holdMS > 0) {
            WriteWhole((std::string(g_holdOut) + ".held").c_str(), "1", 1, false);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_holdMS.load());
            if (g_holdSpin) {
                volatile uint64_t sum = 0;
                while (std::chrono::steady_clock::now() < until)
                    for (int i = 0; i < 10000; i++)
                        sum = sum + static_cast<uint64_t>(i);
            } else {
                std::this_thread::sleep_until(until);
            }
            // What the crank's calls give once its space has ended.
            auto began = std::chrono::steady_clock::now();
            DataMessage* more = api->waitForNewMessage(5000);
            long waitedMS = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                    .count());
            MyrType type;
            type.fromString("130.1");
            int32_t posted = api->postOutputMessage(type, new DataMessage(type, 0));
            std::string text = std::to_string(waitedMS) + " " + (more ? "1" : "0") + " " + std::to_string(posted);
            WriteWhole((std::string(g_holdOut) + ".afterhold").c_str(), text.c_str(), static_cast<uint32_t>(text.size()),
                              false);
        }
        if (g_sinkUS)
            usleep(static_cast<useconds_t>(g_sinkUS));
        size_t got = 0;
        {
            std::lock_guard<std::mutex> hold(g_gotLock);
            got = g_got.size();
        }
        if (got % 100 == 0) {
            const std::string n = std::to_string(got);
            utils::WriteAFile((std::string(g_holdOut) + ".got").c_str(), n.c_str(), static_cast<uint32_t>(n.size()),
                              false);
        }
    }
    return 0;
}

size_t GotCount() {
    std::lock_guard<std::mutex> hold(g_gotLock);
    return g_got.size();
}

int HoldSinkMain(uint16_t port, const std::string& out) {
    g_sinkUS = getenv("ZE2E_SINK_US") ? std::atol(getenv("ZE2E_SINK_US")) : 0;
    g_holdMS = getenv("ZE2E_HOLD_MS") ? std::atoi(getenv("ZE2E_HOLD_MS")) : 0;
    g_holdSpin = getenv("ZE2E_HOLD") && std::string(getenv("ZE2E_HOLD")) == "spin";
    const std::string end = getenv("ZE2E_END") ? getenv("ZE2E_END") : "node";
    std::snprintf(g_holdOut, sizeof(g_holdOut), "%s", out.c_str());
    utils::LogSystem::SetLogFileOutput((out + ".log").c_str(), false);
    {
        MyrSpace space("Sink", true, 0, true);
        for (uint64_t begun = GetTimeNow(); !space.connect(port);) {
            if (GetTimeAge(begun) > 30000000)
                std::exit(70);
            utils::Sleep(5);
        }
        if (!space.registerCrankCallback("SinkCrank", HoldingCrank) || !space.start(2))
            std::exit(71);
        WriteWhole((out + ".n").c_str(), "1", 1, false);
        if (end == "node") {
            while (!space.hasShutdown())
                utils::Sleep(1);
        } else {
            while (!Exists(out + ".end"))
                utils::Sleep(2);
        }
        auto began = std::chrono::steady_clock::now();
        if (end == "reset")
            space.reset();
        else
            space.shutdown();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                        .count();
        std::string text = std::to_string(took) + " " + std::to_string(GotCount());
        WriteWhole((out + ".took").c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    }
    std::string text;
    {
        std::lock_guard<std::mutex> hold(g_gotLock);
        for (auto& g : g_got)
            text += "R " + std::to_string(g.first) + " " + std::to_string(g.second) + "\n";
    }
    bool written = WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    // With ZE2E_HOLD_WAIT the process waits for the crank to return first.
    for (uint64_t begun = GetTimeNow(); getenv("ZE2E_HOLD_WAIT") && !Exists(out + ".afterhold");) {
        if (GetTimeAge(begun) > 60000000)
            std::exit(73);
        utils::Sleep(5);
    }
    std::exit(written ? 0 : 72);
}

// "pairsink": the space "Sink" of two components triggered by the same
// posts: B, whose crank "BCrank" takes every input (ZE2E_SINK_US
// microseconds each), and A, whose crank "ACrank" is as ZE2E_A says:
//   hold     takes its inputs, but holds on its first until ZE2E_OUT.release
//            appears, or with ZE2E_RELEASE_AT until B has taken that many
//            inputs (a crank stuck for a while);
//   never    returns at once without taking any (a crank that never takes
//            an input);
//   none     is not registered by the program;
//   shutter  on its first input waits until ZE2E_OUT.shutnow appears, shuts
//            its own space down, writes ZE2E_OUT.shut, logs ZE2E_LINES
//            lines through its API ("after the shutdown N") and writes
//            ZE2E_OUT.logged (its host resets the space only then).
// ZE2E_OUT.n appears once the space runs. Once the space has shut down (by
// its node's stop, or by A) its host calls shutdown() too; then ZE2E_OUT
// holds B's "R epoch seq" lines, ZE2E_OUT.a the number of inputs A took,
// ZE2E_OUT.log the process's log.
std::atomic<long> g_gotA{0};
MyrSpace* g_pairSpace = nullptr;

int8_t PairACrank(MyrAPI* api) {
    const std::string mode = getenv("ZE2E_A") ? getenv("ZE2E_A") : "";
    if (mode == "never")
        return -1;
    while (api->waitForNewMessage(0)) {
        if (g_gotA++ != 0)
            continue;
        const std::string out = getenv("ZE2E_OUT");
        const std::string wait = out + (mode == "shutter" ? ".shutnow" : ".release");
        const size_t releaseAt = getenv("ZE2E_RELEASE_AT") ? std::atol(getenv("ZE2E_RELEASE_AT")) : 0;
        auto released = [&] {
            if (!releaseAt)
                return Exists(wait);
            std::lock_guard<std::mutex> hold(g_gotLock);
            return g_got.size() >= releaseAt;
        };
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             !released() && std::chrono::steady_clock::now() < until;)
            utils::Sleep(2);
        if (mode == "shutter") {
            g_pairSpace->shutdown();
            utils::WriteAFile((out + ".shut").c_str(), "1", 1, false);
            const int lines = getenv("ZE2E_LINES") ? std::atoi(getenv("ZE2E_LINES")) : 0;
            for (int i = 0; i < lines; i++)
                api->logPrint(0, "after the shutdown %d", i);
            utils::WriteAFile((out + ".logged").c_str(), "1", 1, false);
            return -1;
        }
    }
    return 0;
}

int PairSinkMain(uint16_t port, const std::string& out) {
    g_sinkUS = getenv("ZE2E_SINK_US") ? std::atol(getenv("ZE2E_SINK_US")) : 0;
    const std::string mode = getenv("ZE2E_A") ? getenv("ZE2E_A") : "";
    utils::LogSystem::SetLogFileOutput((out + ".log").c_str(), false);
    {
        MyrSpace space("Sink", true, 0, true);
        g_pairSpace = &space;
        for (uint64_t begun = GetTimeNow(); !space.connect(port);) {
            if (GetTimeAge(begun) > 30000000)
                std::exit(80);
            utils::Sleep(5);
        }
        if (!space.registerCrankCallback("BCrank", CountingCrank) ||
            (mode != "none" && !space.registerCrankCallback("ACrank", PairACrank)) || !space.start(2))
            std::exit(81);
        utils::WriteAFile((out + ".n").c_str(), "1", 1, false);
        while (!space.hasShutdown())
            utils::Sleep(1);
        space.shutdown();
        // (A crank that shut the space down logs on until it is done.)
        for (uint64_t begun = GetTimeNow(); mode == "shutter" && !Exists(out + ".logged");) {
            if (GetTimeAge(begun) > 60000000)
                std::exit(83);
            utils::Sleep(2);
        }
        space.reset();
    }
    std::string text;
    {
        std::lock_guard<std::mutex> hold(g_gotLock);
        for (auto& g : g_got)
            text += "R " + std::to_string(g.first) + " " + std::to_string(g.second) + "\n";
    }
    const std::string a = std::to_string(g_gotA.load());
    bool written = utils::WriteAFile((out + ".a").c_str(), a.c_str(), static_cast<uint32_t>(a.size()), false) &&
                   utils::WriteAFile(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    std::exit(written ? 0 : 82);
}

// "crowdsink": the space ZE2E_NAME hosts a healthy crank ZE2E_H and
// ZE2E_SIBLINGS sibling cranks named ZE2E_PREFIX<j>Crank (j from 0), all
// triggered by the same posts. H takes each input at once and notes how
// long after its post ("t", MonotonicNs) it took it. The siblings are as
// ZE2E_MODE says: "block" blocks in its first call without taking an input
// until the role ends, "loop" keeps its thread waiting 100 ms at a time for
// its inputs, "return" blocks 50 ms on each input it takes and returns,
// "fast" takes what is queued and returns. ZE2E_OUT.n appears
// once the space runs, ZE2E_OUT.got holds the number of H's inputs so far;
// once ZE2E_OUT.stop appears ZE2E_OUT gets
// "received=R max_us=M threads=T" (H's inputs, its largest latency, the
// process's most threads) and the space shuts down.
std::atomic<bool> g_crowdEnd{false};
std::mutex g_crowdLock;
std::condition_variable g_crowdEnded;
std::atomic<long> g_hReceived{0};
std::atomic<int64_t> g_hWorstNs{0};
std::string g_crowdMode;

std::atomic<int64_t> g_firstPostNs{0};
std::atomic<int64_t> g_siblingInNs{0};
std::atomic<long> g_worstAt{0};

int8_t CrowdHealthy(MyrAPI* api) {
    while (DataMessage* m = api->waitForNewMessage(0)) {
        const int64_t t = m->getInt("t");
        int64_t zero = 0;
        g_firstPostNs.compare_exchange_strong(zero, t);
        const int64_t late = MonotonicNs() - t;
        for (int64_t worst = g_hWorstNs.load(); late > worst && !g_hWorstNs.compare_exchange_weak(worst, late);) {
        }
        if (late == g_hWorstNs.load())
            g_worstAt = g_hReceived.load();
        g_hReceived++;
    }
    return 0;
}

int8_t CrowdSibling(MyrAPI* api) {
    const int64_t in = MonotonicNs();
    for (int64_t last = g_siblingInNs.load(); in > last && !g_siblingInNs.compare_exchange_weak(last, in);) {
    }
    if (g_crowdMode == "block") {
        std::unique_lock<std::mutex> hold(g_crowdLock);
        g_crowdEnded.wait(hold, [] { return g_crowdEnd.load(); });
        return -1;
    }
    if (g_crowdMode == "loop") {
        while (!g_crowdEnd)
            api->waitForNewMessage(100);
        return -1;
    }
    if (g_crowdMode == "return") {
        // The crank's own work: a call that blocks (50 ms, less at the end).
        while (api->waitForNewMessage(0)) {
            std::unique_lock<std::mutex> hold(g_crowdLock);
            g_crowdEnded.wait_for(hold, std::chrono::milliseconds(50), [] { return g_crowdEnd.load(); });
        }
        return 0;
    }
    while (api->waitForNewMessage(0)) {
    }
    return 0;
}

// The control for how long this process needs, at this moment, to bring up
// threads: from the first post on, a chain of `count` threads, each started
// by the one before once that one runs, each then waiting like a blocked
// sibling until the role ends. Its length goes out as chain_us.
struct ThreadChain {
    explicit ThreadChain(int count) : links(static_cast<size_t>(count)) {
        if (count > 0)
            first = std::thread([this] {
                while (g_firstPostNs.load() == 0 && !g_crowdEnd)
                    utils::Sleep(1);
                began = MonotonicNs();
                link(links.size());
            });
    }
    ~ThreadChain() { finish(); }
    // Once the role ends (g_crowdEnd), the rest of the chain is started
    // without waiting and every link joined, so that its length is known
    // however slowly this machine brought it up.
    void finish() {
        if (!first.joinable())
            return;
        first.join();
        for (size_t i = 0; i < started.load(); i++)
            links[links.size() - 1 - i].join();
    }
    void link(size_t left) {
        if (left == 0) {
            ended = MonotonicNs();
            return;
        }
        links[left - 1] = std::thread([this, left] { link(left - 1); });
        started++;
        std::unique_lock<std::mutex> hold(g_crowdLock);
        g_crowdEnded.wait(hold, [] { return g_crowdEnd.load(); });
    }
    int64_t lengthUs() const { return ended.load() ? (ended.load() - began.load()) / 1000 : -1; }

    std::vector<std::thread> links;
    std::thread first;
    std::atomic<size_t> started{0};
    std::atomic<int64_t> began{0}, ended{0};
};

long ProcessThreads() {
    long threads = 0;
    char line[256];
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Threads: %ld", &threads) == 1)
                break;
        std::fclose(f);
    }
    return threads;
}

int CrowdSinkMain(uint16_t port, const std::string& out) {
    const std::string name = getenv("ZE2E_NAME") ? getenv("ZE2E_NAME") : "Crowd";
    const std::string healthy = getenv("ZE2E_H") ? getenv("ZE2E_H") : "HCrank";
    const std::string prefix = getenv("ZE2E_PREFIX") ? getenv("ZE2E_PREFIX") : "S";
    const int siblings = getenv("ZE2E_SIBLINGS") ? std::atoi(getenv("ZE2E_SIBLINGS")) : 0;
    g_crowdMode = getenv("ZE2E_MODE") ? getenv("ZE2E_MODE") : "block";
    utils::LogSystem::SetLogFileOutput((out + ".log").c_str(), false);
    MyrSpace space(name.c_str(), true, 0, true);
    if (!ConnectUnlessStopped(space, port, out))
        return 90;
    if (!space.registerCrankCallback(healthy.c_str(), CrowdHealthy))
        return 91;
    for (int j = 0; j < siblings; j++)
        if (!space.registerCrankCallback((prefix + std::to_string(j) + "Crank").c_str(), CrowdSibling))
            return 91;
    if (!space.start(4))
        return 92;
    ThreadChain chain(getenv("ZE2E_CHAIN") ? std::atoi(getenv("ZE2E_CHAIN")) : 0);
    WriteWhole((out + ".n").c_str(), "1", 1, false);
    long threads = 0, noted = -1;
    while (!Exists(out + ".stop")) {
        threads = std::max(threads, ProcessThreads());
        const long got = g_hReceived.load();
        if (got != noted) {
            const std::string n = std::to_string(noted = got);
            WriteWhole((out + ".got").c_str(), n.c_str(), static_cast<uint32_t>(n.size()), false);
        }
        utils::Sleep(5);
    }
    {
        std::lock_guard<std::mutex> hold(g_crowdLock);
        g_crowdEnd = true;
    }
    g_crowdEnded.notify_all();
    chain.finish();
    const std::string text = "received=" + std::to_string(g_hReceived.load()) +
                             " max_us=" + std::to_string(g_hWorstNs.load() / 1000) +
                             " threads=" + std::to_string(threads) +
                             " siblings_us=" + std::to_string((g_siblingInNs.load() - g_firstPostNs.load()) / 1000) +
                             " worst_at=" + std::to_string(g_worstAt.load()) +
                             " chain_us=" + std::to_string(chain.lengthUs()) + "\n";
    const bool written = WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    space.shutdown();
    return written ? 0 : 93;
}

// "forwarder": the space "Forward" runs the crank "Forwarder", which posts
// each message its wait hands it, as it is, by its trigger's post "out",
// then reads it again. After three it writes "posted=R1,R2,R3 read=N" to
// ZE2E_OUT (the posts' results; N the messages still readable after their
// post), then runs on, taking no more, until ZE2E_OUT.stop appears.
// ZE2E_OUT.n appears once its crank is registered.
std::atomic<int> g_forwarded{0};
std::atomic<int> g_readAfterPost{0};
std::string g_forwardResults;
std::mutex g_forwardLock;

int8_t ForwarderCrank(MyrAPI* api) {
    while (g_forwarded < 3) {
        DataMessage* msg = api->waitForNewMessage(0);
        if (!msg)
            break;
        const int64_t n = msg->getInt("n");
        const int32_t posted = api->postOutputMessage("out", msg);
        g_readAfterPost += msg->getInt("n") == n ? 1 : 0;
        std::lock_guard<std::mutex> hold(g_forwardLock);
        g_forwardResults += (g_forwardResults.empty() ? "" : ",") + std::to_string(posted);
        g_forwarded++;
    }
    return 0;
}

int ForwarderMain(uint16_t port, const std::string& out) {
    MyrSpace space("Forward", true, 0, true);
    if (!ConnectUnlessStopped(space, port, out))
        return 60;
    if (!space.registerCrankCallback("Forwarder", ForwarderCrank) || !space.start(2))
        return 61;
    WriteWhole((out + ".n").c_str(), "1", 1, false);
    bool written = false;
    while (!Exists(out + ".stop")) {
        if (!written && g_forwarded == 3) {
            std::string text;
            {
                std::lock_guard<std::mutex> hold(g_forwardLock);
                text = "posted=" + g_forwardResults + " read=" + std::to_string(g_readAfterPost.load()) + "\n";
            }
            written = WriteWhole(out.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
        }
        utils::Sleep(5);
    }
    space.shutdown();
    return written ? 0 : 62;
}

// "answerer": the space "AnswerHost" answers the requests for the component
// named by ZE2E_NAME on its crank NAMEComponentCrank, each ZE2E_DELAY ms after
// it took it, with the request's "seq" echoed. ZE2E_OUT.n appears once it
// runs, ZE2E_OUT.taken once it took its first request; ZE2E_OUT holds
// "ok=N refused=M", the results of its replies so far. It runs until
// ZE2E_OUT.stop appears (or it is killed).
std::atomic<int> g_repliesOK{0};
std::atomic<int> g_repliesRefused{0};
std::atomic<uint32_t> g_answerDelayMS{0};
std::string g_answerOut;

int8_t DelayedAnswerCrank(MyrAPI* api) {
    while (DataMessage* request = api->waitForNewMessage(0)) {
        if (!Exists(g_answerOut + ".taken"))
            WriteWhole((g_answerOut + ".taken").c_str(), "1", 1, false);
        utils::Sleep(g_answerDelayMS.load());
        DataMessage* reply = new DataMessage();
        reply->setInt("seq", request->getInt("seq"));
        const bool ok = api->queryReply(static_cast<uint32_t>(request->getReference()), QUERY_SUCCESS, reply);
        (ok ? g_repliesOK : g_repliesRefused)++;
        const std::string text = "ok=" + std::to_string(g_repliesOK.load()) +
                                 " refused=" + std::to_string(g_repliesRefused.load()) + "\n";
        WriteWhole(g_answerOut.c_str(), text.c_str(), static_cast<uint32_t>(text.size()), false);
    }
    return 0;
}

int AnswererMain(uint16_t port, const std::string& out) {
    const char* name = getenv("ZE2E_NAME") ? getenv("ZE2E_NAME") : "Answer";
    g_answerDelayMS = static_cast<uint32_t>(std::atol(getenv("ZE2E_DELAY") ? getenv("ZE2E_DELAY") : "0"));
    g_answerOut = out;
    MyrSpace space("AnswerHost", true, 0, false);
    if (!ConnectUnlessStopped(space, port, out))
        return 60;
    if (!space.registerCrankCallback((std::string(name) + "ComponentCrank").c_str(), DelayedAnswerCrank) ||
        !space.start(2))
        return 61;
    WriteWhole((out + ".n").c_str(), "1", 1, false);
    while (!Exists(out + ".stop"))
        utils::Sleep(5);
    space.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* role = argc > 1 ? argv[1] : getenv("ZE2E_ROLE");
    if (!role)
        return 97;
    uint16_t port = static_cast<uint16_t>(std::atoi(getenv("ZE2E_PORT") ? getenv("ZE2E_PORT") : "0"));
    std::string out = getenv("ZE2E_OUT") ? getenv("ZE2E_OUT") : "";
    int rc = 99;
    try {
        std::string r = role;
        if (r == "poster")
            rc = PosterMain(port, out);
        else if (r == "claimer" || r == "slow")
            rc = ClaimerMain(port, r == "slow", out);
        else if (r == "idle")
            rc = IdleSpaceMain(port, out, "Idle", false);
        else if (r == "stopposter")
            rc = StopPosterMain(port, out);
        else if (r == "idler")
            rc = IdleSpaceMain(port, out, "Idler", true);
        else if (r == "locker")
            rc = LockerMain(out);
        else if (r == "typo")
            rc = TypoSpaceMain(port, out);
        else if (r == "countsink")
            rc = CountSinkMain(port, out);
        else if (r == "holdsink")
            rc = HoldSinkMain(port, out);
        else if (r == "pairsink")
            rc = PairSinkMain(port, out);
        else if (r == "crowdsink")
            rc = CrowdSinkMain(port, out);
        else if (r == "countposter")
            rc = CountPosterMain(port, out);
        else if (r == "ender")
            rc = EnderMain(port, out);
        else if (r == "forwarder")
            rc = ForwarderMain(port, out);
        else if (r == "answerer")
            rc = AnswererMain(port, out);
        else if (r == "idlenamed")
            rc = IdleSpaceMain(port, out, getenv("ZE2E_NAME") ? getenv("ZE2E_NAME") : "Idle", true);
    } catch (...) {
    }
    _exit(rc);
}
