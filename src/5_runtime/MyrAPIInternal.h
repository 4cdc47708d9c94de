// Helpers shared by the MyrAPI sources.
#ifndef ZULTA_MYRAPIINTERNAL_H
#define ZULTA_MYRAPIINTERNAL_H

#include <atomic>
#include <cstdint>

#include <zulta/Utils.h>

namespace tevaku {

class MyrAPI;
class DataMessage;

// Frees what `held` points at, clearing the pointer first: a child forked
// while the object is being freed finds the pointer cleared and never frees
// it again. (A fork does not wait for the API's lock.)
template <typename T>
void ReleaseHeld(T*& held) {
    T* previous = held;
    held = nullptr;
    delete previous;
    ZULTA_STEP_POINT("MyrAPI.released");
}

// The same for a map of held messages (a trigger group's members).
template <typename Map>
void ReleaseGroup(Map& held) {
    Map previous;
    previous.swap(held);
    for (auto& m : previous)
        delete m.second;
}

// Records run, input and output figures for the API's current component in
// the component table; false when there is no table or no component.
bool MyrAPIAddComponentStats(MyrAPI* api, uint8_t status, uint64_t cpuTicks,
                             DataMessage* inputMsg, DataMessage* outputMsg, uint32_t runCount,
                             uint32_t cycleCount);

// Takes over what a wait returns while the wait still holds the API lock.
// The API frees its current message, group members and signal at its next
// wait, which may run on another thread as soon as the lock is left: a
// caller that keeps them beyond that copies them here. Called once per wait
// that took an input (msg is what the wait returns, null for a trigger
// group without a message, and the group members are those of this input)
// or a signal; never for a wait that took nothing. It must not wait for
// anything.
class MyrAPIHandOver {
public:
    virtual void taken(MyrAPI* api, DataMessage* msg) = 0;

protected:
    ~MyrAPIHandOver() = default;
};

// The hand-over of the waits that this thread makes while the scope lives.
class MyrAPIHandOverScope {
public:
    explicit MyrAPIHandOverScope(MyrAPIHandOver* handOver);
    ~MyrAPIHandOverScope();

private:
    MyrAPIHandOver* outer;
    MyrAPIHandOverScope(const MyrAPIHandOverScope&) = delete;
    MyrAPIHandOverScope& operator=(const MyrAPIHandOverScope&) = delete;
};

// The hand-over set on this thread, or null.
MyrAPIHandOver* MyrAPIThreadHandOver();

// Makes compID the component of the API's own crank, for which the API acts
// outside a run; an API that runs nothing acts for it at once. False, with
// nothing changed, when the API lock was not had.
bool MyrAPISetHomeComponent(MyrAPI* api, uint32_t compID);

// One kit call through an API that may reach its space: counted while it
// lives, and open (true) unless the API has ended, in which case the call
// returns at once. The space that ends an API waits until the calls under
// way have left (MyrAPIEnd) before anything they use goes.
class MyrAPICall {
public:
    explicit MyrAPICall(MyrAPI* api);
    ~MyrAPICall();
    explicit operator bool() const { return open; }

private:
    MyrAPI* api;
    bool open;
    MyrAPICall(const MyrAPICall&) = delete;
    MyrAPICall& operator=(const MyrAPICall&) = delete;
};

// The bytes an input (trigger and message) holds while queued on an API.
uint64_t InputBytes(const DataMessage* trigger, const DataMessage* msg);

// Queues an input for the crank as addInputTrigger does, within the API's
// bound: the bound is checked and the input queued in one hold of the API
// lock. With no room the result is CRANKAPI_FULL and nothing is taken;
// `runQueued` says on entry whether the caller can run the crank, and on
// return whether it must: the crank ended its run with inputs still queued
// (nothing else would make room), and the run is marked under way.
uint8_t MyrAPIQueueInput(MyrAPI* api, uint32_t crankID, uint32_t compID, DataMessage* trigger, DataMessage* msg,
                         bool& runQueued);

// Forgets a run that no thread runs any more (its end could not have the
// API's lock as its space stopped, say), so that the next input is run
// rather than queued for it; no figures are recorded for it. Takes the
// API's lock within ms; when it is not had (false), the run is marked to be
// forgotten by the next holder of the lock, before it reads or starts a run
// (MyrAPISettleRun): it is never left marked as under way for good.
bool MyrAPIForgetRun(MyrAPI* api, uint32_t ms);
// Forgets the run now when it was marked to be (the caller holds the
// API's lock).
void MyrAPISettleRun(MyrAPI* api);

// Ends the API for a crank that is still running when its space ends: every
// kit call it makes from now on returns at once, and a wait under way is
// woken. Waits up to ms for the calls under way to leave; false if some
// did not.
bool MyrAPIEnd(MyrAPI* api, uint32_t ms);

class MyrSpace;
// Whether the space has ended its input waits (MyrSpace::shutdown).
bool MyrSpaceInputsEnded(const MyrSpace* space);
// Counts in the space's drop report an input of the component that a wait
// threw away unread: not guaranteed, with more than
// MYRAPI_MAXQUEUEDNONGUARANTEED inputs queued behind it.
void MyrSpaceCountNotGuaranteed(MyrSpace* space, uint32_t compID);
// Whether a component's log line may still go to the node: always until
// the space's inputs have ended, then for a few lines more.
bool MyrSpaceMayLogLate(MyrSpace* space);
// Whether the calling thread is a pool thread of the space.
bool MyrSpaceOnPoolThread(const MyrSpace* space);
// Whether the calling thread is the pool thread of that record.
bool MyrSpaceIsThisPoolThread(const void* record);

// What MyrSpace::isConnected finds now, found without logging or changing
// anything: the connection holds, the space is not connected (it returns
// false and does nothing), or why the connection is lost (it then resets the
// space, which deletes its APIs).
enum class MyrSpaceConnection : uint8_t { HOLDS, NONE, NODE_RESTARTED, NODE_NOT_RUNNING, NODE_SILENT, SLOT_LOST };
MyrSpaceConnection MyrSpaceCheckConnection(MyrSpace* space, uint32_t timeoutMS);
// What MyrSpace::isConnected does with what it found: a lost connection is
// logged with its cause and the space reset. True when the connection holds.
bool MyrSpaceAnswerConnection(MyrSpace* space, MyrSpaceConnection found);

// Counts a use of the space's memory manager outside the pool lock (a post,
// a signal, a check of the connection) for as long as it lives: the manager
// is deleted only once none is counted.
struct ManagerInUse {
    explicit ManagerInUse(std::atomic<uint32_t>& c) : count(c) { count.fetch_add(1); }
    ~ManagerInUse() { count.fetch_sub(1); }
    std::atomic<uint32_t>& count;
};

struct TriggerSpec;

// The API's current trigger record lent to a reader outside the kit, with
// the API lock held: until the reader gives it back, a wait that takes
// another trigger keeps the record's copy instead of freeing it, since the
// reader may still be reading it on another thread. Null when there is none.
TriggerSpec* MyrAPILendTriggerSpec(MyrAPI* api);
// The reader no longer reads any record it was lent: the copies kept for it
// are freed. Takes the API lock within lockMS; false (nothing freed, tried
// again next time) when it could not be had.
bool MyrAPIReturnTriggerSpecs(MyrAPI* api, uint32_t lockMS);

// Whether a space of this process holds the API now (each space's pool lock
// had for at most timeoutMS; a space whose lock was not had counts as not
// holding it). For a host that is handed an API by its address.
bool MyrSpaceHoldsAPI(const MyrAPI* api, uint32_t timeoutMS);

}  // namespace tevaku

#endif  // ZULTA_MYRAPIINTERNAL_H
