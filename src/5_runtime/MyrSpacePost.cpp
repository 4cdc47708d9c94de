// MyrSpace posting, signals and requests: posted messages go to the node's
// message queue (stored in the temporal store when they have a time to
// live), signals to the space's signal table and every other process's
// signal queue, requests become request entries that wait for their final
// status, and replies are stored or relayed.
#include <cstring>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/TemporalMemory.h>

#include "MyrAPIInternal.h"

namespace tevaku {

namespace {
const uint8_t SPACE_SUBJECT = LOG_SPACE;
const uint64_t LOCAL_REPLY_TTL = 10000000;  // replies stay readable for 10 s
const uint64_t RELAYED_REPLY_TTL = 10000;
const size_t REQUEST_NOTES_PURGE = 256;
const int64_t REQUEST_NOTE_MAXAGE = 600000000;  // 10 minutes

// "component 3 'Battery'" for a log line (the id alone when the node's
// table has no name for it).
std::string ComponentText(MemoryManager* manager, uint32_t id) {
    std::string name = manager && manager->componentMemory && id
                           ? manager->componentMemory->getComponentNameString(id)
                           : std::string();
    return name.empty() ? utils::StringFormat("component %u", static_cast<unsigned>(id))
                        : utils::StringFormat("component %u '%s'", static_cast<unsigned>(id), name.c_str());
}
}  // namespace

bool MyrSpace::postMessage(DataMessage* msg) {
    if (!msg || !msg->isValid())
        return false;
    // A space that has shut down (the node's stop command, say) no longer
    // reaches its node: the node stops reading once its spaces have ended.
    // The post counts as in flight before it reads the flag or the memory
    // manager, and shutdown sets the flag before it waits for the posts in
    // flight (reset deletes the manager only after that), so a post either
    // sees the flag or is waited for, and never uses a deleted manager.
    ManagerInUse inFlight(postsInFlight);
    const bool down = hasShutdown();
    MemoryManager* const attached = attachedManager();
    MemoryManager* const mm = down ? nullptr : attached;
    if (!mm || !mm->processMemory) {
        // Once until the next successful connect, not once per post.
        if (down && !unconnectedPostLogged.exchange(true))
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s' has shut down: messages are not posted "
                                      "until it connects again", name.c_str());
        else if (!attached && !unconnectedPostLogged.exchange(true))
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "MyrSpace '%s' is not connected to a node: messages are not posted "
                                      "until connect succeeds", name.c_str());
        return false;
    }
    uint64_t eol = msg->getEOL();
    if (eol && static_cast<int64_t>(eol - msg->getCreatedTime()) < -10000)
        return false;
    if (eol) {
        uint64_t id = 0;
        if (!mm->insertMessage(msg, id)) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not add message from %u to shared memory...",
                                      static_cast<unsigned>(msg->getFrom()));
            return false;
        }
        msg->setMemID(id);
    }
    if (!mm->processMemory->addToMsgQ(0, msg)) {
        // A node that is stopping refuses posts; that is no fault to log.
        if (!mm->nodeStopping())
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not post to the node's queue...");
        return false;
    }
    mm->processMemory->addToProcessStats(procID, nullptr, msg);
    return true;
}

SignalStruct* MyrSpace::findSignalEntry(MyrType type, const char* label) {
    utils::MutexHold held(signalsMutex, 3000, label);
    if (!held)
        return nullptr;
    SignalStruct*& entry = signalList[type];
    if (!entry)
        entry = new SignalStruct();
    return entry;
}

namespace {
// A use of the space's signal table (a wait, a store), counted while it
// lives; open (true) unless a reset is deleting the table, in which case
// the call returns at once. The reset waits until the uses under way have
// left before an entry goes.
class SignalTableUse {
public:
    SignalTableUse(std::atomic<uint32_t>& uses, const std::atomic<bool>& closing) : uses(uses) {
        // Counted before the flag is read; the reset sets the flag before it
        // reads the count: a use either sees the flag or is waited for. One
        // that sees it is no longer counted (a caller that loops on a wait
        // holds the reset up no longer than one look).
        uses.fetch_add(1);
        open = !closing.load();
        if (!open)
            uses.fetch_sub(1);
    }
    ~SignalTableUse() {
        if (open)
            uses.fetch_sub(1);
    }
    explicit operator bool() const { return open; }

private:
    std::atomic<uint32_t>& uses;
    bool open = false;
    SignalTableUse(const SignalTableUse&) = delete;
    SignalTableUse& operator=(const SignalTableUse&) = delete;
};
}  // namespace

bool MyrSpace::storeSignal(MyrType type, DataMessage* msg, const char* label) {
    SignalTableUse use(signalUses, signalsClosing);
    SignalStruct* entry = use ? findSignalEntry(type, label) : nullptr;
    if (!entry) {
        delete msg;
        return false;
    }
    {
        utils::MutexHold held(entry->mutex, 3000, label);
        if (!held) {
            delete msg;
            return false;
        }
        delete entry->lastSignalMsg;
        entry->lastSignalMsg = msg;
    }
    entry->event.signal();
    return true;
}

bool MyrSpace::emitSignal(MyrType type, DataMessage* msg) {
    if (!msg)
        return false;
    // The message is stored as the last signal below; its copy for the
    // other processes is taken while this thread still owns it. The manager
    // read here is used after the signal's lock waits: it is not deleted
    // while the signal is on its way.
    ManagerInUse inFlight(postsInFlight);
    MemoryManager* const mm = attachedManager();
    DataMessage* copy = mm && mm->processMemory ? new DataMessage(*msg) : nullptr;
    if (!storeSignal(type, msg, "emitSignal")) {
        delete copy;
        return false;
    }
    bool sent = copy && mm->processMemory->addToAllSignalQsExcept(copy, procID);
    if (sent) {
        mm->processMemory->addToProcessStats(procID, nullptr, copy);
    } else {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Could not communicate with All Signal Queues...");
    }
    delete copy;
    return sent;
}

DataMessage* MyrSpace::waitForSignal(MyrType type, uint32_t timeout, uint64_t lastReceivedTime) {
    // A space that has shut down, or shuts down during the wait (its
    // shutdown wakes every signal's waiters), hands out no more signals; nor
    // does one whose signal table a reset deletes (it wakes the waits under
    // way and deletes the entries once they have left).
    SignalTableUse use(signalUses, signalsClosing);
    if (!use || finishedShuttingDown)
        return nullptr;
    SignalStruct* entry = findSignalEntry(type, "waitForSignal");
    if (!entry)
        return nullptr;
    DataMessage* result = nullptr;
    if (lastReceivedTime) {
        utils::MutexHold held(entry->mutex, 3000, "waitForSignal");
        if (held && entry->lastSignalMsg && entry->lastSignalMsg->getCreatedTime() > lastReceivedTime)
            result = new DataMessage(*entry->lastSignalMsg);
    }
    if (!result) {
        ZULTA_STEP_POINT("MyrSpace.signal-wait");
        if (!entry->event.waitNextUnless(timeout, finishedShuttingDown) || finishedShuttingDown)
            return nullptr;
        utils::MutexHold held(entry->mutex, 3000, "waitForSignal");
        if (!held)
            return nullptr;
        if (entry->lastSignalMsg &&
            (lastReceivedTime == 0 || entry->lastSignalMsg->getCreatedTime() > lastReceivedTime))
            result = new DataMessage(*entry->lastSignalMsg);
    }
    // (The manager stays while it is counted: a reset may let go of it.)
    ManagerInUse inUse(postsInFlight);
    MemoryManager* const mm = attachedManager();
    if (result && mm && mm->processMemory)
        mm->processMemory->addToProcessStats(procID, result, nullptr);
    return result;
}

uint8_t MyrSpace::query(DataMessage* msg, DataMessage** result, uint32_t timeout) {
    if (result)
        *result = nullptr;
    // Read once: a crank left behind by the space's end may still be in its
    // wait below when the space lets go of its manager (kept for the crank)
    // or is deleted; from the wait on, nothing of the space is touched.
    MemoryManager* const manager = this->manager;
    const uint16_t procID = this->procID;
    if (!msg || !manager || !manager->dataMapsMemory || !manager->processMemory ||
        !manager->componentMemory)
        return QUERY_FAILED;
    DataMapsMemory* maps = manager->dataMapsMemory;
    uint32_t from = msg->getFrom();
    uint32_t to = msg->getTo();
    uint32_t id = 0;
    if (!maps->createNewRequest(from, to, 0, id))
        return QUERY_FAILED;
    msg->setReference(id);
    // Sent after its entry was made: a space that drops the request can tell
    // its entry from a later one of the same id.
    msg->setSendTime(GetTimeNow());
    manager->processMemory->addToProcessStats(procID, nullptr, msg);

    uint16_t queueProc = 0;
    uint16_t receiverNode = 0;
    uint8_t routed = REQUEST_ROUTED_LOCAL;
    if (to) {
        uint16_t location = 0;
        if (!manager->componentMemory->getComponentLocation(to, receiverNode, location)) {
            maps->deleteRequest(id);
            return QUERY_FAILED;
        }
        if (receiverNode != manager->getNodeID()) {
            routed = REQUEST_ROUTED_NODE;
        } else {
            queueProc = manager->componentMemory->getComponentProcessID(to);
        }
    }
    maps->setRequestStatus(id, routed);
    if (!manager->processMemory->addToReqQ(queueProc, msg)) {
        maps->deleteRequest(id);
        return QUERY_FAILED;
    }

    uint8_t status = 0;
    uint64_t time = 0, msgID = 0, msgEOL = 0;
    const bool replied = maps->waitForRequestReply(id, timeout, status, time, msgID, msgEOL) &&
                         status > REQUEST_ROUTED_NODE;
    // Its record goes in the step that reads its status last: an answer
    // that came after the wait is taken, one after this is refused, never
    // reported delivered while the asker reports a time-out.
    if (!maps->endRequest(id, status, time, msgID, msgEOL) && !replied) {
        std::string what;
        if (status == REQUEST_ROUTED_NODE)
            what = utils::StringFormat("sent on to node %u, which did not answer in time",
                                       static_cast<unsigned>(receiverNode));
        else if (status == REQUEST_ROUTED_LOCAL && queueProc)
            what = utils::StringFormat("it waited in the queue of process slot %u or was being answered there",
                                       static_cast<unsigned>(queueProc));
        else if (status == REQUEST_ROUTED_LOCAL)
            what = "it waited for the node";
        else
            what = "its record was gone";
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "Request %u from component %u to %s timed out after %u ms: %s",
                                  static_cast<unsigned>(id), static_cast<unsigned>(from),
                                  ComponentText(manager, to).c_str(), static_cast<unsigned>(timeout),
                                  what.c_str());
        return QUERY_TIMEOUT;
    }

    if (status == REQUEST_SUCCESS || status == REQUEST_SUCCESS_RESULT) {
        if (!msgID)
            return QUERY_SUCCESS;
        DataMessage* reply = manager->temporalMemory ? manager->temporalMemory->getCopyOfMessage(msgID)
                                                     : nullptr;
        if (!reply) {
            LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                      "Couldn't getCopyOfMessage reply from node %u (req %u from comp %u)...",
                                      static_cast<unsigned>(receiverNode), static_cast<unsigned>(id),
                                      static_cast<unsigned>(from));
            return QUERY_FAILED;
        }
        manager->processMemory->addToProcessStats(procID, reply, nullptr);
        if (result)
            *result = reply;
        else
            delete reply;
        return QUERY_SUCCESS;
    }
    if (status >= REQUEST_FAILED && status <= REQUEST_FAILED_RESULT)
        return QUERY_FAILED;
    if (status == REQUEST_ANSWERER_ENDED) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "Request %u from component %u to %s failed: the process that answers "
                                  "it has ended (or stopped answering)",
                                  static_cast<unsigned>(id), static_cast<unsigned>(from),
                                  ComponentText(manager, to).c_str());
        return QUERY_NOT_REACHABLE;
    }
    if (status == REQUEST_UNREACHABLE) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "Request failed as remote system cannot be reached (req %u from comp %u)...",
                                  static_cast<unsigned>(id), static_cast<unsigned>(from));
        return QUERY_NOT_REACHABLE;
    }
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0, "Request reply failed (%u) from node %u (req %u from comp %u)...",
                              static_cast<unsigned>(status), static_cast<unsigned>(receiverNode),
                              static_cast<unsigned>(id), static_cast<unsigned>(from));
    return QUERY_NOT_REACHABLE;
}

void MyrSpace::noteRequest(const DataMessage* request) {
    const uint64_t id = request ? request->getReference() : 0;
    if (id == 0 || id > 0xFFFFFFFFull)
        return;
    RequestIdentity who = {request->getFrom(), request->getSendTime()};
    utils::MutexHold held(requestIdentitiesMutex, utils::MutexHold::UNTIMED);
    if (requestIdentities.size() >= REQUEST_NOTES_PURGE) {
        // Requests that were never answered are forgotten after a while.
        for (auto it = requestIdentities.begin(); it != requestIdentities.end();) {
            if (GetTimeAge(it->second.sentTime) > REQUEST_NOTE_MAXAGE)
                it = requestIdentities.erase(it);
            else
                ++it;
        }
    }
    requestIdentities[static_cast<uint32_t>(id)] = who;
}

// A reply that no asker waits for: its asker gave up (its time-out ran out)
// or ended, and deleted the request's record. Said with whatever the space
// noted of the request when it arrived.
static void LogLateReply(uint16_t procID, MemoryManager* manager, uint32_t id, bool noted,
                         uint32_t asker, uint64_t sentTime) {
    if (!noted) {
        LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                                  "Reply to request %u not delivered: no asker waits for it (it gave up, "
                                  "ended, or the id is not a request's)",
                                  static_cast<unsigned>(id));
        return;
    }
    const int64_t age = sentTime ? GetTimeAge(sentTime) : 0;
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                              "Reply to request %u from %s not delivered: it comes %.3f s after the request "
                              "was sent, and the asker no longer waits (it gave up at its time-out, or ended)",
                              static_cast<unsigned>(id), ComponentText(manager, asker).c_str(),
                              static_cast<double>(age > 0 ? age : 0) / 1e6);
}

bool MyrSpace::queryReply(uint32_t id, uint8_t status, DataMessage* resultMsg) {
    if (!manager || !manager->dataMapsMemory || !manager->processMemory) {
        delete resultMsg;
        return false;
    }
    DataMapsMemory* maps = manager->dataMapsMemory;
    if (resultMsg)
        manager->processMemory->addToProcessStats(procID, nullptr, resultMsg);
    RequestIdentity who = {0, 0};
    bool noted = false;
    {
        utils::MutexHold held(requestIdentitiesMutex, utils::MutexHold::UNTIMED);
        auto found = requestIdentities.find(id);
        if (found != requestIdentities.end()) {
            who = found->second;
            noted = true;
            requestIdentities.erase(found);
        }
    }
    uint32_t from = 0, to = 0, remoteID = 0;
    uint64_t createdTime = 0;
    if (!maps->getRequestInfo(id, from, to, remoteID, createdTime)) {
        LogLateReply(procID, manager, id, noted, who.from, who.sentTime);
        delete resultMsg;
        return false;
    }

    if (remoteID && !from) {
        DataMessage reply(CTRL_INTERSYSTEM_QUERY_REPLY, to, from, RELAYED_REPLY_TTL, 0);
        reply.setReference(id);
        reply.setStatus(status);
        if (resultMsg)
            reply.setAttachedMessage(CTRLKEY_DATAMESSAGE, resultMsg);
        bool ok = manager->processMemory->addToReqQ(0, &reply);
        delete resultMsg;
        return ok;
    }
    if (!remoteID) {
        uint64_t msgID = 0, msgEOL = 0;
        if (resultMsg) {
            resultMsg->setTTL(LOCAL_REPLY_TTL);
            uint64_t eol = resultMsg->getEOL();
            if (manager->temporalMemory && manager->temporalMemory->insertMessage(resultMsg, msgID))
                msgEOL = eol;
            else
                msgID = 0;
            delete resultMsg;
        }
        uint8_t final = 0;
        if (status == QUERY_SUCCESS)
            final = msgID ? REQUEST_SUCCESS_RESULT : REQUEST_SUCCESS;
        else
            final = msgID ? REQUEST_FAILED_RESULT : REQUEST_FAILED;
        // The id names this request only (a later one is given another id);
        // its asker may still give up in between.
        if (maps->setRequestStatus(id, final, msgID, msgEOL, from, to, createdTime))
            return true;
        LogLateReply(procID, manager, id, true, noted ? who.from : from,
                     noted ? who.sentTime : createdTime);
        return false;
    }
    uint16_t otherNode = manager->componentMemory ? manager->componentMemory->getComponentNodeID(from) : 0;
    if (otherNode != 0 && otherNode != manager->getNodeID()) {
        DataMessage reply(CTRL_QUERY_REPLY, to, from, RELAYED_REPLY_TTL, 0);
        reply.setReference(remoteID);
        reply.setStatus(status);
        if (resultMsg)
            reply.setAttachedMessage(CTRLKEY_DATAMESSAGE, resultMsg);
        manager->processMemory->addToReqQ(0, &reply);
        delete resultMsg;
        return maps->deleteRequest(id);
    }
    LogSystem::LogSystemPrint(procID, SPACE_SUBJECT, 0,
                              "Couldn't find otherNode %u for remote request %u (local %u) (source %u, origin %u)...",
                              static_cast<unsigned>(otherNode), static_cast<unsigned>(remoteID),
                              static_cast<unsigned>(id), static_cast<unsigned>(to), static_cast<unsigned>(from));
    delete resultMsg;
    return false;
}

bool MyrSpace::pullRemoteComponentData(uint32_t compID, uint16_t fromNodeID) {
    DataMessage* request = new DataMessage(CTRL_PULLCOMPONENTDATA, procID);
    request->setInt(CTRLKEY_COMPID, compID);
    request->setInt(CTRLKEY_PROCID, procID);
    request->setInt(CTRLKEY_NODEID, fromNodeID);
    DataMessage* reply = nullptr;
    uint8_t rc = query(request, &reply, 5000);
    delete reply;
    delete request;
    return rc == QUERY_SUCCESS;
}

bool MyrSpace::addMyrProbeCustomView(uint32_t compID, const char* viewName, const char* templateURL) {
    DataMessage msg(CTRL_CREATECUSTOMPAGE, compID);
    msg.setString(CTRLKEY_NAME, viewName ? viewName : "");
    msg.setString(CTRLKEY_TEMPLATE, templateURL ? templateURL : "");
    if (manager && manager->processMemory)
        manager->processMemory->addToCmdQ(0, &msg);
    return true;
}

}  // namespace tevaku
