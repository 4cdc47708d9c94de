// MyrAPI: inputs and runs, the current trigger, crank details and posting.
#include <zulta/MyrAPI.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryManager.h>
#include <zulta/MyrSpace.h>
#include <zulta/MyrTime.h>
#include "MyrAPIInternal.h"
#include <zulta/Subscriptions.h>

namespace tevaku {

namespace {

const uint32_t API_LOCK_MS = 1000;

// Microseconds from `from` to `to`, 0 when time ran backwards, cut to 32 bits.
uint32_t Elapsed32(uint64_t from, uint64_t to) {
    if (to <= from)
        return 0;
    uint64_t d = to - from;
    return d > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)d;
}

}  // namespace

// The bytes an input holds while it is queued on an API.
uint64_t InputBytes(const DataMessage* trigger, const DataMessage* msg) {
    return (trigger ? trigger->getSize() : 0) + (msg ? msg->getSize() : 0);
}

namespace {

uint64_t ThreadTicks() {
    uint64_t ticks = 0;
    utils::GetCPUTicks(ticks);
    return ticks;
}

DataMapsMemory* DataMaps(MyrAPI* api) {
    if (api->ended || !api->space || !api->space->manager)
        return nullptr;
    return api->space->manager->dataMapsMemory;
}

void AddStats(MyrAPI* api, uint8_t status, uint64_t cpu, DataMessage* in, DataMessage* out,
              uint32_t runCount, uint32_t cycleCount) {
    MyrAPIAddComponentStats(api, status, cpu, in, out, runCount, cycleCount);
}

}  // namespace

MyrAPI::MyrAPI(MyrSpace* owner)
    : space(owner),
      startedRunning(0),
      shouldContinueRunning(false),
      currentCrankID(0),
      currentCompID(0),
      msgReceivedCount(0),
      msgInputCount(0),
      msgSentCount(0),
      msgPostedCount(0),
      lastCPUTicks(0),
      lastWallTime(0),
      chainCPUTicks(0),
      chainWallTime(0),
      chainCount(0),
      inputQueueSemaphore(0x7FFFFFFF),
      autoDelete(true),
      currentTriggerMsg(nullptr),
      currentMsg(nullptr),
      currentSignalMsg(nullptr),
      currentTriggerSpec(nullptr),
      triggerCopy(nullptr) {
    currentTriggerName[0] = 0;
    commandlineBasedir[0] = 0;
}

MyrAPI::~MyrAPI() {
    shouldContinueRunning = false;
    // Without the lock nothing it guards is freed (the timed-lock rule in
    // MyrAPI.h): a thread that holds it may still be reading it.
    utils::MutexHold hold(apiMutex, 2000, "~MyrAPI");
    if (!hold)
        return;
    space = nullptr;
    // Each pointer is cleared before what it held is freed: a child forked
    // meanwhile never frees it a second time.
    ReleaseHeld(currentTriggerMsg);
    keptInput.store(nullptr);
    ReleaseHeld(currentMsg);
    keptSignal.store(nullptr);
    ReleaseHeld(currentSignalMsg);
    keptGroup.store(false);
    ReleaseGroup(currentGroupMap);
    for (auto& p : inputQueue) {
        delete p.first;
        delete p.second;
    }
    inputQueue.clear();
    queuedBytes = 0;
    currentTriggerSpec = nullptr;
    delete[] triggerCopy;
    triggerCopy = nullptr;
    for (uint64_t* lent : lentTriggerCopies)
        delete[] lent;
    lentTriggerCopies.clear();
    triggerCopyLent = false;
}

MyrAPICall::MyrAPICall(MyrAPI* a) : api(a), open(false) {
    // Counted before the flag is read; MyrAPIEnd sets the flag before it
    // reads the count: a call either sees the flag or is waited for.
    api->callsUnderWay.fetch_add(1);
    open = !api->ended.load();
}

MyrAPICall::~MyrAPICall() { api->callsUnderWay.fetch_sub(1); }

bool MyrAPIEnd(MyrAPI* api, uint32_t ms) {
    api->ended.store(true);
    const uint64_t until = GetMonotonicTime() + static_cast<uint64_t>(ms) * 1000u;
    for (;;) {
        if (api->callsUnderWay.load() == 0)
            return true;
        // A wait for input under way wakes and finds the API ended.
        api->inputQueueSemaphore.signal();
        if (GetMonotonicTime() >= until)
            return false;
        utils::Sleep(2);
    }
}

MyrAPI* MyrAPI::fromPython(uint64_t address) {
    return reinterpret_cast<MyrAPI*>(address);
}

const char* MyrAPI::fromPythonAddressOf(uint64_t address) {
    return reinterpret_cast<const char*>(address);
}

// ---------------------------------------------------------------------------
// Runs

bool MyrAPI::isRunning() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "isRunning");
    if (!hold)
        return false;
    MyrAPISettleRun(this);
    bool running = startedRunning != 0;
    return running;
}

namespace {
// True once the API's space has ended its input waits (its shutdown, after
// the cranks and waiting threads took what was queued for them, or had
// their time to): every wait ends at once, and no run begins.
bool InputsEnded(MyrAPI* api) { return api->ended || (api->space && MyrSpaceInputsEnded(api->space)); }
}  // namespace

// A crank that loops on this ends with its space's inputs: its waits would
// return nothing from then on, at once.
bool MyrAPI::shouldContinue() { return shouldContinueRunning && !InputsEnded(this); }

bool MyrAPI::stop() {
    shouldContinueRunning = false;
    return true;
}

bool MyrAPI::begin() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "begin");
    if (!hold)
        return false;
    MyrAPISettleRun(this);
    // No run begins once the space's stop has begun. The flag is set before
    // the look: stop clears it without the lock, after the space marks its
    // inputs ended, so either this look sees the mark or stop's clearing
    // comes after this setting.
    shouldContinueRunning = true;
    if (InputsEnded(this)) {
        shouldContinueRunning = false;
        return false;
    }
    startedRunning = GetTimeNow();
    lastCPUTicks = ThreadTicks();
    lastWallTime = startedRunning;
    AddStats(this, 2, 0, nullptr, nullptr, 1, 0);
    return true;
}

// Ends the run; the caller holds the API lock.
static void EndRun(MyrAPI* api) {
    ZULTA_REQUIRE_HELD(api->apiMutex, "EndRun");
    api->startedRunning = 0;
    api->currentCrankID = 0;
    uint64_t ticks = ThreadTicks();
    AddStats(api, 4, ticks > api->lastCPUTicks ? ticks - api->lastCPUTicks : 0, nullptr, nullptr,
             0, 0);
    api->currentCompID = 0;
    api->lastCPUTicks = ticks;
    api->lastWallTime = GetTimeNow();
}

bool MyrAPI::finishUnlessQueued() {
    // The look at the queue and the end of the run are one hold of the lock:
    // an input queued in between would be told the run is under way and then
    // wait for the next trigger. Without the lock the run is kept; the
    // running thread looks again.
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "finishUnlessQueued");
    if (!hold)
        return false;
    bool queued = shouldContinueRunning && !inputQueue.empty();
    if (!queued)
        EndRun(this);
    hold.release();
    return !queued;
}

bool MyrAPI::finish() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "finish");
    if (!hold)
        return false;
    EndRun(this);
    return true;
}

bool MyrAPIForgetRun(MyrAPI* api, uint32_t ms) {
    // Marked first: a holder that leaves the lock while this waits settles
    // it then, and so does whoever has the lock next when this wait runs out.
    api->runToForget = true;
    utils::MutexHold hold(api->apiMutex, ms, "forgetRun");
    if (!hold) {
        LogSystem::LogSystemPrint(0, LOG_SPACE, 1,
                                  "A crank API's lock stayed busy for %u ms: the run no thread runs is forgotten "
                                  "by its next holder",
                                  static_cast<unsigned>(ms));
        return false;
    }
    MyrAPISettleRun(api);
    return true;
}

void MyrAPISettleRun(MyrAPI* api) {
    ZULTA_REQUIRE_HELD(api->apiMutex, "MyrAPISettleRun");
    if (!api->runToForget.exchange(false))
        return;
    api->startedRunning = 0;
    api->currentCrankID = 0;
    api->currentCompID = 0;
}

namespace {

// Whether an input of `bytes` more stays within the API's bound (the caller
// holds the API lock). An input larger than the bound is taken once nothing
// else is queued.
bool RoomFor(const MyrAPI* api, uint64_t bytes) {
    ZULTA_REQUIRE_HELD(api->apiMutex, "RoomFor");
    return api->inputQueue.empty() || (api->inputQueue.size() < MYRAPI_MAXQUEUEDINPUTS &&
                                       api->queuedBytes + bytes <= MYRAPI_MAXQUEUEDBYTES);
}

// Queues an input, in one hold of the API lock: the bound (when `bounded`)
// is checked and the input queued in the same step. With no room the
// result is CRANKAPI_FULL and nothing is taken; `runQueued` (asked for by
// the caller, which can run the crank) is then set when the crank ended its
// run with inputs still queued (it returned a negative result, say): the
// run is marked under way and the caller runs it, as nothing else would
// make room.
uint8_t QueueInput(MyrAPI* api, uint32_t& homeCompID, uint32_t crankID, uint32_t compID, DataMessage* trigger,
                   DataMessage* msg, bool bounded, bool& runQueued) {
    const bool mayRun = runQueued;
    runQueued = false;
    utils::MutexHold hold(api->apiMutex, API_LOCK_MS, "addInputTrigger");
    if (!hold)
        return CRANKAPI_FAILED;
    MyrAPISettleRun(api);
    const bool running = api->startedRunning != 0 && api->currentCrankID != 0;
    if (bounded && !RoomFor(api, InputBytes(trigger, msg))) {
        if (mayRun && !running && !api->inputQueue.empty()) {
            api->currentCrankID = crankID;
            api->currentCompID = compID;
            api->startedRunning = GetTimeNow();
            runQueued = true;
        }
        hold.release();
        return CRANKAPI_FULL;
    }
    api->msgReceivedCount++;
    uint8_t result;
    if (running) {
        if (api->currentCrankID != crankID) {
            hold.release();
            return CRANKAPI_INUSE;
        }
        result = CRANKAPI_RUNNING;
    } else {
        // The caller runs the crank now: mark the API as taken before the
        // lock is left, so a second input that arrives before the run
        // begins is queued for this run instead of starting another one.
        api->currentCrankID = crankID;
        api->currentCompID = compID;
        if (homeCompID == 0)
            homeCompID = compID;
        api->startedRunning = GetTimeNow();
        result = CRANKAPI_IDLE;
    }
    api->inputQueue.emplace_back(trigger, msg);
    api->queuedBytes += InputBytes(trigger, msg);
    hold.release();
    // Posted with the lock left, so the woken crank does not block on it.
    api->inputQueueSemaphore.signal();
    return result;
}

}  // namespace

uint8_t MyrAPI::addInputTrigger(uint32_t crankID, uint32_t compID, DataMessage* trigger,
                                DataMessage* msg) {
    bool runQueued = false;
    return QueueInput(this, homeCompID, crankID, compID, trigger, msg, false, runQueued);
}

uint8_t MyrAPIQueueInput(MyrAPI* api, uint32_t crankID, uint32_t compID, DataMessage* trigger, DataMessage* msg,
                         bool& runQueued) {
    return QueueInput(api, api->homeCompID, crankID, compID, trigger, msg, true, runQueued);
}

bool MyrAPI::hasRoomFor(uint64_t bytes) {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "hasRoomFor");
    if (!hold)
        return false;
    bool room = RoomFor(this, bytes);
    return room;
}

uint32_t MyrAPI::getInputQueueSize() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "getInputQueueSize");
    if (!hold)
        return 0;
    uint32_t n = (uint32_t)inputQueue.size();
    return n;
}

uint64_t MyrAPI::checkLastWaitForMessage() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "checkLastWaitForMessage");
    if (!hold)
        return 0;
    MyrAPISettleRun(this);
    uint64_t result = 0;
    if (startedRunning != 0 && currentCrankID != 0 && !inputQueue.empty()) {
        int64_t age = (int64_t)(GetTimeNow() - lastWallTime);
        if (age > 5000 * 1000LL)
            result = lastWallTime;
    }
    return result;
}

TriggerSpec* MyrAPILendTriggerSpec(MyrAPI* api) {
    ZULTA_REQUIRE_HELD(api->apiMutex, "MyrAPILendTriggerSpec");
    if (api->currentTriggerSpec)
        api->triggerCopyLent = true;
    return api->currentTriggerSpec;
}

bool MyrAPIReturnTriggerSpecs(MyrAPI* api, uint32_t lockMS) {
    utils::MutexHold hold(api->apiMutex, lockMS);
    if (!hold)
        return false;
    std::vector<uint64_t*> lent;
    lent.swap(api->lentTriggerCopies);
    api->triggerCopyLent = false;
    hold.release();
    for (uint64_t* copy : lent)
        delete[] copy;
    return true;
}

// ---------------------------------------------------------------------------
// Input

// Makes `trigger` the current trigger message. The packed record is copied
// into aligned storage and used only when it checks out against the bytes of
// the entry; a trigger-group record gives the name alone.
void TakeTrigger(MyrAPI* api, DataMessage* trigger, uint64_t*& copy) {
    ZULTA_REQUIRE_HELD(api->apiMutex, "TakeTrigger");
    DataMessage* previous = api->currentTriggerMsg;
    api->currentTriggerMsg = trigger;
    delete previous;
    api->currentTriggerSpec = nullptr;
    uint64_t* previousCopy = copy;
    copy = nullptr;
    if (previousCopy && api->triggerCopyLent)
        api->lentTriggerCopies.push_back(previousCopy);
    else
        delete[] previousCopy;
    api->triggerCopyLent = false;
    api->currentTriggerName[0] = 0;

    uint32_t size = 0;
    const char* data = trigger->getData(CTRLKEY_TRIGGERSPEC, size);
    if (!data || size < 8)
        return;
    if (TriggerSpec::Validate(data, size)) {
        copy = new uint64_t[(size + 7) / 8];
        std::memcpy(copy, data, size);
        api->currentTriggerSpec = reinterpret_cast<TriggerSpec*>(copy);
        const char* name = api->currentTriggerSpec->name;
        size_t len = strnlen(name, 256);
        std::memcpy(api->currentTriggerName, name, len);
        api->currentTriggerName[len] = 0;
    } else if (TriggerGroupSpec::Validate(data, size)) {
        TriggerGroupSpec head;
        std::memcpy(&head, data, sizeof(head));
        size_t len = strnlen(head.name, 256);
        std::memcpy(api->currentTriggerName, head.name, len);
        api->currentTriggerName[len] = 0;
    }
}

namespace {

thread_local MyrAPIHandOver* threadHandOver = nullptr;

// A group wait's part: the members and the name of the input it takes.
struct GroupTake {
    std::string* name;
    std::map<std::string, DataMessage*>* members;
};

// The input waits. With `group` the API's group map is freed first and
// filled from the input's trigger, in the same hold of the lock as the take,
// so that concurrent waits never see one another's members.
DataMessage* WaitForInput(MyrAPI* api, uint32_t ms, const char*& triggerName, const GroupTake* group,
                          uint64_t*& triggerCopy) {
    MyrAPICall call(api);
    if (!call)
        return nullptr;
    utils::MutexHold hold(api->apiMutex, API_LOCK_MS, "waitForNewMessage");
    if (!hold)
        return nullptr;
    if (group) {
        api->keptGroup.store(false);
        ReleaseGroup(api->currentGroupMap);
    }
    if (InputsEnded(api)) {
        hold.release();
        return nullptr;
    }
    if (!api->inputQueue.empty()) {
        // The input is taken without a wait: its post of the semaphore is
        // taken too (when it has been made), so a crank that takes queued
        // inputs this way does not leave a count behind for every one, each
        // of which would end a later wait at once with nothing to take.
        api->inputQueueSemaphore.wait(0);
    } else {
        hold.release();
        // A wake-up with nothing to take (a count whose input an earlier
        // wait took without waiting, its post coming just after; an input
        // a wait on another thread took first) does not end the wait: it
        // waits on for the rest of its time.
        const uint64_t until = GetTimeNow() + static_cast<uint64_t>(ms) * 1000u;
        uint32_t left = ms;
        bool woken = false, empty = true;
        for (;;) {
            woken = api->inputQueueSemaphore.wait(left);
            if (!woken)
                break;
            if (!hold.take(API_LOCK_MS, "waitForNewMessage"))
                return nullptr;
            if (InputsEnded(api)) {
                // The space's shutdown wakes one waiter once its cranks
                // have had their time to take what was queued; each passes
                // the wake-up on to the next, and what is still queued is
                // left to the shutdown to count.
                api->inputQueueSemaphore.signal();
                hold.release();
                return nullptr;
            }
            empty = api->inputQueue.empty();
            const uint64_t now = GetTimeNow();
            if (!empty || now >= until)
                break;
            hold.release();
            left = static_cast<uint32_t>((until - now + 999) / 1000);
        }
        if (!woken || empty) {
            // The counts are the API's, which waits on other threads share.
            // (A wait that was woken still holds the lock.)
            if (hold.take(API_LOCK_MS, "waitForNewMessage")) {
                uint64_t ticks = ThreadTicks();
                AddStats(api, 3, ticks > api->lastCPUTicks ? ticks - api->lastCPUTicks : 0, nullptr, nullptr,
                         0, 1);
                api->lastCPUTicks = ticks;
                api->lastWallTime = GetTimeNow();
                api->chainCPUTicks = api->chainWallTime = api->chainCount = 0;
                hold.release();
            }
            return nullptr;
        }
    }

    // The previous input is freed: its pointer is cleared first, so a child
    // forked while it is being freed (the lock does not hold a fork back)
    // never frees it again.
    api->keptInput.store(nullptr);
    ReleaseHeld(api->currentMsg);

    auto pop = [api]() {
        std::pair<DataMessage*, DataMessage*> front = api->inputQueue.front();
        api->inputQueue.pop_front();
        const uint64_t bytes = InputBytes(front.first, front.second);
        api->queuedBytes = api->queuedBytes > bytes ? api->queuedBytes - bytes : 0;
        return front;
    };
    // A trigger queued without its message (the space's pool queues it so)
    // carries it: it is copied out as the input is taken.
    auto withMessage = [](std::pair<DataMessage*, DataMessage*>& in) {
        if (in.first && !in.second)
            in.second = in.first->getAttachedMessageCopy(CTRLKEY_MESSAGE);
    };
    std::pair<DataMessage*, DataMessage*> input = pop();
    withMessage(input);
    // Thrown away unread, and counted in the space's drop report.
    while (api->inputQueue.size() > MYRAPI_MAXQUEUEDNONGUARANTEED && input.second &&
           (input.second->getPolicy() & MESSAGE_NON_GUARANTEED)) {
        const uint32_t compID = input.first ? input.first->getTo() : input.second->getTo();
        delete input.first;
        delete input.second;
        if (api->space)
            MyrSpaceCountNotGuaranteed(api->space, compID);
        input = pop();
        withMessage(input);
    }
    DataMessage* trigger = input.first;
    DataMessage* msg = input.second;

    if (trigger) {
        TakeTrigger(api, trigger, triggerCopy);
        triggerName = api->currentTriggerName;
    } else {
        triggerName = nullptr;
    }

    if (api->autoDelete) {
        api->currentMsg = msg;
        api->keptInput.store(msg);
    }

    if (trigger && msg) {
        api->chainCPUTicks = msg->getChainCPUTime();
        api->chainWallTime = msg->getChainWallTime();
        api->chainCount = msg->getChainCount();
    } else {
        api->chainCPUTicks = api->chainWallTime = api->chainCount = 0;
    }

    if (group && trigger) {
        if (api->currentTriggerMsg && api->currentTriggerMsg->getType() == CTRL_TRIGGER_GROUP) {
            api->currentGroupMap = api->currentTriggerMsg->getAttachedMessageMap(CTRLKEY_MEMBERS);
            api->keptGroup.store(!api->currentGroupMap.empty());
            *group->name = api->currentTriggerName;
        } else if (msg) {
            *group->name = api->currentTriggerName;
        }
    }
    if (group)
        *group->members = api->currentGroupMap;
    if (threadHandOver)
        threadHandOver->taken(api, msg);

    // Counted before the lock is left: a wait on another thread may free
    // the message as soon as it takes the lock.
    uint64_t ticks = ThreadTicks();
    AddStats(api, 3, ticks > api->lastCPUTicks ? ticks - api->lastCPUTicks : 0, msg, nullptr, 0, 1);
    api->lastCPUTicks = ticks;
    api->lastWallTime = GetTimeNow();
    api->msgInputCount++;
    return msg;
}

}  // namespace

MyrAPIHandOverScope::MyrAPIHandOverScope(MyrAPIHandOver* handOver) : outer(threadHandOver) {
    threadHandOver = handOver;
}

MyrAPIHandOverScope::~MyrAPIHandOverScope() { threadHandOver = outer; }

MyrAPIHandOver* MyrAPIThreadHandOver() { return threadHandOver; }

DataMessage* MyrAPI::waitForNewMessage(uint32_t ms) {
    const char* name = nullptr;
    return waitForNewMessage(ms, name);
}

DataMessage* MyrAPI::waitForNewMessage(uint32_t ms, const char*& triggerName) {
    return WaitForInput(this, ms, triggerName, nullptr, triggerCopy);
}

std::map<std::string, DataMessage*> MyrAPI::waitForNewMessageGroup(uint32_t ms,
                                                                   std::string& groupName) {
    groupName.clear();
    std::map<std::string, DataMessage*> members;
    const GroupTake group = {&groupName, &members};
    const char* name = nullptr;
    DataMessage* msg = WaitForInput(this, ms, name, &group, triggerCopy);
    // The group form hands out the members only; a message the caller would
    // own (auto-delete off) has no way out, so it is not kept.
    if (msg && !autoDelete)
        delete msg;
    return members;
}

bool MyrAPI::setAutoDelete(bool autoDel) {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "setAutoDelete");
    if (!hold)
        return false;
    autoDelete = autoDel;
    return true;
}

uint64_t MyrAPI::getCurrentMessageReceiveTime() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "getCurrentMessageReceiveTime");
    if (!hold)
        return 0;
    uint64_t t = 0;
    if (currentTriggerMsg)
        t = currentTriggerMsg->getRecvTime();
    if (!t && currentMsg)
        t = currentMsg->getRecvTime();
    return t;
}

// ---------------------------------------------------------------------------
// Current trigger

// Read under the lock, as a wait on another thread replaces the trigger
// (and frees its record) while it holds it.
std::string MyrAPI::getCurrentTriggerName() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "getCurrentTriggerName");
    if (!hold)
        return std::string();
    std::string name(currentTriggerName);
    return name;
}

MyrContext MyrAPI::getCurrentTriggerContext() {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "getCurrentTriggerContext");
    if (!hold)
        return NOCONTEXT;
    MyrContext context = currentTriggerSpec ? currentTriggerSpec->context : NOCONTEXT;
    return context;
}

bool MyrAPI::hasCurrentRetrieveName(const char* name) {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "hasCurrentRetrieveName");
    if (!hold)
        return false;
    bool has = currentTriggerSpec && name && currentTriggerSpec->getRetrieveSpec(name);
    return has;
}

bool MyrAPI::hasCurrentSignalName(const char* name) {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "hasCurrentSignalName");
    if (!hold)
        return false;
    bool has = currentTriggerSpec && name && currentTriggerSpec->getSignalSpec(name);
    return has;
}

bool MyrAPI::hasCurrentQueryName(const char* name) {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "hasCurrentQueryName");
    if (!hold)
        return false;
    bool has = currentTriggerSpec && name && currentTriggerSpec->getQuerySpec(name);
    return has;
}

bool MyrAPI::hasCurrentPostName(const char* name) {
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "hasCurrentPostName");
    if (!hold)
        return false;
    bool has = currentTriggerSpec && name && currentTriggerSpec->getPostSpec(name);
    return has;
}

std::set<std::string> MyrAPI::getCurrentPostNames() {
    std::set<std::string> names;
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "getCurrentPostNames");
    if (!hold)
        return names;
    if (currentTriggerSpec) {
        for (uint32_t i = 0; i < currentTriggerSpec->postCount; i++) {
            const PostSpec* p = currentTriggerSpec->getPostSpec(i);
            if (!p)
                break;
            names.insert(std::string(p->name, strnlen(p->name, sizeof(p->name))));
        }
    }
    return names;
}

// ---------------------------------------------------------------------------
// Names and crank details

std::string MyrAPI::getCommandlineBasedir() {
    return std::string(commandlineBasedir);
}

bool MyrAPI::setCommandlineBasedir(const char* dir) {
    utils::strcpyavail(commandlineBasedir, dir ? dir : "", sizeof(commandlineBasedir), true);
    return true;
}

bool MyrAPI::getCurrentScriptLanguage(char* language, uint32_t maxSize) {
    MyrAPICall call(this);
    DataMapsMemory* dm = DataMaps(this);
    return dm && language && maxSize &&
           dm->getCrankLanguage((uint16_t)currentCrankID, language, maxSize);
}

bool MyrAPI::getCurrentScript(char* script, uint32_t maxSize) {
    MyrAPICall call(this);
    DataMapsMemory* dm = DataMaps(this);
    return dm && script && maxSize && dm->getCrankScript((uint16_t)currentCrankID, script, maxSize);
}

bool MyrAPI::getCurrentScriptFilename(char* filename, uint32_t maxSize) {
    MyrAPICall call(this);
    DataMapsMemory* dm = DataMaps(this);
    return dm && filename && maxSize &&
           dm->getCrankLibraryFilename((uint16_t)currentCrankID, filename, maxSize);
}

std::string MyrAPI::getCurrentScriptLanguage() {
    std::vector<char> buf(1025, 0);
    if (!getCurrentScriptLanguage(buf.data(), 1024))
        return std::string();
    return std::string(buf.data(), strnlen(buf.data(), 1024));
}

std::string MyrAPI::getCurrentScript() {
    std::vector<char> buf(10241, 0);
    if (!getCurrentScript(buf.data(), 10240))
        return std::string();
    return std::string(buf.data(), strnlen(buf.data(), 10240));
}

std::string MyrAPI::getCurrentScriptFilename() {
    std::vector<char> buf(1025, 0);
    if (!getCurrentScriptFilename(buf.data(), 1024))
        return std::string();
    return std::string(buf.data(), strnlen(buf.data(), 1024));
}

std::string MyrAPI::typeToText(MyrType type) {
    MyrAPICall call(this);
    if (!call || !space || !space->manager)
        return std::string();
    return space->manager->typeToText(type);
}

std::string MyrAPI::contextToText(MyrContext context) {
    MyrAPICall call(this);
    if (!call || !space || !space->manager)
        return std::string();
    return space->manager->contextToText(context);
}

// ---------------------------------------------------------------------------
// Output

namespace {

// The post name a post by type gives: no post record bears it, so the
// records are chosen by the message's type.
const char* const kPostByType = "A non-existing postname";

// Why a post found none of its records: the current trigger (the one of the
// last input taken through this API; it stays current after its run) and
// what its records lack.
std::string NoPostRecord(const TriggerSpec& trigger, const char* triggerName, const char* postName,
                         const DataMessage* msg) {
    std::string text = "the current trigger '" + std::string(triggerName) + "' (trigger " +
                       std::to_string(trigger.id) + ", crank " + std::to_string(trigger.crankID) +
                       ", from the last input taken through this API) has ";
    const std::string type = msg ? msg->getType().toString() : std::string();
    if (postName == kPostByType)
        return text + "no post of type " + type;
    if (!postName || !*postName)
        return text + "no post records";
    text += "no post named '" + std::string(postName) + "'";
    return msg && msg->getType().isValid() ? text + " nor one of type " + type : text;
}

// Whether the API keeps msg itself (and frees it at a later wait or at its
// end): its current input, a member of its current trigger group, its last
// signal. Under the API's lock.
bool KeptByAPI(const MyrAPI& api, const DataMessage* msg) {
    if (!msg)
        return false;
    if (msg == api.currentMsg || msg == api.currentSignalMsg)
        return true;
    for (const auto& member : api.currentGroupMap)
        if (member.second == msg)
            return true;
    return false;
}

// What a post out of context logs: the post, and what would have let it go.
std::string OutOfContext(const char* postName, const DataMessage* msg) {
    const std::string post = postName && *postName ? "post '" + std::string(postName) + "'"
                                                   : std::string("post without a name");
    const std::string why = post + ": no current trigger to choose post records by (this API has "
                                   "taken no triggered input yet)";
    if (!msg)
        return why + ", and no message to post; post a message of a valid type, or with a receiver "
                     "(setTo), or post after a wait has handed the API a triggered input";
    return why + ", and the message has neither a valid type nor a receiver; give it a type "
                 "(postOutputMessage by type) or a receiver (setTo), or post after a wait has handed "
                 "the API a triggered input";
}

// A post that goes nowhere frees the message it was given unless the API
// keeps it. With the lock that is known exactly; without it, from what the
// API keeps readable without the lock: while it keeps trigger group members
// nothing is freed, as a member cannot be told from another message.
void FreeUnlessKept(MyrAPI& api, DataMessage* msg, bool locked) {
    const bool kept = locked ? KeptByAPI(api, msg)
                             : msg && (msg == api.keptInput.load() || msg == api.keptSignal.load() ||
                                       api.keptGroup.load());
    if (!kept)
        delete msg;
}

}  // namespace

int32_t MyrAPI::postOutputMessage(const char* postName, DataMessage* msg) {
    // A crank whose space has ended posts nothing, at once. What its API
    // keeps stays (the crank may still read it); its lock, when free, still
    // tells what that is.
    MyrAPICall call(this);
    if (!call) {
        utils::MutexHold tried(apiMutex, 0);
        FreeUnlessKept(*this, msg, static_cast<bool>(tried));
        return POST_FAILED;
    }
    // A post refused because the space has shut down (its host's shutdown,
    // or its node's stop) is logged as that, not as a failed delivery.
    auto spaceDown = [this] { return space && space->hasShutdown(); };
    uint64_t ticks = ThreadTicks();
    utils::MutexHold hold(apiMutex, API_LOCK_MS, "postOutputMessage");
    if (!hold) {
        FreeUnlessKept(*this, msg, false);
        return POST_FAILED;
    }
    // Forwarding what a wait handed out: the API keeps its own, a copy goes.
    if (KeptByAPI(*this, msg))
        msg = new DataMessage(*msg);
    uint64_t now = GetTimeNow();
    uint32_t cycleCPU = Elapsed32(lastCPUTicks, ticks);
    uint32_t cycleWall = Elapsed32(lastWallTime, now);
    if (msg)
        msg->addTimeUsage(cycleCPU, cycleWall, chainCPUTicks, chainWallTime, chainCount + 1);
    uint32_t inputTag = currentMsg ? currentMsg->getTag() : 0;
    int32_t delivered = 0;
    int32_t failures = 0;

    if (currentTriggerSpec) {
        std::list<PostSpec*>* posts = currentTriggerSpec->getPostSpecs(postName);
        if (posts->empty() && msg) {
            delete posts;
            posts = currentTriggerSpec->getPostSpecs(msg->getType());
        }
        if (posts->empty()) {
            delete posts;
            const std::string why = NoPostRecord(*currentTriggerSpec, currentTriggerName, postName, msg);
            hold.release();
            logPrint(2, "Posting nothing - %s", why.c_str());
            delete msg;
            return POST_NOSPEC;
        }
        uint64_t ownTTL = msg ? msg->getTTL() : 0;
        if (!msg) {
            msg = new DataMessage();
            msg->addTimeUsage(cycleCPU, cycleWall, chainCPUTicks, chainWallTime, chainCount + 1);
        }
        if (inputTag && !msg->getTag())
            msg->setTag(inputTag);
        for (PostSpec* p : *posts) {
            if (p->contextchange.isValid()) {
                msg->setType(CTRL_CONTEXT_CHANGE);
                msg->setContextChange(p->contextchange);
            } else {
                msg->setType(p->type);
            }
            p->addContentToMsg(msg);
            msg->setMultiple(actingCompID(), p->to, p->tag, ownTTL ? ownTTL : p->ttl, p->policy,
                             GetTimeNow());
            if (space && space->postMessage(msg)) {
                delivered++;
            } else {
                if (!spaceDown())
                    logPrint(0, "Failed to deliver posted msg to %u", p->to);
                failures++;
            }
        }
        delete posts;
    } else {
        if (!msg) {
            hold.release();
            logPrint(1, "Posting none - out of context: %s", OutOfContext(postName, msg).c_str());
            return POST_OUTOFCONTEXT;
        }
        if (inputTag && !msg->getTag())
            msg->setTag(inputTag);
        if (msg->getTo() != 0 || msg->getType().isValid()) {
            if (space && space->postMessage(msg)) {
                delivered++;
            } else {
                if (!spaceDown())
                    logPrint(0, "Failed to post direct message to component %u", msg->getTo());
                failures++;
            }
        } else {
            hold.release();
            logPrint(1, "Posting none - out of context: %s", OutOfContext(postName, msg).c_str());
            delete msg;
            return POST_OUTOFCONTEXT;
        }
    }

    msgPostedCount++;
    msgSentCount += (uint32_t)delivered;
    if (delivered == 0 && spaceDown())
        logPrint(0, "Posting nothing - the space has shut down");
    else if (delivered == 0)
        logPrint(0, "No msgs were delivered at postOutputMessage");
    AddStats(this, 3, ticks > lastCPUTicks ? ticks - lastCPUTicks : 0, nullptr, msg, 0, 0);
    lastCPUTicks = ticks;
    hold.release();
    delete msg;
    if (delivered == 0 && failures > 0)
        return POST_FAILED;
    return delivered;
}

int32_t MyrAPI::postOutputMessage(MyrType msgType, DataMessage* msg) {
    if (msgType == NOTYPE)
        return postOutputMessage((const char*)nullptr, msg);
    if (!msg)
        msg = new DataMessage(msgType, 0);
    if (msg->getType() != msgType && !ended.load()) {
        // A message the API keeps is not retyped (its holder may still read
        // it): a copy of it is. (An ended API posts nothing: no retype.)
        utils::MutexHold hold(apiMutex, API_LOCK_MS, "postOutputMessage");
        if (!hold) {
            FreeUnlessKept(*this, msg, false);
            return POST_FAILED;
        }
        if (KeptByAPI(*this, msg))
            msg = new DataMessage(*msg);
        hold.release();
        msg->setType(msgType);
    }
    return postOutputMessage(kPostByType, msg);
}

}  // namespace tevaku
