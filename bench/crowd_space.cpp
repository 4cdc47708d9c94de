// A crowded space: how long a healthy crank waits for its inputs beside many
// sibling cranks of its own space, across real processes.
//
// One node (MyrNode), K receiver processes and one poster. Receiver k hosts
// the space "Crowd<k>" with a healthy crank H<k> and N sibling cranks
// S<k>_<j>; every post (type 130.1, B bytes of payload, R a second, for D
// seconds) is an input of every one of them. The siblings are as --mode says:
//   never  blocks in its first call without taking an input, until the end
//   loop   keeps its thread, waiting 100 ms at a time for its next input
//   block  takes each input, blocks 50 ms on it and returns
//   fast   takes what is queued and returns (the control)
// H takes each input at once and notes its latency (the poster's clock at
// the post to the receiver's at the take; both CLOCK_MONOTONIC).
//
// Printed per trial and space: the posts accepted, H's inputs, H's largest,
// median and 99th percentile latency (ms), the node's drops of H's inputs,
// and the largest number of threads of the receiver's process (the pool,
// plus 4 threads of the kit and the host's own).
//
//   crowd_space [--n 10,30,60,150] [--mode never|loop|block|fast] [--spaces K]
//               [--trials T] [--rate R] [--bytes B] [--seconds D]
//               [--port P] [--node PATH] [--cores LIST]
//
// --cores pins every process of a trial to that set of cores (e.g. 2-7).
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/ProcessMemory.h>
#include <zulta/Utils.h>

#ifndef MYRNODE_PATH
// Default for --node. execv runs it as a path and does not search PATH, so a bare name is looked
// up in the current directory.
#define MYRNODE_PATH "MyrNode"
#endif

using namespace tevaku;

namespace {

// Nanoseconds on the monotonic clock. The poster stamps each post with it and the receivers
// subtract it from their own reading, so the latency is taken across processes.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The processes signal each other through files: a receiver writes .ready once its cranks are
// started, and the driver writes .stop to end it.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Returns an empty string when the file cannot be opened. The callers then parse nothing and print
// zeros.
std::string ReadAll(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// The text goes to a .part file that is then renamed, so anyone polling with Exists sees the final
// path only once its content is complete. If the open fails, nothing is written and nothing is
// reported.
void WriteFile(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    if (FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(part.c_str(), path.c_str());
    }
}

// Reads the count from the "Threads:" line of /proc/self/status; returns 0 if the file cannot be
// read.
long ProcessThreads() {
    long threads = 0;
    char line[256];
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        while (std::fgets(line, sizeof line, f))
            if (!std::strncmp(line, "Threads:", 8))
                threads = std::atol(line + 8);
        std::fclose(f);
    }
    return threads;
}

// ---- the receiver ----

std::atomic<bool> g_end{false};
// g_end is set while this lock is held, so a "never" sibling that checks the predicate and then
// waits on g_ended cannot miss the wakeup.
std::mutex g_endLock;
std::condition_variable g_ended;
std::mutex g_latLock;
// H's latencies in the order they were taken. g_bySeq pairs each one with its post's seq for the
// per-100 series.
std::vector<int64_t> g_lat;  // ns
std::vector<std::pair<int64_t, int64_t>> g_bySeq;  // seq, ns
std::string g_mode;

// Drains what is queued with a zero timeout and returns 0 once the queue is empty. Latency is now
// minus the poster's "t" stamp, and the lock is held only for the two appends.
int8_t Healthy(MyrAPI* api) {
    while (DataMessage* m = api->waitForNewMessage(0)) {
        const int64_t lat = NowNs() - m->getInt("t");
        std::lock_guard<std::mutex> hold(g_latLock);
        g_lat.push_back(lat);
        g_bySeq.emplace_back(m->getInt("seq"), lat);
    }
    return 0;
}

// The mode is read from g_mode, which main sets before the space starts. Any mode string other
// than never, loop and block behaves as fast, which drains the queue and returns.
int8_t Sibling(MyrAPI* api) {
    if (g_mode == "never") {
        std::unique_lock<std::mutex> hold(g_endLock);
        // The predicate is checked before sleeping, so a notify_all that came earlier does not
        // leave this crank blocked.
        g_ended.wait(hold, [] { return g_end.load(); });
        return -1;
    }
    if (g_mode == "loop") {
        // The 100 ms timeout bounds how long after the stop this loop notices g_end.
        while (!g_end)
            api->waitForNewMessage(100);
        return -1;
    }
    if (g_mode == "block") {
        // Stops once the queue is empty or the end is set, and sleeps 50 ms after each input it
        // takes.
        while (api->waitForNewMessage(0) && !g_end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    while (api->waitForNewMessage(0)) {
    }
    return 0;
}

int Receiver(uint16_t port, int k, int n, const std::string& out) {
    utils::LogSystem::SetLogLevelVerbose(0);
    utils::LogSystem::SetLogFileOutput((out + ".log").c_str(), false);
    MyrSpace space(("Crowd" + std::to_string(k)).c_str(), true, 0, false);
    // Retries every 10 ms until the node accepts the space. A .stop file written meanwhile makes
    // it give up with exit code 2.
    while (!space.connect(port)) {
        if (Exists(out + ".stop"))
            return 2;
        utils::Sleep(10);
    }
    // The crank names must match the crank attributes of the setup XML that Drive writes:
    // H<k>Crank and S<k>_<j>Crank.
    if (!space.registerCrankCallback(("H" + std::to_string(k) + "Crank").c_str(), Healthy))
        return 3;
    for (int j = 0; j < n; j++)
        if (!space.registerCrankCallback(("S" + std::to_string(k) + "_" + std::to_string(j) + "Crank").c_str(),
                                         Sibling))
            return 3;
    if (!space.start(4))
        return 4;
    // Written only after start, and the driver spawns the poster only after seeing every .ready,
    // so every crank is registered before the first post.
    WriteFile(out + ".ready", "1");
    long threadsMax = 0;
    // Samples the thread count every 10 ms and keeps the peak until the driver asks it to stop.
    while (!Exists(out + ".stop")) {
        threadsMax = std::max(threadsMax, ProcessThreads());
        utils::Sleep(10);
    }
    {
        std::lock_guard<std::mutex> hold(g_endLock);
        g_end = true;
    }
    g_ended.notify_all();
    std::vector<int64_t> lat;
    std::string series;  // the largest latency of each 100 posts
    {
        std::lock_guard<std::mutex> hold(g_latLock);
        lat = g_lat;
        std::vector<int64_t> worst;
        for (auto& b : g_bySeq) {
            // Buckets by seq / 100; for example seq 250 lands in bucket 2. A bucket with no post
            // stays 0, and the integer division below truncates to whole ms.
            const size_t at = static_cast<size_t>(b.first / 100);
            if (worst.size() <= at)
                worst.resize(at + 1, 0);
            worst[at] = std::max(worst[at], b.second);
        }
        for (int64_t w : worst)
            series += " " + std::to_string(w / 1000000);
    }
    std::sort(lat.begin(), lat.end());
    // Index min(size-1, q*size): with 1000 latencies, q = 0.99 picks index 990 and q = 0.5 picks
    // index 500. The result is converted from ns to ms.
    auto at = [&](double q) {
        return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))] / 1e6;
    };
    char line[256];
    // This format must match the sscanf in Drive, field for field.
    std::snprintf(line, sizeof line, "received=%zu max=%.1f p50=%.1f p99=%.1f threads=%ld\n", lat.size(),
                  lat.empty() ? 0.0 : lat.back() / 1e6, at(0.5), at(0.99), threadsMax);
    WriteFile(out, line + std::string("series") + series + "\n");
    space.shutdown();
    // _exit skips static destructors and atexit handlers. The results are already written to the
    // file by then.
    _exit(0);
}

// ---- the poster ----

int Poster(uint16_t port, int spaces, double rate, int bytes, double seconds, const std::string& out) {
    utils::LogSystem::SetLogLevelVerbose(0);
    utils::LogSystem::SetLogFileOutput((out + ".log").c_str(), false);
    MyrSpace space("CrowdPoster", true, 0, false);
    while (!space.connect(port))
        utils::Sleep(10);
    // Posts only once every receiver's space is there.
    for (int k = 0; k < spaces; k++) {
        uint16_t slot = 0;
        const std::string name = "Crowd" + std::to_string(k);
        // Waits until each Crowd<k> has a process slot, treating slot 0 as not yet there.
        while (!(space.manager->processMemory->getProcessID(name.c_str(), slot) && slot))
            utils::Sleep(5);
    }
    MyrType type;
    type.fromString("130.1");
    const uint32_t me = space.getComponentID("CrowdPoster");
    const std::string payload(static_cast<size_t>(bytes), 'x');
    // Nanoseconds between posts; at 200 posts/s the step is 5,000,000 ns, and 4 s gives 800 posts.
    const int64_t step = static_cast<int64_t>(1e9 / rate);
    const int64_t begun = NowNs();
    const long total = static_cast<long>(rate * seconds);
    long accepted = 0;
    for (long i = 0; i < total; i++) {
        // Due times are counted from the start rather than from the previous post, so lateness
        // does not add up: after a stall the overdue posts go out at once.
        const int64_t due = begun + i * step;
        for (int64_t now = NowNs(); now < due; now = NowNs()) {
            // Sleeps at most 1 ms at a time, so the due time is overshot by little.
            timespec ts{0, static_cast<long>(std::min<int64_t>(due - now, 1000000))};
            nanosleep(&ts, nullptr);
        }
        DataMessage m(type, me);
        m.setInt("seq", i);
        // Stamped just before the post, so the latency covers the node's routing and the wait in
        // H's queue.
        m.setInt("t", NowNs());
        if (bytes)
            m.setString("d", payload.c_str());
        // The total of postMessage's results is what the driver prints as accepted.
        accepted += space.postMessage(&m);
    }
    WriteFile(out, "accepted=" + std::to_string(accepted) + "\n");
    space.shutdown();
    _exit(0);
}

// ---- the driver ----

std::string Opt(int argc, char** argv, const char* name, const char* def) {
    // The first match wins, and a name in the last position has no value and is ignored.
    for (int i = 1; i + 1 < argc; i++)
        if (!std::strcmp(argv[i], name))
            return argv[i + 1];
    return def;
}

// "10,30,60,150" gives {10,30,60,150}; "10," gives {10}. An empty string gives an empty vector, so
// no trial runs.
std::vector<int> Ints(const std::string& list) {
    std::vector<int> v;
    for (size_t at = 0; at < list.size();) {
        v.push_back(std::atoi(list.c_str() + at));
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return v;
}

// Accepts single cores and ranges: "1,4-5" sets 1, 4 and 5, and "2-7" sets 2 to 7. An empty list
// leaves the affinity unchanged.
void Pin(const std::string& cores) {
    if (cores.empty())
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t at = 0; at < cores.size();) {
        int a = std::atoi(cores.c_str() + at), b = a;
        size_t next = cores.find_first_of(",-", at);
        if (next != std::string::npos && cores[next] == '-') {
            b = std::atoi(cores.c_str() + next + 1);
            next = cores.find(',', next);
        }
        for (int c = a; c <= b; c++)
            CPU_SET(c, &set);
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    sched_setaffinity(0, sizeof set, &set);
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& outFile, const std::string& cores) {
    // Flushed before fork so text still buffered in stdout is not written a second time by the
    // child.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        Pin(cores);
        if (!outFile.empty()) {
            // With an output file, the child's stdout and stderr go to it and to its .err twin.
            // Exit code 97 means the redirect failed and 98 means execv failed.
            if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen((outFile + ".err").c_str(), "w", stderr))
                _exit(97);
        }
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(98);
    }
    return pid;
}

// Polls every 5 ms for up to ms. On timeout the process is killed with SIGKILL and reaped. The
// result tells whether it ended on its own.
bool WaitExit(pid_t pid, int ms) {
    for (int i = 0; i < ms / 5; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        utils::Sleep(5);
    }
    // The pid > 0 guard keeps a failed fork's -1 from reaching kill, where it would signal every
    // process the caller may signal.
    if (pid > 0)
        kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

// Gives up early, returning false, when the process exits before the file appears.
bool WaitFile(const std::string& path, pid_t pid, int ms) {
    for (int i = 0; i < ms / 5; i++) {
        if (Exists(path))
            return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        utils::Sleep(5);
    }
    return false;
}

// The node's drop lines for the components named H<k>.
long long NodeDropsOfH(const std::string& text) {
    long long sum = 0;
    // For each occurrence of " 'H", adds the integer after the next ": " on the same line; a line
    // without ": " adds nothing. The sum covers the H of every space.
    for (size_t at = text.find(" 'H"); at != std::string::npos; at = text.find(" 'H", at + 1)) {
        const size_t colon = text.find(": ", at), eol = text.find('\n', at);
        long long n = 0;
        if (colon != std::string::npos && colon < eol && std::sscanf(text.c_str() + colon + 2, "%lld", &n) == 1)
            sum += n;
    }
    return sum;
}

// For each N and trial: write the setup XML, start the node and wait for its ready file, start the
// receivers and wait for theirs, then run the poster. The driver waits for the poster, lets one
// second pass, stops the receivers, terminates the node and prints one row per space.
int Drive(int argc, char** argv) {
    const std::vector<int> ns = Ints(Opt(argc, argv, "--n", "10,30,60,150"));
    const std::string mode = Opt(argc, argv, "--mode", "never");
    const int spaces = std::atoi(Opt(argc, argv, "--spaces", "1").c_str());
    const int trials = std::atoi(Opt(argc, argv, "--trials", "1").c_str());
    const std::string rate = Opt(argc, argv, "--rate", "200");
    const std::string bytes = Opt(argc, argv, "--bytes", "1024");
    const std::string seconds = Opt(argc, argv, "--seconds", "4");
    const int port = std::atoi(Opt(argc, argv, "--port", "47990").c_str());
    const std::string node = Opt(argc, argv, "--node", MYRNODE_PATH);
    const std::string cores = Opt(argc, argv, "--cores", "");
    // readlink does not add a terminator; the buffer starts zeroed and one byte is held back, so
    // the path stays terminated.
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return 1;
    char tmpl[] = "/tmp/crowd_space_XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    std::printf("mode %s, %d space(s), %s posts/s of %s bytes for %s s\n", mode.c_str(), spaces, rate.c_str(),
                bytes.c_str(), seconds.c_str());
    std::printf("%5s %5s %5s %9s %9s %9s %9s %9s %9s %8s\n", "N", "trial", "space", "accepted", "received",
                "max_ms", "p50_ms", "p99_ms", "nodedrop", "threads");
    for (int n : ns)
        for (int trial = 1; trial <= trials; trial++) {
            std::string setup = "<node id=\"1\">";
            for (int k = 0; k < spaces; k++) {
                const std::string ks = std::to_string(k);
                setup += "<component name=\"H" + ks + "\" crank=\"H" + ks + "Crank\" space=\"Crowd" + ks +
                         "\"><trigger name=\"in\" type=\"130.1\"/></component>";
                for (int j = 0; j < n; j++) {
                    const std::string s = "S" + ks + "_" + std::to_string(j);
                    setup += "<component name=\"" + s + "\" crank=\"" + s + "Crank\" space=\"Crowd" + ks +
                             "\"><trigger name=\"in\" type=\"130.1\"/></component>";
                }
            }
            setup += "<component name=\"CrowdPoster\" crank=\"CrowdPosterCrank\" space=\"CrowdPoster\"/></node>";
            // Each N and trial gets its own file prefix in the temporary directory, so trials do
            // not read each other's files.
            const std::string tag = dir + "/n" + std::to_string(n) + "t" + std::to_string(trial);
            WriteFile(tag + ".xml", setup);
            pid_t nodePid = Spawn({node, "port=" + std::to_string(port), "setup=" + tag + ".xml",
                                   "readyfile=" + tag + ".ready"},
                                  tag + ".node", cores);
            if (!WaitFile(tag + ".ready", nodePid, 30000)) {
                std::printf("the node did not start: %s\n", ReadAll(tag + ".node.err").c_str());
                return 1;
            }
            std::vector<pid_t> recv;
            for (int k = 0; k < spaces; k++)
                recv.push_back(Spawn({self, "recv", std::to_string(port), std::to_string(k), std::to_string(n), mode,
                                      tag + ".r" + std::to_string(k)},
                                     "", cores));
            for (int k = 0; k < spaces; k++)
                if (!WaitFile(tag + ".r" + std::to_string(k) + ".ready", recv[k], 30000)) {
                    std::printf("receiver %d did not start\n", k);
                    return 1;
                }
            pid_t poster = Spawn({self, "post", std::to_string(port), std::to_string(spaces), rate, bytes, seconds,
                                  tag + ".p"},
                                 "", cores);
            // The limit is the posting time plus 60 s; for 4 s that is 64000 ms.
            WaitExit(poster, static_cast<int>(std::atof(seconds.c_str()) * 1000) + 60000);
            utils::Sleep(1000);  // what is on its way arrives
            for (int k = 0; k < spaces; k++)
                WriteFile(tag + ".r" + std::to_string(k) + ".stop", "1");
            for (int k = 0; k < spaces; k++)
                WaitExit(recv[k], 30000);
            if (nodePid > 0) {
                kill(nodePid, SIGTERM);
                WaitExit(nodePid, 30000);
            }
            const std::string nodeOut = ReadAll(tag + ".node");
            const std::string accepted = ReadAll(tag + ".p");
            // Any value other than "0" prints each receiver's per-100 series.
            const bool series = Opt(argc, argv, "--series", "0") != std::string("0");
            for (int k = 0; k < spaces; k++) {
                const std::string r = ReadAll(tag + ".r" + std::to_string(k));
                if (series && r.find("series") != std::string::npos)
                    std::printf("      largest ms per 100 posts:%s", r.c_str() + r.find("series") + 6);
                long received = 0, threads = 0;
                double mx = 0, p50 = 0, p99 = 0;
                std::sscanf(r.c_str(), "received=%ld max=%lf p50=%lf p99=%lf threads=%ld", &received, &mx, &p50,
                            &p99, &threads);
                std::printf("%5d %5d %5d %9ld %9ld %9.1f %9.1f %9.1f %9lld %8ld\n", n, trial, k,
                            std::atol(accepted.c_str() + std::strlen("accepted=")), received, mx, p50, p99,
                            NodeDropsOfH(nodeOut), threads);
            }
            std::fflush(stdout);
        }
    // Removes the temporary directory; the result is 1 if the removal fails.
    std::string cmd = "rm -rf '" + dir + "'";
    return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    // A receiver needs 7 arguments (self, recv, port, k, n, mode, out) and the poster needs 8.
    // Anything else, including the driver's own options, runs Drive.
    if (role == "recv" && argc > 6) {
        g_mode = argv[5];
        return Receiver(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]), argv[6]);
    }
    if (role == "post" && argc > 7)
        return Poster(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atof(argv[4]),
                      std::atoi(argv[5]), std::atof(argv[6]), argv[7]);
    return Drive(argc, argv);
}
