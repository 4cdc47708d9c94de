// The node program's start, serving loop, commands and requests (see
// Node.h).
#include "Node.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <zulta/DataMapsMemory.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>

#include "NodeCatalog.h"

namespace tevaku {
namespace node {

namespace {

// The port's temporal message store:
// STORESLOTS message slots in STOREBINS bins of blocks from STOREMINBLOCK
// to STOREMAXBLOCK bytes, STOREINITSIZE bytes at first, growing to at most
// STOREMAXSIZE.
const uint32_t STORESLOTS = 1000;
const uint16_t STOREBINS = 2;
const uint32_t STOREMINBLOCK = 1024;
const uint32_t STOREMAXBLOCK = 65536;
const uint64_t STOREINITSIZE = 4000000;
const uint64_t STOREMAXSIZE = 64000000;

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

}  // namespace

void InstallStopSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void Say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

bool Node::start() {
    mm.holdStarting();
    // What an earlier node left is counted even when this start is refused
    // after clearing it: no later node could count it any more.
    const bool made = mm.create(port, STORESLOTS, STOREBINS, STOREMINBLOCK, STOREMAXBLOCK, STOREINITSIZE,
                                STOREMAXSIZE, /*force (not used)*/ false);
    reportStaleQueues();
    if (!made)
        return false;
    drops.keepIn(mm.masterMemory);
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

bool Node::run() {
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

// What an earlier node of the port that ended without its stop (kill -9, a
// crash) had accepted and nobody took is counted in one line, as its
// regions are cleared: the posts still in its own queue (never routed), the
// messages still in its spaces' queues (never taken) and the drops it had
// counted and not reported yet (kept in its master record).
void Node::reportStaleQueues() {
    uint64_t queued = 0;
    std::string where;
    for (const auto& q : mm.staleQueuedMessages()) {
        queued += q.second;
        where += where.empty() ? "" : ", ";
        where += q.first ? "in the queue of slot " + std::to_string(q.first)
                         : std::string("in its own queue (not routed)");
        where += ": " + std::to_string(q.second);
    }
    uint64_t unreported = 0;
    const bool countSound = mm.staleUnreportedDrops(unreported);
    std::string what = queued ? "cleared: " + where : std::string();
    if (unreported)
        what += (what.empty() ? "" : "; ") + std::string("counted as dropped by it and not reported yet: ") +
                std::to_string(unreported);
    if (queued || unreported)
        Say("MYRNODE dropped %llu message(s), the port's earlier node ended without its stop (killed) before they "
            "were delivered; %s\n",
            static_cast<unsigned long long>(queued + unreported), what.c_str());
    if (!countSound)
        Say("MYRNODE the port's earlier node ended without its stop (killed) and its record's count of the drops "
            "it had not reported yet was damaged: those drops are not counted\n");
}

void Node::detachSignals() { gManager.store(nullptr); }

std::string Node::tableUsage() {
    uint64_t size = 0, used = 0;
    if (!CatalogTableUsage(mm, size, used))
        return std::string();
    return " (" + std::to_string(used) + " of its " + std::to_string(size) +
           " bytes taken by what was entered before)";
}

uint16_t Node::processOf(uint32_t compID) {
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

void Node::placeSpace(uint16_t proc) {
    char name[260] = {0};
    if (!mm.processMemory->getProcessName(proc, name, sizeof(name)))
        return;
    for (auto& c : setup.components)
        if (!c.space.empty() && SameText(c.space, name))
            CatalogPlace(mm, c.id, setup.nodeID, proc);
}

// Whether a space's command comes from the space that holds the slot it
// names: the claim it sends is the slot's present one. A space whose slot
// was freed (it went silent) and perhaps claimed by another since still
// names it; a sender that sends no claim, or a slot that cannot be read, is
// taken at its word.
bool Node::fromSlotOwner(DataMessage* msg, uint16_t from) {
    int64_t claim = 0;
    if (!msg->getInt(CTRLKEY_CLAIM, claim) || claim == 0)
        return true;
    ProcessSlotView v;
    if (!mm.processMemory->getProcessSlotView(from, v))
        return true;
    return v.createdTime == static_cast<uint64_t>(claim);
}

void Node::command(DataMessage* msg) {
    MyrType t = msg->getType();
    uint16_t from = static_cast<uint16_t>(msg->getFrom());
    if ((t == CTRL_PROCESS_INITIALISE || t == CTRL_PROCESS_GREETING || t == CTRL_PROCESS_SHUTDOWN) &&
        !fromSlotOwner(msg, from)) {
        // Not the slot's present owner's: nothing to place, and not its end.
        Say("MYRNODE %s from a space that no longer holds process slot %u (its slot was freed); ignored\n",
            t == CTRL_PROCESS_SHUTDOWN ? "shutdown" : "greeting", from);
        return;
    }
    if (t == CTRL_PROCESS_INITIALISE || t == CTRL_PROCESS_GREETING) {
        placeSpace(from);
        if (t == CTRL_PROCESS_GREETING)
            Say("MYRNODE greeting from slot %u\n", from);
    } else if (t == CTRL_PROCESS_SHUTDOWN) {
        Say("MYRNODE shutdown from slot %u\n", from);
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

void Node::answer(uint32_t id, uint8_t status, DataMessage* reply) {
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
bool Node::addSubscription(DataMessage* msg) {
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

void Node::request(DataMessage* msg) {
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
        // A request for a component of this node reaches the node only
        // while no running space hosts it.
        for (auto& c : setup.components)
            if (c.id == msg->getTo() && msg->getTo() != 0)
                Say("MYRNODE request %u from component %u to component %u '%s' failed: no running space hosts "
                    "it\n",
                    static_cast<unsigned>(id), static_cast<unsigned>(msg->getFrom()),
                    static_cast<unsigned>(c.id), c.name.c_str());
        answer(id, REQUEST_FAILED);
    }
}

}  // namespace node
}  // namespace tevaku
