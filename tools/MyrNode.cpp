// MyrNode: a small node for tests and demos.
//
//   MyrNode [port=10000] [setup=node.xml] [readyfile=/tmp/node.ready]
//
// Creates the shared regions of the port, enters the components, their
// parameters and cranks of the setup file into the catalogue, and then
// serves its three queues: routes posted messages to the components whose
// triggers match (counting, per receiver and cause, what it cannot
// deliver), prints log entries that spaces send, frees the slots of
// processes that ended or are gone, and answers component-data pulls and
// subscriptions.  Spaces connect once the setup is entered.  On SIGINT or
// SIGTERM the port is marked stopping (no new space, no new post), the
// queue is routed (for a bounded time), every space gets
// CTRL_SYSTEM_SHUTDOWN, lets its cranks take what was routed to it and
// ends, the node serves meanwhile, counts what no crank got, and the
// regions are removed, all within a bound of about 5 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <zulta/TemporalMemory.h>

#include "node/Node.h"
#include "node/NodeSetup.h"

using namespace tevaku;
using namespace tevaku::node;

namespace {

std::string Arg(int argc, char** argv, const char* key, const char* def) {
    size_t n = std::strlen(key);
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], key, n) == 0 && argv[i][n] == '=')
            return std::string(argv[i] + n + 1);
    return def;
}

}  // namespace

// Whether a node runs on the port, as its record's process says.
bool NodeRunsOn(uint16_t port) {
    return MasterMemory::JudgeNode(port) == NodeLiveness::Runs;
}

// The reason a node could not start, with what to do; for a port where a
// node runs, that node's process id.
std::string StartFailure(uint16_t port, const std::string& why, uint32_t owner) {
    // owner: the process of the node that holds the port, when that refused
    // this one.
    const std::string refused = "another node runs on port " + std::to_string(port);
    if (!owner && why.compare(0, refused.size(), refused) != 0)
        return why.empty() ? std::string("see the lines above on standard output") : why;
    const uint32_t pid = owner;
    std::string text = "another node runs on port " + std::to_string(port);
    if (pid)
        text += " (pid " + std::to_string(pid) + "); stop it first (kill " + std::to_string(pid) + ")";
    else
        text += "; stop it first";
    text += " or choose another port=";
    // A stopped node (Ctrl-Z, a debugger) holds its port, and a SIGTERM
    // waits until it goes on.
    char buf[512] = {0};
    FILE* f = pid ? std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r") : nullptr;
    if (f) {
        size_t got = std::fread(buf, 1, sizeof(buf) - 1, f);
        std::fclose(f);
        const std::string stat(buf, got);
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'T' || stat[close + 2] == 't'))
            text += "; pid " + std::to_string(pid) + " is stopped (Ctrl-Z or a debugger) and ends only once it goes on (kill -CONT " +
                    std::to_string(pid) + ") or at kill -9 " + std::to_string(pid);
    }
    return text;
}

// Removes the ready file; a file that cannot be removed is said on
// standard error, since a script would take it for a running node (false).
bool RemoveReadyFile(const std::string& file) {
    if (unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR || errno == EISDIR)
        return true;
    std::fprintf(stderr, "MyrNode: cannot remove the ready file %s: %s\n", file.c_str(), std::strerror(errno));
    return false;
}

// The folder of the ready file.
std::string ReadyFolder(const std::string& file) {
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : file.substr(0, slash);
}

// Makes a new file in the ready file's folder under a name of its own
// (never through a link, never at the ready file's name), with "READY\n"
// in it when write is set. Its descriptor and name, or -1 with errno.
int MakeReadyTemp(const std::string& file, bool write, std::string& temp) {
    temp = ReadyFolder(file) + "/.myrnode-ready-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    temp = name.data();
    if (fchmod(fd, 0644) != 0 || (write && ::write(fd, "READY\n", 6) != 6)) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        errno = err ? err : EIO;
        return -1;
    }
    return fd;
}

// Whether the ready file can be written: a name in its folder can be made,
// and the file's own name is not a folder. Nothing is made at that name
// and no link is followed, so a refused start shows no ready file even for
// a moment.
bool ReadyFileWritable(const std::string& file) {
    struct stat st;
    if (lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    std::string temp;
    int fd = MakeReadyTemp(file, false, temp);
    if (fd < 0)
        return false;
    close(fd);
    unlink(temp.c_str());
    return true;
}

// Writes the ready file whole under a name of its own and then gives it
// the ready file's name: a reader never sees it part written, and a link
// (or anything else) at that name is replaced, not followed. The file's
// descriptor, held open, or -1 with errno.
int WriteReadyFile(const std::string& file) {
    std::string temp;
    int fd = MakeReadyTemp(file, true, temp);
    if (fd < 0)
        return -1;
    if (rename(temp.c_str(), file.c_str()) != 0) {
        int err = errno;
        close(fd);
        unlink(temp.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// Removes the ready file this node wrote, only while it is still that file:
// `own` is a descriptor of the file as written, held open so that its inode
// cannot be given to another file meanwhile (-1, none known: whatever file
// is there, which is this node's while it holds its port). Closes `own`.
void RemoveOwnReadyFile(const std::string& file, int own) {
    struct stat written, now;
    bool same = own < 0 || (fstat(own, &written) == 0 && lstat(file.c_str(), &now) == 0 &&
                            now.st_dev == written.st_dev && now.st_ino == written.st_ino);
    if (own >= 0)
        close(own);
    if (same)
        RemoveReadyFile(file);
}

const char* const kUsage =
    "usage: MyrNode [port=N] [setup=FILE] [readyfile=FILE]\n"
    "  port=N          the node's port, 1 to 65535 (default 10000)\n"
    "  setup=FILE      components, parameters and triggers to enter (XML, its form in\n"
    "                  docs/node.md of the kit's sources)\n"
    "  readyfile=FILE  written with \"READY\" once spaces may connect, removed when the\n"
    "                  node stops (and at its start)\n"
    "  (an argument given with an empty value is refused)\n"
    "  --help          print this and exit\n"
    "Runs until SIGINT or SIGTERM, then ends every space and removes the port's regions.\n";

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h" || a == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a.rfind("port=", 0) != 0 && a.rfind("setup=", 0) != 0 && a.rfind("readyfile=", 0) != 0) {
            std::fprintf(stderr, "MyrNode: unknown argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
        // An empty value (an unset variable in a script) is no choice.
        if (a.back() == '=') {
            std::fprintf(stderr, "MyrNode: argument '%s' is empty (an unset variable?)\n%s",
                         a.substr(0, a.size() - 1).c_str(), kUsage);
            return 2;
        }
        // Each is given once: which of two would be meant cannot be told.
        const std::string key = a.substr(0, a.find('=') + 1);
        for (int j = 1; j < i; j++) {
            if (std::strncmp(argv[j], key.c_str(), key.size()) == 0) {
                std::fprintf(stderr, "MyrNode: argument '%s' given more than once ('%s' and '%s')\n%s",
                             key.substr(0, key.size() - 1).c_str(), argv[j], argv[i], kUsage);
                return 2;
            }
        }
    }
    std::string readyFile = Arg(argc, argv, "readyfile", "");
    std::string portText = Arg(argc, argv, "port", "10000");
    char* end = nullptr;
    unsigned long portValue = std::strtoul(portText.c_str(), &end, 10);
    bool portValid = !portText.empty() && !*end && portValue != 0 && portValue <= 65535;
    uint16_t port = portValid ? static_cast<uint16_t>(portValue) : 0;
    // A ready file says a node runs: one left by an earlier node goes
    // before anything else, so a start that fails leaves none behind. The
    // file of a node that runs on the port is that node's: this start will
    // be refused and leaves it. A file that cannot be removed (another
    // user's, in a sticky folder) cannot be replaced by this node's either:
    // the start is refused before anything is made.
    if (!readyFile.empty() && !(portValid && NodeRunsOn(port)) && !RemoveReadyFile(readyFile)) {
        std::fprintf(stderr, "MyrNode: cannot write the ready file %s: the file there cannot be replaced\n",
                     readyFile.c_str());
        return 2;
    }
    if (!portValid) {
        std::fprintf(stderr, "MyrNode: port must be a number from 1 to 65535, not '%s'\n",
                     portText.c_str());
        return 2;
    }
    std::string setupFile = Arg(argc, argv, "setup", "");
    NodeSetup setup;
    if (!setupFile.empty()) {
        // Whatever the reader leaves out is named with its line; a file that
        // is not well formed, or lacks what a component needs, is refused.
        std::string text;
        std::string err;
        std::vector<std::string> notes;
        bool ok = ReadSetupFile(setupFile, text, err) && ParseSetup(text, setup, err, &notes);
        for (const auto& n : notes)
            Say("MYRNODE setup %s: %s\n", setupFile.c_str(), n.c_str());
        if (!ok) {
            const std::string& why = err;
            Say("MYRNODE bad setup file %s: %s\n", setupFile.c_str(), why.c_str());
            std::fprintf(stderr, "MyrNode: bad setup file %s: %s\n", setupFile.c_str(),
                         why.c_str());
            return 2;
        }
    }
    if (!readyFile.empty() && !ReadyFileWritable(readyFile)) {
        // Checked before anything is made: a script waiting for the file
        // would wait for ever.
        std::fprintf(stderr, "MyrNode: cannot write the ready file %s: %s\n", readyFile.c_str(),
                     std::strerror(errno));
        return 2;
    }
    InstallStopSignals();

    int rc = 0;
    bool wroteReady = false;
    int readyFD = -1;  // the ready file as written, held open
    {
        Node node(port, std::move(setup));
        if (!node.start()) {
            if (!node.refusal.empty())
                std::fprintf(stderr, "MyrNode: bad setup file %s: %s\n", setupFile.c_str(),
                             node.refusal.c_str());
            Say("MYRNODE cannot start on port %u\n", port);
            std::fprintf(stderr, "MyrNode: cannot start on port %u: %s\n", port,
                         StartFailure(port, node.failure(), node.portOwner()).c_str());
            rc = 2;
        } else if (!readyFile.empty() && (readyFD = WriteReadyFile(readyFile)) < 0) {
            const int err = errno;
            Say("MYRNODE cannot write the ready file %s\n", readyFile.c_str());
            std::fprintf(stderr, "MyrNode: cannot write the ready file %s: %s\n", readyFile.c_str(),
                         std::strerror(err));
            rc = 2;
        } else {
            wroteReady = readyFD >= 0;
            Say("MYRNODE ready port=%u\n", port);
            if (node.run()) {
                Say("MYRNODE stopped, %llu messages taken\n", static_cast<unsigned long long>(node.taken));
            } else {
                Say("MYRNODE port %u was taken over by a newer node while this one was stalled; "
                    "ending without touching the port, %llu messages taken, %llu accepted but not routed "
                    "(lost)\n",
                    port, static_cast<unsigned long long>(node.taken),
                    static_cast<unsigned long long>(node.unrouted()));
                rc = 3;
            }
            node.detachSignals();
        }
        // Gone once the node has stopped, and before it releases its port
        // (as `node` goes): a node started on the port after that writes
        // its own file, which is not this one's to remove. A node taken
        // over leaves the file to the newer node, which wrote its own.
        if (wroteReady && rc != 3)
            RemoveOwnReadyFile(readyFile, readyFD);
        else if (readyFD >= 0)
            close(readyFD);
    }
    return rc;
}
