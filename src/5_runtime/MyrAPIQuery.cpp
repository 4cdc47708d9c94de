// MyrAPI: retrieves, catalogue queries, subscriptions, answers to requests,
// signals and monitoring pages.
#include <cstring>
#include <functional>

#include <zulta/MemoryManager.h>
#include <zulta/MyrAPI.h>
#include <zulta/MyrSpace.h>
#include <zulta/Subscriptions.h>
#include "MyrAPIInternal.h"

namespace tevaku {

namespace {

// Time limit in milliseconds for each attempt to take the API lock in this file, except in
// waitForSignal, which waits 3000 ms.
const uint32_t API_LOCK_MS = 1000;

// A text field of a record, which need not be terminated inside its array.
template <size_t N>
std::string Field(const char (&f)[N]) {
    // strnlen stops at N, so a full array with no terminator still gives N characters: a char[8]
    // holding "abcdefgh" yields all 8 characters and nothing past the array.
    return std::string(f, strnlen(f, N));
}

// An empty value counts as not given, so its key stays absent from the message rather than being
// set to an empty string.
void SetIfGiven(DataMessage* msg, const char* key, const std::string& value) {
    if (!value.empty())
        msg->setString(key, value.c_str());
}

// The catalogue entries of a query record.
void AddQueryEntries(DataMessage* msg, const QuerySpec* q, bool withOperation) {
    if (withOperation)
        SetIfGiven(msg, CTRLKEY_OPERATION, Field(q->operation));
    SetIfGiven(msg, CTRLKEY_TYPE, Field(q->type));
    SetIfGiven(msg, CTRLKEY_EXT, Field(q->ext));
    SetIfGiven(msg, CTRLKEY_SUBDIR, Field(q->subdir));
    SetIfGiven(msg, CTRLKEY_KEY, Field(q->key));
    SetIfGiven(msg, CTRLKEY_VALUE, Field(q->value));
    if (q->binary)
        msg->setString(CTRLKEY_BINARY, "yes");
}

// The destination is set to 0, so the target system is named only by the source-name, address and
// port entries written below.
void MakeIntersystem(DataMessage* msg, uint32_t from, const std::string& sourceName,
                     uint32_t address, uint16_t port) {
    msg->setType(CTRL_INTERSYSTEM_QUERY);
    msg->setFrom(from);
    msg->setTo(0);
    msg->setString(CTRLKEY_INTERSYSTEM_SOURCENAME, sourceName.c_str());
    msg->setInt(CTRLKEY_INTERSYSTEM_ADDRESS, (int64_t)address);
    msg->setInt(CTRLKEY_INTERSYSTEM_PORT, (int64_t)port);
}

// Addresses a catalogue query as its record says: another system when the
// record names a host, else the record's source. 0 when addressed, else
// QUERY_COMPONENT_UNKNOWN for a host name that does not resolve.
uint8_t AddressQuery(DataMessage* msg, QuerySpec* q, uint32_t from) {
    // The record is not const: a resolved address and a default port are written back into the
    // trigger's own query record, so later queries with the same record skip the lookup. Callers
    // run this while holding the API lock.
    std::string host = Field(q->hostName);
    if (!host.empty()) {
        if (q->ipHost == 0) {
            uint32_t address = 0;
            if (!utils::LookupIPAddress(host.c_str(), address))
                return QUERY_COMPONENT_UNKNOWN;
            q->ipHost = address;
        }
        // A port of 0 in the record means the intersystem default port.
        if (q->ipPort == 0)
            q->ipPort = (uint16_t)INTERSYSTEM_DEFAULT_PORT;
        MakeIntersystem(msg, from, Field(q->sourceName), q->ipHost, q->ipPort);
    } else {
        msg->setType(CTRL_QUERY);
        msg->setFrom(from);
        msg->setTo(q->source);
    }
    return 0;
}

// Copies the retrieve record `name` of the current trigger, applies `edit`
// and the count and age limits, and runs the retrieve.
uint8_t RetrieveNamed(MyrAPI* api, std::list<DataMessage*>& list, const char* name,
                      uint32_t maxcount, uint32_t maxage, uint32_t timeout,
                      const std::function<void(RetrieveSpec*)>& edit) {
    // MutexHold waits at most API_LOCK_MS for the lock and tests false if it could not take it.
    utils::MutexHold hold(api->apiMutex, API_LOCK_MS, "retrieve");
    if (!hold)
        return QUERY_FAILED;
    if (!api->currentTriggerSpec) {
        hold.release();
        return QUERY_FAILED;
    }
    // A null name is treated like a name that is not in the trigger's record.
    RetrieveSpec* r = name ? api->currentTriggerSpec->getRetrieveSpec(name) : nullptr;
    if (!r) {
        hold.release();
        return QUERY_NAME_UNKNOWN;
    }
    // The record is copied so that edits and limits change only this retrieve and not the
    // trigger's shared record. The copy is handed to retrieve(list, spec, timeout), which deletes
    // it on every path after its null check.
    RetrieveSpec* copy = new RetrieveSpec(*r);
    if (edit)
        edit(copy);
    // A count or age of 0 keeps the limit from the record.
    if (maxcount)
        copy->maxcount = maxcount;
    if (maxage)
        copy->maxage = maxage;
    // The lock is released before the retrieve, which can wait up to timeout for the space's
    // reply.
    hold.release();
    return api->retrieve(list, copy, timeout);
}

// Sends msg as a query through the space and deletes it; the reply, if any,
// is left in reply for the caller.
uint8_t AskSpace(MyrAPI* api, DataMessage* msg, DataMessage*& reply, uint32_t timeout) {
    // reply starts as null, so callers can test it even when the API call guard fails and the
    // space is never asked.
    reply = nullptr;
    MyrAPICall call(api);
    MyrSpace* space = call ? api->space : nullptr;
    uint8_t result = space ? space->query(msg, &reply, timeout) : QUERY_FAILED;
    // msg is deleted on every path, including when the guard fails, so callers must not touch it
    // after this call.
    delete msg;
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Retrieves

uint8_t MyrAPI::retrieve(std::list<DataMessage*>& list, const char* name, uint32_t maxcount,
                         uint32_t maxage, uint32_t timeout) {
    return RetrieveNamed(this, list, name, maxcount, maxage, timeout, nullptr);
}

uint8_t MyrAPI::retrieveTimeParam(std::list<DataMessage*>& list, const char* name,
                                  uint64_t startTime, uint64_t endTime, uint32_t maxcount,
                                  uint32_t maxage, uint32_t timeout) {
    // A start time of 0 counts as missing and fails the call; an end time of 0 keeps the record's
    // end time.
    if (startTime == 0)
        return QUERY_FAILED;
    return RetrieveNamed(this, list, name, maxcount, maxage, timeout, [&](RetrieveSpec* r) {
        r->startTime = startTime;
        if (endTime)
            r->endTime = endTime;
    });
}

uint8_t MyrAPI::retrieveStringParam(std::list<DataMessage*>& list, const char* name,
                                    const char* startString, const char* endString,
                                    uint32_t maxcount, uint32_t maxage, uint32_t timeout) {
    // A null or empty start string fails the call. A null end string keeps the record's end
    // string. The copies are bounded by each field's size.
    if (!startString || !*startString)
        return QUERY_FAILED;
    return RetrieveNamed(this, list, name, maxcount, maxage, timeout, [&](RetrieveSpec* r) {
        utils::strcpyavail(r->startString, startString, sizeof(r->startString), true);
        if (endString)
            utils::strcpyavail(r->endString, endString, sizeof(r->endString), true);
    });
}

uint8_t MyrAPI::retrieveIntegerParam(std::list<DataMessage*>& list, const char* name,
                                     int64_t startInteger, int64_t endInteger, uint32_t maxcount,
                                     uint32_t maxage, uint32_t timeout) {
    // INT64_NOVALUE marks a missing start, which fails the call, or a missing end, which keeps the
    // record's end.
    if (startInteger == INT64_NOVALUE)
        return QUERY_FAILED;
    return RetrieveNamed(this, list, name, maxcount, maxage, timeout, [&](RetrieveSpec* r) {
        r->startInt = startInteger;
        if (endInteger != INT64_NOVALUE)
            r->endInt = endInteger;
    });
}

uint8_t MyrAPI::retrieveFloatParam(std::list<DataMessage*>& list, const char* name,
                                   double startFloat, double endFloat, uint32_t maxcount,
                                   uint32_t maxage, uint32_t timeout) {
    // FLOAT64_NOVALUE is matched with ==, so only that exact value counts as missing.
    if (startFloat == FLOAT64_NOVALUE)
        return QUERY_FAILED;
    return RetrieveNamed(this, list, name, maxcount, maxage, timeout, [&](RetrieveSpec* r) {
        r->startFloat = startFloat;
        if (endFloat != FLOAT64_NOVALUE)
            r->endFloat = endFloat;
    });
}

// Once past the null check, this takes ownership of subRec and deletes it on every return path.
uint8_t MyrAPI::retrieve(std::list<DataMessage*>& list, RetrieveSpec* subRec, uint32_t timeout) {
    if (!subRec)
        return QUERY_FAILED;
    uint32_t compID = actingCompID();
    // The origin is set before the record is copied into the message, so the sent bytes carry the
    // acting component.
    subRec->origin = compID;
    DataMessage* msg = new DataMessage(CTRL_QUERY, compID, subRec->source, timeout, 0);
    // The record travels as the raw bytes of the struct, so the answering side has to read the
    // same RetrieveSpec layout.
    msg->setData(CTRLKEY_RETRIEVESPEC, reinterpret_cast<const char*>(subRec), sizeof(RetrieveSpec));
    DataMessage* reply;
    uint8_t result = AskSpace(this, msg, reply, timeout);
    // With no reply, the space's result code is passed back unchanged. A log line is written only
    // when that code is QUERY_FAILED.
    if (!reply) {
        if (result == QUERY_FAILED)
            logPrint(0, "Query failed and did not return a message...");
        delete subRec;
        return result;
    }
    uint32_t size = 0;
    // The reply data holds serialized messages one after another. Each begins with a 4-byte size
    // and a 4-byte id, and both are read with memcpy because the data may not be aligned.
    const char* data = reply->getData(CTRLKEY_REPLYDATA, size);
    int64_t count = 0;
    if (!data) {
        logPrint(0, "Query did not return any ReplyData...");
        result = QUERY_FAILED;
    } else if (!reply->getInt(CTRLKEY_REPLYCOUNT, count)) {
        logPrint(0, "Query did not return any ReplyCount...");
        result = QUERY_FAILED;
    } else {
        // Each buffer must be a whole message inside the reply's data.
        uint64_t pos = 0;
        // The loop walks the data one message at a time. With size 300 and messages of 120 and 180
        // bytes, pos goes 0, 120, 300. A short or malformed entry stops the walk, and the messages
        // already pushed stay in the list.
        for (int64_t i = 0; i < count; i++) {
            if (pos + sizeof(DataMessageHeader) > size)
                break;
            uint32_t msgSize = 0, cid = 0;
            std::memcpy(&msgSize, data + pos, 4);
            std::memcpy(&cid, data + pos + 4, 4);
            if (cid != DATAMESSAGEID || msgSize < sizeof(DataMessageHeader) ||
                pos + msgSize > size)
                break;
            list.push_back(new DataMessage(data + pos));
            pos += msgSize;
        }
        // The result is success even when fewer than count messages were parsed; the caller owns
        // every message pushed onto the list.
        result = QUERY_SUCCESS;
    }
    delete subRec;
    delete reply;
    return result;
}

// ---------------------------------------------------------------------------
// Catalogue queries

uint8_t MyrAPI::queryCatalog(DataMessage** resultMsg, const char* name, DataMessage* msg,
                             uint32_t timeout) {
    // msg belongs to this call from here on: it is deleted on each failure path or passed on to
    // AskSpace, which deletes it.
    if (resultMsg)
        *resultMsg = nullptr;
    if (!msg)
        return QUERY_FAILED;
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "queryCatalog");
    if (!hold) {
        delete msg;
        return QUERY_FAILED;
    }
    if (!currentTriggerSpec) {
        hold.release();
        logPrint(1, "Query '%s' cannot execute before a trigger message has been processed",
                 name ? name : "");
        delete msg;
        return QUERY_FAILED;
    }
    QuerySpec* q = name ? currentTriggerSpec->getQuerySpec(name) : nullptr;
    if (!q) {
        hold.release();
        logPrint(1, "Query '%s' not found in MyrSpec", name ? name : "");
        delete msg;
        return QUERY_NAME_UNKNOWN;
    }
    // The operation is taken from the record here, because this form has no operation argument.
    AddQueryEntries(msg, q, true);
    // Addressing runs under the lock because it may write a resolved address and port back into
    // the trigger's record. A host-name lookup therefore also happens while the lock is held.
    uint8_t addressed = AddressQuery(msg, q, actingCompID());
    hold.release();
    // A nonzero value such as QUERY_COMPONENT_UNKNOWN is returned as it is, and nothing is sent.
    if (addressed != 0) {
        delete msg;
        return addressed;
    }
    DataMessage* reply;
    uint8_t result = AskSpace(this, msg, reply, timeout);
    // When resultMsg is given, the caller takes ownership of the reply, which may be null.
    if (resultMsg)
        *resultMsg = reply;
    else
        delete reply;
    return result;
}

// This text form builds its own message. A copy of the reply data goes into *result for the caller
// to free with delete[], and resultsize gives its length.
uint8_t MyrAPI::queryCatalog(char** result, uint32_t& resultsize, const char* name,
                             const char* query, const char* operation, const char* data,
                             uint32_t datasize, uint32_t timeout) {
    if (result)
        *result = nullptr;
    resultsize = 0;
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "Replying to query");
    if (!hold)
        return QUERY_FAILED;
    if (!currentTriggerSpec) {
        hold.release();
        return QUERY_FAILED;
    }
    QuerySpec* q = name ? currentTriggerSpec->getQuerySpec(name) : nullptr;
    if (!q) {
        hold.release();
        return QUERY_NAME_UNKNOWN;
    }
    DataMessage* msg = new DataMessage();
    msg->setString(CTRLKEY_NAME, Field(q->name).c_str());
    // Empty query or operation strings and empty data are left out. A caller's operation wins over
    // the record's operation.
    if (query && *query)
        msg->setString(CTRLKEY_QUERY, query);
    if (data && datasize)
        msg->setData(CTRLKEY_DATA, data, datasize);
    if (operation && *operation)
        msg->setString(CTRLKEY_OPERATION, operation);
    else
        SetIfGiven(msg, CTRLKEY_OPERATION, Field(q->operation));
    AddQueryEntries(msg, q, false);
    uint8_t addressed = AddressQuery(msg, q, actingCompID());
    hold.release();
    if (addressed != 0) {
        delete msg;
        return addressed;
    }
    DataMessage* reply;
    uint8_t res = AskSpace(this, msg, reply, timeout);
    // A reply without data leaves *result null and resultsize 0, but res is still returned. If the
    // caller passed no result pointer, the copy is freed at once.
    if (reply) {
        uint32_t size = 0;
        char* copy = reply->getDataCopy(CTRLKEY_REPLYDATA, size);
        if (copy && result) {
            *result = copy;
            resultsize = size;
        } else {
            delete[] copy;
        }
        delete reply;
    }
    return res;
}

// This form uses neither the lock nor a trigger record: the caller gives the target system
// directly, and the call deletes msg on every path.
uint8_t MyrAPI::queryRemoteCatalog(DataMessage** resultMsg, const char* componentName,
                                   uint32_t ipAddress, uint16_t port, DataMessage* msg,
                                   uint32_t timeout) {
    if (resultMsg)
        *resultMsg = nullptr;
    if (!msg)
        return QUERY_FAILED;
    MakeIntersystem(msg, actingCompID(), componentName ? componentName : "", ipAddress, port);
    DataMessage* reply;
    uint8_t result = AskSpace(this, msg, reply, timeout);
    if (resultMsg)
        *resultMsg = reply;
    else
        delete reply;
    return result;
}

// If the address string is null or does not resolve, the call returns QUERY_NOT_AVAILABLE and
// deletes msg. A null msg with a good address gets QUERY_FAILED from the numeric form.
uint8_t MyrAPI::queryRemoteCatalog(DataMessage** resultMsg, const char* componentName,
                                   const char* ipAddress, uint16_t port, DataMessage* msg,
                                   uint32_t timeout) {
    if (resultMsg)
        *resultMsg = nullptr;
    uint32_t address = 0;
    if (!ipAddress || !utils::LookupIPAddress(ipAddress, address)) {
        delete msg;
        return QUERY_NOT_AVAILABLE;
    }
    return queryRemoteCatalog(resultMsg, componentName, address, port, msg, timeout);
}

// chosenAddress is a 1-based index of the last address that answered, and 0 means none. With three
// addresses and chosenAddress 2, ipAddresses[1] is tried first. If that gives QUERY_NOT_REACHABLE,
// the whole list is scanned from index 0, and chosenAddress becomes the index plus one of the
// first address that answers.
uint8_t MyrAPI::queryRemoteCatalog(DataMessage** resultMsg, uint32_t& chosenAddress,
                                   const char* componentName, const uint32_t* ipAddresses,
                                   uint32_t numAddresses, uint16_t port, DataMessage* msg,
                                   uint32_t timeout) {
    if (resultMsg)
        *resultMsg = nullptr;
    if (!msg)
        return QUERY_FAILED;
    if (chosenAddress > numAddresses || (!ipAddresses && numAddresses)) {
        delete msg;
        return QUERY_NOT_AVAILABLE;
    }
    if (chosenAddress != 0) {
        // Each try gets its own copy because the called form deletes the message it is given. The
        // original is kept for later tries and deleted once a try gives a result.
        uint8_t result = queryRemoteCatalog(resultMsg, componentName,
                                            ipAddresses[chosenAddress - 1], port, msg->copy(),
                                            timeout);
        if (result != QUERY_NOT_REACHABLE) {
            delete msg;
            return result;
        }
    }
    // chosenAddress is reset first, so it is 0 when every address is unreachable.
    chosenAddress = 0;
    for (uint32_t i = 0; i < numAddresses; i++) {
        uint8_t result =
            queryRemoteCatalog(resultMsg, componentName, ipAddresses[i], port, msg->copy(), timeout);
        // Any result other than QUERY_NOT_REACHABLE ends the scan, including failures and
        // time-outs, and that address is recorded.
        if (result != QUERY_NOT_REACHABLE) {
            chosenAddress = i + 1;
            delete msg;
            return result;
        }
    }
    delete msg;
    return QUERY_NOT_REACHABLE;
}

// ---------------------------------------------------------------------------
// Subscriptions, answers, system ids

bool MyrAPI::addSubscription(const char* xml) {
    // Not under the API's lock: the wait for the node's answer would hold
    // up every input handed to this crank meanwhile, and the count of what
    // it did not take at the space's end.
    DataMessage* msg = new DataMessage(CTRL_ADDSUBSCRIPTION, actingCompID(), 0, 5000, 0);
    // A null XML text is sent as an empty subscription string.
    msg->setString(CTRLKEY_SUBSCRIPTION, xml ? xml : "");
    DataMessage* reply;
    // Only the result code decides success; the reply's content is not read.
    uint8_t result = AskSpace(this, msg, reply, 5000);
    delete reply;
    return result == QUERY_SUCCESS;
}

// This takes ownership of msg: it goes to the space or is deleted, even when the guard or lock
// fails.
bool MyrAPI::queryReply(uint32_t id, uint8_t status, DataMessage* msg) {
    MyrAPICall call(this);
    // The hold is built without taking the lock; the lock is taken only after the call guard
    // passes, with a time limit.
    utils::MutexHold hold(apiMutex);
    if (!call || !hold.take(API_LOCK_MS, "Replying to query")) {
        delete msg;
        return false;
    }
    bool result = false;
    if (space)
        result = space->queryReply(id, status, msg);
    else
        delete msg;
    return result;
}

// Without data or with a size of 0, no message is built and a null message carries only the
// status.
bool MyrAPI::queryReply(uint32_t id, uint8_t status, const char* data, uint32_t size,
                        uint32_t count) {
    DataMessage* msg = nullptr;
    if (data && size) {
        msg = new DataMessage(CTRL_QUERY_REPLY, actingCompID());
        msg->setData(CTRLKEY_REPLYDATA, data, size);
        msg->setInt(CTRLKEY_REPLYCOUNT, (int64_t)count);
    }
    return queryReply(id, status, msg);
}

// This reads the space's manager without the API lock and returns whatever the manager builds.
DataMessage* MyrAPI::retrieveAllSystemIDs() {
    MyrAPICall call(this);
    if (!call || !space || !space->manager)
        return nullptr;
    return space->manager->retrieveAllSystemIDs();
}

// ---------------------------------------------------------------------------
// Signals and monitoring pages

bool MyrAPI::emitSignal(const char* name, DataMessage* msg) {
    MyrAPICall call(this);
    utils::MutexHold hold(apiMutex);
    if (!call || !hold.take(API_LOCK_MS, "emitSignal")) {
        delete msg;
        return false;
    }
    // The signal name is looked up in the current trigger's record, and the record's type replaces
    // any type already set on msg.
    SignalSpec* s = (currentTriggerSpec && name) ? currentTriggerSpec->getSignalSpec(name) : nullptr;
    if (!s || !space) {
        hold.release();
        delete msg;
        return false;
    }
    // A null msg is replaced by an empty message, so a signal can be sent with no content.
    if (!msg)
        msg = new DataMessage();
    MyrType type = s->type;
    msg->setType(type);
    bool result = space->emitSignal(type, msg);
    return result;
}

// The lock is held only to look up the signal record. It is released during the wait, so other API
// calls are not held up for up to timeout ms, and the space pointer is kept in a local for that
// wait.
DataMessage* MyrAPI::waitForSignal(const char* name, uint32_t timeout, uint64_t lastReceivedTime) {
    MyrAPICall call(this);
    utils::MutexHold hold(apiMutex);
    if (!call || !hold.take(3000, "waitForSignal"))
        return nullptr;
    SignalSpec* s = (currentTriggerSpec && name) ? currentTriggerSpec->getSignalSpec(name) : nullptr;
    if (!s || !space) {
        hold.release();
        return nullptr;
    }
    MyrType type = s->type;
    MyrSpace* owner = space;
    hold.release();
    DataMessage* signal = owner->waitForSignal(type, timeout, lastReceivedTime);
    if (!signal)
        return nullptr;
    // The signal becomes the API's current one under the lock; without it
    // the current signal (which a thread holding the lock may be reading)
    // stays, and the signal taken is freed: nothing was had.
    if (!hold.take(3000, "waitForSignal")) {
        delete signal;
        return nullptr;
    }
    // keptSignal is null while currentSignalMsg is switched, and it is set to the new signal only
    // after the old message has been released.
    keptSignal.store(nullptr);
    ReleaseHeld(currentSignalMsg);
    currentSignalMsg = signal;
    keptSignal.store(signal);
    // If a thread hand-over object is registered, it is told which signal this API call took.
    if (MyrAPIHandOver* handOver = MyrAPIThreadHandOver())
        handOver->taken(this, signal);
    return signal;
}

bool MyrAPI::addMyrProbeCustomView(const char* name, const char* templateURL) {
    MyrAPICall call(this);
    if (!call || !space)
        return false;
    return space->addMyrProbeCustomView(actingCompID(), name, templateURL);
}

// Removing a view means registering the same name with an empty template URL.
bool MyrAPI::removeMyrProbeCustomView(const char* name) {
    return addMyrProbeCustomView(name, "");
}

}  // namespace tevaku
