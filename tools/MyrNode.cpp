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

#include "MyrNodeCore.h"
#include "node/NodeCatalog.h"

using namespace tevaku;
using namespace tevaku::node;

namespace {

volatile std::sig_atomic_t gStop = 0;
// The running node's memory manager: a signal cuts its lock waits short,
// so a stop begins at once even while another process holds a lock.
std::atomic<MemoryManager*> gManager{nullptr};

// The handler only stores into atomics, which must not take a lock.
static_assert(std::atomic<MemoryManager*>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

void OnSignal(int) {
    gStop = 1;
    if (MemoryManager* m = gManager.load())
        m->interruptLockWaits();
}

// A stop's bound from its start (the signal, give or take a lock wait's
// slice): routing what is queued gets the first STOPROUTEMS of it, the
// spaces (which take what was routed to them for up to 2 s once told) all
// of it but the last part, which is the clean-up's; the unmapping after the
// bound adds a little.
const uint32_t STOPBOUNDMS = 4800;
const uint32_t STOPROUTEMS = 800;
const uint32_t STOPCLEANUPMS = 800;

std::string Arg(int argc, char** argv, const char* key, const char* def) {
    size_t n = std::strlen(key);
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], key, n) == 0 && argv[i][n] == '=')
            return std::string(argv[i] + n + 1);
    return def;
}

__attribute__((format(printf, 1, 2))) void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

// Messages the node accepted but could not deliver, counted per destination
// and cause. A receiver that is away or does not keep up can cost thousands
// of messages a second: each cause is reported at most once a second, with
// the count per destination since its last report and in all.
class DropReport {
public:
    enum Cause { NO_PROCESS, QUEUE_FULL, PROCESS_GONE, NOT_ROUTED, NOT_TAKEN, CAUSES };

    explicit DropReport(const NodeSetup& setup) : setup(setup) {}

    void add(Cause cause, uint32_t compID, uint16_t proc, uint64_t n = 1) {
        if (!n)
            return;
        Count& c = counts[std::make_tuple(static_cast<int>(cause), compID, proc)];
        c.recent += n;
        c.all += n;
        pending[cause] = true;
        report(false);
    }

    // Reports every cause whose last report is a second old (all of them
    // when final).
    void report(bool final) {
        uint64_t now = GetTimeNow();
        for (int cause = 0; cause < CAUSES; cause++) {
            if (!pending[cause] || (!final && last[cause] && now - last[cause] < 1000000))
                continue;
            std::string dests;
            uint64_t recent = 0;
            for (auto& e : counts) {
                if (std::get<0>(e.first) != cause || !e.second.recent)
                    continue;
                char buf[160];
                if (std::get<2>(e.first))
                    std::snprintf(buf, sizeof(buf), " in process %u: %llu (%llu in all)",
                                  static_cast<unsigned>(std::get<2>(e.first)),
                                  static_cast<unsigned long long>(e.second.recent),
                                  static_cast<unsigned long long>(e.second.all));
                else
                    std::snprintf(buf, sizeof(buf), ": %llu (%llu in all)",
                                  static_cast<unsigned long long>(e.second.recent),
                                  static_cast<unsigned long long>(e.second.all));
                dests += (dests.empty() ? "" : ", ") + describe(std::get<1>(e.first)) + buf;
                recent += e.second.recent;
                e.second.recent = 0;
            }
            std::printf("MYRNODE dropped %llu message(s), %s: %s\n",
                        static_cast<unsigned long long>(recent), kCause[cause], dests.c_str());
            std::fflush(stdout);
            pending[cause] = false;
            last[cause] = now;
        }
    }

private:
    // A destination by its id, its name and the space the setup gives it
    // to: a space connected under another name is seen at once.
    std::string describe(uint32_t compID) const {
        std::string text = "component " + std::to_string(compID);
        for (const auto& c : setup.components) {
            if (c.id != compID)
                continue;
            text += " '" + c.name + "'";
            text += c.space.empty() ? std::string(" of no space") : " of space '" + c.space + "'";
            break;
        }
        return text;
    }

    const NodeSetup& setup;
    static constexpr const char* kCause[CAUSES] = {
        "no process hosts the component (no space of the name its setup gives it is connected)",
        "the receiver's message queue is full and the port's process region cannot grow "
        "further (the receiver does not keep up)",
        "the receiving process has ended",
        "the node's stop ran out of time before routing it",
        "its receiver had not taken it when the node's stop ran out of time",
    };
    struct Count {
        uint64_t recent = 0, all = 0;
    };
    std::map<std::tuple<int, uint32_t, uint16_t>, Count> counts;
    bool pending[CAUSES] = {};
    uint64_t last[CAUSES] = {};
};

class Node {
public:
    Node(uint16_t port, NodeSetup s) : port(port), setup(std::move(s)), drops(setup) {}

    // Spaces connect once the catalogue is entered: one that came sooner
    // would find no crank to register and no component of its name.
    bool start() {
        mm.holdStarting();
        if (!mm.create(port, 1000, 2, 1024, 65536, 4000000, 64000000, false))
            return false;
        // Slot 0 is the node's own, under its process id.
        mm.processMemory->setProcessOSID(0, static_cast<uint32_t>(getpid()));
        mm.setNodeID(setup.nodeID);
        uint64_t now = GetTimeNow();
        uint16_t nextCrank = 1;
        for (auto& c : setup.components) {
            // The reader has refused names given twice or too long for
            // the records: what still fails here is the table's room.
            if (!CatalogAddComponent(mm, c.id, c.name.c_str(), setup.nodeID)) {
                Say("MYRNODE cannot create component %s\n", c.name.c_str());
                refusal = "line " + std::to_string(c.line) + ": <component> component '" +
                          c.name + "' does not fit the component table" + tableUsage();
                return false;
            }
            for (auto& p : c.params) {
                if (!CatalogSetParameter(mm, c.id, p.name.c_str(), p.value.c_str(),
                                         p.type.c_str())) {
                    Say("MYRNODE cannot set parameter %s\n", p.name.c_str());
                    refusal = "line " + std::to_string(p.line) + ": <parameter> parameter '" +
                              p.name + "' of component " + c.name + " (a value of " +
                              std::to_string(p.value.size()) +
                              " characters) does not fit the component table" + tableUsage();
                    return false;
                }
            }
            // One crank entry per crank name; later components share it.
            uint16_t crankID = 0;
            if (mm.dataMapsMemory->getCrankID(c.crank.c_str(), crankID) && crankID) {
                c.crankID = crankID;
                continue;
            }
            uint16_t existingCrank = 0;
            if (!mm.dataMapsMemory->createNewCrank(nextCrank, c.id, c.crank.c_str(),
                                                   c.crank.c_str(), "", "", "", now,
                                                   existingCrank) ||
                !mm.dataMapsMemory->confirmCrankID(nextCrank)) {
                Say("MYRNODE cannot create crank %s\n", c.crank.c_str());
                return false;
            }
            c.crankID = nextCrank++;
        }
        return mm.announceRunning();
    }

    // False when a newer node took the port over while this one was
    // stalled: it ends without touching the port.
    bool run() {
        // On the monotonic clock: a step of the wall clock neither holds
        // the sweep back nor hurries it.
        uint64_t lastSweep = GetMonotonicTime();
        uint64_t lastPoll = 0;
        gManager.store(&mm);
        if (gStop)
            mm.interruptLockWaits();
        while (!gStop) {
            if (mm.replacedByNewerNode())
                return false;
            DataMessage* msg = mm.processMemory->waitForMsgQ(0, 20);
            bool routed = msg != nullptr;
            if (msg) {
                route(msg);
                delete msg;
                taken++;
            }
            // While messages stream the command and request queues are
            // looked at once a millisecond, not after every message.
            uint64_t now = GetMonotonicTime();
            if (routed && now - lastPoll < 1000)
                continue;
            lastPoll = now;
            drops.report(false);
            while ((msg = mm.processMemory->waitForCmdQ(0, 0)) != nullptr) {
                command(msg);
                delete msg;
            }
            while ((msg = mm.processMemory->waitForReqQ(0, 0)) != nullptr) {
                request(msg);
                delete msg;
            }
            if (now - lastSweep > 500000) {
                sweep();
                lastSweep = GetMonotonicTime();
            }
        }
        shutdownSpaces();
        drops.report(true);
        return true;
    }

    // Posts this node accepted and never routed: those still in its queue
    // (when it found itself superseded).
    uint64_t unrouted() { return mm.processMemory ? mm.processMemory->peekMsgQCount(0) : 0; }

    // Called before the node object goes: no signal reaches its manager.
    void detachSignals() { gManager.store(nullptr); }

    // Messages taken from the node's message queue.
    uint64_t taken = 0;
    // Why start() could not enter the setup, naming its line.
    std::string refusal;

    // Why start failed, when the memory manager said.
    const std::string& failure() const { return mm.connectFailure(); }
    uint32_t portOwner() const { return mm.portOwner(); }

private:
    std::string tableUsage() {
        uint64_t size = 0, used = 0;
        if (!CatalogTableUsage(mm, size, used))
            return std::string();
        return " (" + std::to_string(used) + " of its " + std::to_string(size) +
               " bytes taken by what was entered before)";
    }

    uint16_t processOf(uint32_t compID) {
        uint16_t proc = CatalogProcessOf(mm, compID);
        if (proc)
            return proc;
        // Not placed yet: look the space up by name.
        for (auto& c : setup.components) {
            if (c.id != compID || c.space.empty())
                continue;
            uint16_t id = 0;
            if (mm.processMemory->getProcessID(c.space.c_str(), id) && id) {
                CatalogPlace(mm, c.id, setup.nodeID, id);
                return id;
            }
        }
        return 0;
    }

    void route(DataMessage* msg) {
        for (auto& d : Route(setup, msg)) {
            uint16_t proc = processOf(d.compID);
            if (!proc) {
                drops.add(DropReport::NO_PROCESS, d.compID, 0);
            } else if (!mm.processMemory->addToMsgQ(proc, d.msg.get())) {
                bool gone = !SlotSpaceRuns(*mm.processMemory, proc, 0, false);
                drops.add(gone ? DropReport::PROCESS_GONE : DropReport::QUEUE_FULL, d.compID, proc);
            }
        }
    }

    // Places the components of a space that announced itself.
    void placeSpace(uint16_t proc) {
        char name[260] = {0};
        if (!mm.processMemory->getProcessName(proc, name, sizeof(name)))
            return;
        for (auto& c : setup.components)
            if (!c.space.empty() && SameText(c.space, name))
                CatalogPlace(mm, c.id, setup.nodeID, proc);
    }

    void command(DataMessage* msg) {
        MyrType t = msg->getType();
        uint16_t from = static_cast<uint16_t>(msg->getFrom());
        if (t == CTRL_PROCESS_INITIALISE || t == CTRL_PROCESS_GREETING) {
            placeSpace(from);
            if (t == CTRL_PROCESS_GREETING)
                Say("MYRNODE greeting from process %u\n", from);
        } else if (t == CTRL_PROCESS_SHUTDOWN) {
            Say("MYRNODE shutdown from process %u\n", from);
        } else if (t == CTRL_LOGPRINT) {
            uint32_t size = 0;
            const char* data = msg->getData(CTRLKEY_LOGENTRY, size);
            if (data && size > 24 && size <= 1u << 20) {
                std::string text(data + 24, size - 24);
                text = text.c_str();  // up to the terminator
                Say("MYRNODE log %s\n", text.c_str());
            }
        }
    }

    // Sets a request's status; a reply, when given and stored, is left
    // readable for 10 s in the temporal store (the status then says so).
    void answer(uint32_t id, uint8_t status, DataMessage* reply = nullptr) {
        uint32_t from = 0, to = 0, remote = 0;
        uint64_t created = 0;
        if (!mm.dataMapsMemory->getRequestInfo(id, from, to, remote, created))
            return;
        uint64_t msgID = 0, msgEOL = 0;
        if (reply && mm.temporalMemory) {
            reply->setTTL(10000000);
            uint64_t eol = reply->getEOL();
            if (mm.temporalMemory->insertMessage(reply, msgID) && msgID) {
                msgEOL = eol;
                status = status == REQUEST_SUCCESS ? REQUEST_SUCCESS_RESULT : REQUEST_FAILED_RESULT;
            }
        }
        mm.dataMapsMemory->setRequestStatus(id, status, msgID, msgEOL, from, to, created);
    }

    // A subscription a space asks for: refused, with a log line, when its
    // text is not one well-formed trigger, its counts do not fit the
    // trigger's record, the node's trigger records would pass their bound or
    // the component has a trigger of its name; what the reader leaves out is
    // logged too.
    bool addSubscription(DataMessage* msg) {
        const char* xml = msg->getString(CTRLKEY_SUBSCRIPTION);
        uint32_t from = msg->getFrom();
        if (!xml) {
            Say("MYRNODE subscription from component %u refused: no subscription text\n", from);
            return false;
        }
        for (auto& c : setup.components) {
            if (c.id != from)
                continue;
            std::string err;
            std::vector<std::string> notes;
            bool ok = AddSubscription(setup, c, xml, err, &notes);
            for (const auto& n : notes)
                Say("MYRNODE subscription from component %u: %s\n", from, n.c_str());
            if (!ok) {
                Say("MYRNODE subscription from component %u refused: %s\n", from, err.c_str());
                return false;
            }
            return true;
        }
        Say("MYRNODE subscription from component %u refused: no such component\n", from);
        return false;
    }

    void request(DataMessage* msg) {
        MyrType t = msg->getType();
        uint32_t id = static_cast<uint32_t>(msg->getReference());
        if (!id)
            return;
        if (t == CTRL_PULLCOMPONENTDATA) {
            // The reply names the space the setup gives the component to, so
            // that a space can tell a host that registers it elsewhere.
            const NodeComponent* found = nullptr;
            int64_t comp = 0;
            if (msg->getInt(CTRLKEY_COMPID, comp)) {
                for (auto& c : setup.components)
                    if (c.id == static_cast<uint32_t>(comp))
                        found = &c;
            }
            if (found) {
                DataMessage reply(CTRL_QUERY_REPLY, 0);
                reply.setString("Space", found->space.c_str());
                answer(id, REQUEST_SUCCESS, &reply);
            } else {
                answer(id, REQUEST_FAILED);
            }
        } else if (t == CTRL_ADDSUBSCRIPTION) {
            answer(id, addSubscription(msg) ? REQUEST_SUCCESS : REQUEST_FAILED);
        } else {
            answer(id, REQUEST_FAILED);
        }
    }

    // Frees the slots of spaces that ended, whose process is gone, or that
    // stopped refreshing their status (SweepSlots), and takes their
    // components off them.
    // What the node routed to a slot it frees and nobody took (the space
    // ended, or its process is gone, before reading it) is counted: it is
    // taken off first, and put back when the slot is kept after all.
    void sweep() {
        std::vector<JudgedSlot> judged = JudgeSlots(*mm.processMemory, SweepLimits(), &silence);
        std::map<uint16_t, std::vector<DataMessage*>> left;
        for (const JudgedSlot& j : judged)
            while (DataMessage* m = mm.processMemory->waitForMsgQ(j.id, 0, j.seen.createdTime))
                left[j.id].push_back(m);
        std::vector<uint16_t> freed = FreeJudgedSlots(*mm.processMemory, judged);
        for (uint16_t id : freed) {
            Say("MYRNODE freeing process %u\n", id);
            for (auto& c : setup.components)
                if (CatalogProcessOf(mm, c.id) == id)
                    CatalogPlace(mm, c.id, setup.nodeID, 0);
        }
        for (auto& l : left) {
            bool kept = std::find(freed.begin(), freed.end(), l.first) == freed.end();
            for (DataMessage* m : l.second) {
                if (!kept)
                    drops.add(DropReport::PROCESS_GONE, m->getTo(), l.first);
                else if (!mm.processMemory->addToMsgQ(l.first, m))
                    drops.add(DropReport::QUEUE_FULL, m->getTo(), l.first);
                delete m;
            }
        }
    }

    // The stop, in this order: mark the port's record stopping (from then
    // on no space connects and no post is accepted, and every post accepted
    // before is in the queue); take and route everything queued while the
    // receivers still run, for up to STOPROUTEMS; tell every space that
    // holds a slot to end (it first lets its cranks take what was routed to
    // it) and keep serving until each has. The whole stop, with the memory
    // manager's clean-up, ends within STOPBOUNDMS of its start; a lock
    // another process holds that long is given up on (the log names it).
    // What was accepted and never reached a crank is counted in the drop
    // report: not routed in time, or left in a receiver's queue when the
    // receiver ended or the time ran out.
    void shutdownSpaces() {
        if (!mm.beginStop(STOPBOUNDMS))
            Say("MYRNODE stop: the port's record was not live or its process table's lock could not be had\n");
        drain(STOPBOUNDMS - STOPROUTEMS);
        DataMessage bye(CTRL_SYSTEM_SHUTDOWN, 0);
        std::vector<std::pair<uint16_t, uint64_t>> told;
        for (uint16_t id = 1; id < MAXPROCESSES; id++) {
            // A slot made for a space that never took it has nobody to
            // tell; a claim after the mark is undone by its space.
            ProcessSlotView v;
            if (mm.processMemory->getProcessSlotView(id, v) && v.createdTime && SlotSpaceRuns(*mm.processMemory, id, v.createdTime) &&
                mm.processMemory->addToCmdQ(id, &bye))
                told.push_back({id, v.createdTime});
        }
        bool unrouted = true;
        while (!told.empty() && mm.stopTimeLeftMS() > STOPCLEANUPMS) {
            DataMessage* m = nullptr;
            if (!unrouted || !(unrouted = dropUnrouted(1000)))
                utils::Sleep(10);
            while ((m = mm.processMemory->waitForCmdQ(0, 0)) != nullptr) {
                command(m);
                delete m;
            }
            for (size_t i = 0; i < told.size();) {
                if (!SlotSpaceRuns(*mm.processMemory, told[i].first, told[i].second))
                    told.erase(told.begin() + static_cast<long>(i));
                else
                    i++;
            }
        }
        for (auto& t : told)
            Say("MYRNODE stop: process %u did not end in time\n", t.first);
        // What is still queued is counted; with no time left for taking it
        // message by message, by the queue's count (its receivers unnamed).
        while (mm.stopTimeLeftMS() > STOPCLEANUPMS / 2 && dropUnrouted(1000)) {
        }
        drops.add(DropReport::NOT_ROUTED, 0, 0, mm.processMemory->getMsgQCount(0));
        // Read the log lines the spaces sent on their way out.
        while (DataMessage* m = mm.processMemory->waitForCmdQ(0, 0)) {
            command(m);
            delete m;
        }
        for (uint16_t id = 1; id < MAXPROCESSES; id++) {
            ProcessSlotView v;
            if (!mm.processMemory->getProcessSlotView(id, v) || !v.createdTime)
                continue;
            const auto cause = SlotSpaceRuns(*mm.processMemory, id, v.createdTime) ? DropReport::NOT_TAKEN
                                                                                   : DropReport::PROCESS_GONE;
            while (mm.stopTimeLeftMS() > STOPCLEANUPMS / 4) {
                DataMessage* m = mm.processMemory->waitForMsgQ(id, 0, v.createdTime);
                if (!m)
                    break;
                drops.add(cause, m->getTo(), id);
                delete m;
            }
            drops.add(cause, 0, id, mm.processMemory->getMsgQCount(id));
        }
    }

    // Routes what is in the node's message queue while the stop has more
    // than untilLeftMS to run (all of it for 0); what is left stays queued.
    void drain(uint32_t untilLeftMS) {
        while (!untilLeftMS || mm.stopTimeLeftMS() > untilLeftMS) {
            DataMessage* m = mm.processMemory->waitForMsgQ(0, 0);
            if (!m)
                break;
            route(m);
            delete m;
            taken++;
        }
    }

    // Takes up to `most` messages off the node's queue without routing
    // them (the stop has no time left for that), counting each for every
    // component it would have gone to. False once the queue is empty.
    bool dropUnrouted(uint32_t most) {
        for (uint32_t n = 0; n < most; n++) {
            DataMessage* m = mm.processMemory->waitForMsgQ(0, 0);
            if (!m)
                return false;
            taken++;
            if (m->getTo()) {
                drops.add(DropReport::NOT_ROUTED, m->getTo(), 0);
            } else {
                for (auto& c : setup.components)
                    for (auto& t : c.triggers)
                        if (c.id != m->getFrom() && t.matches(m))
                            drops.add(DropReport::NOT_ROUTED, c.id, 0);
            }
            delete m;
        }
        return true;
    }

    uint16_t port;
    NodeSetup setup;
    MemoryManager mm;
    DropReport drops;
    SlotSilence silence;
};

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
        return why.empty() ? std::string("see the lines above") : why;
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
            text += "; process " + std::to_string(pid) + " is stopped (Ctrl-Z or a debugger) and ends only once it goes on (kill -CONT " +
                    std::to_string(pid) + ") or at kill -9 " + std::to_string(pid);
    }
    return text;
}

// Removes the ready file; a file that cannot be removed is said on
// standard error, since a script would take it for a running node.
void RemoveReadyFile(const std::string& file) {
    if (unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR && errno != EISDIR)
        std::fprintf(stderr, "MyrNode: cannot remove the ready file %s: %s\n", file.c_str(),
                     std::strerror(errno));
}

const char* const kUsage =
    "usage: MyrNode [port=N] [setup=FILE] [readyfile=FILE]\n"
    "  port=N          the node's port, 1 to 65535 (default 10000)\n"
    "  setup=FILE      components, parameters and triggers to enter (XML, see README)\n"
    "  readyfile=FILE  written with \"READY\" once spaces may connect, removed when the\n"
    "                  node stops (and at its start)\n"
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
    // be refused and leaves it.
    if (!readyFile.empty() && !(portValid && NodeRunsOn(port)))
        RemoveReadyFile(readyFile);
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
    if (!readyFile.empty()) {
        // Checked before anything is made: a script waiting for the file
        // would wait for ever.  A file made only for the check goes again.
        struct stat st;
        bool existed = stat(readyFile.c_str(), &st) == 0;
        int fd = open(readyFile.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "MyrNode: cannot write the ready file %s: %s\n", readyFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
        close(fd);
        if (!existed)
            unlink(readyFile.c_str());
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int rc = 0;
    bool wroteReady = false;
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
        } else if (!readyFile.empty() && (wroteReady = true) &&
                   !utils::WriteAFile(readyFile.c_str(), "READY\n", 6, false)) {
            Say("MYRNODE cannot write the ready file %s\n", readyFile.c_str());
            std::fprintf(stderr, "MyrNode: cannot write the ready file %s: %s\n", readyFile.c_str(),
                         std::strerror(errno));
            rc = 2;
        } else {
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
    }
    // Gone once the node has stopped. A node taken over leaves the file to
    // the newer node, which wrote its own.
    if (wroteReady && rc != 3)
        RemoveReadyFile(readyFile);
    return rc;
}
