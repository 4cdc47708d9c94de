// MyrSpace: the host of components inside one component process.  A space
// attaches to the shared memory of the node of a port, registers its process
// in the process table, serves the process's command queue on its main
// thread and runs its components' cranks on a pool of threads that wait on
// the process's message, signal and request queues.  Posted messages, signals
// and requests of the components leave the process through the space.
//
// TimeQueue turns periodic schedules into messages of a given type and tag.
#ifndef ZULTA_MYRSPACE_H
#define ZULTA_MYRSPACE_H

#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include "DataMessage.h"
#include "MemoryManager.h"
#include "ProcessMemory.h"
#include "ThreadManager.h"
#include "Types.h"
#include "Utils.h"

namespace tevaku {

class MyrAPI;
class SpacePool;
enum class MyrSpaceConnection : uint8_t;

// A crank: called with its component's API; a negative result ends the
// calling loop for the current input, zero or more asks to be called again
// while input is queued for it.
typedef int8_t (*CrankFunction)(MyrAPI* api);

// Result codes of a request through the space (and of the API's queries).
static const uint8_t QUERY_FAILED = 1;
static const uint8_t QUERY_TIMEOUT = 2;
static const uint8_t QUERY_NAME_UNKNOWN = 3;
static const uint8_t QUERY_COMPONENT_UNKNOWN = 4;
static const uint8_t QUERY_QUERYFAILED = 5;
static const uint8_t QUERY_SUCCESS = 6;
static const uint8_t QUERY_NOT_AVAILABLE = 7;
static const uint8_t QUERY_NOT_REACHABLE = 8;

// The pool's input queues, numbered as the pool numbers them (its wait
// counters and take locks). PoolQueueKind maps each to the process queue it
// is (ProcessMemory's QueueKind, numbered as the node's regions number their
// queues): the one place where the two numberings meet.
static const uint8_t PROCMESSAGE = 0;
static const uint8_t PROCSIGNAL = 1;
static const uint8_t PROCREQUEST = 2;
static const uint8_t POOL_QUEUES = 3;
#ifndef SWIG
inline uint8_t PoolQueueKind(uint8_t poolQueue) {
    return poolQueue == PROCMESSAGE ? QUEUE_MESSAGE : poolQueue == PROCREQUEST ? QUEUE_REQUEST : QUEUE_SIGNAL;
}
#endif

// One entry of the space's signal table: the last signal of a type seen in
// this process and the event that wakes its waiters.
struct SignalStruct {
    SignalStruct() : lastSignalMsg(nullptr) {}
    ~SignalStruct() {}

    DataMessage* lastSignalMsg;  // owned by the space
    utils::Event event;
    utils::Mutex mutex{utils::LOCKRANK_SIGNAL};

private:
    SignalStruct(const SignalStruct&) = delete;
    SignalStruct& operator=(const SignalStruct&) = delete;
};

class MyrSpace : public Runnable, public LogReceiver {
public:
    MyrSpace(const char* name, bool isAdHoc, uint16_t procID, bool isLocal);
    virtual ~MyrSpace();

    // ---- lifecycle (the host's calls) ----
    // A host connects, registers its cranks, starts, and at its end shuts
    // down or resets; it may connect again after a reset.
    //
    // Attaches to the node of port `systemID`, finds (an ad hoc space:
    // claims) its process slot, greets the node and starts the main thread.
    // Returns at once: the node's answer is not waited for. False, logged
    // once per cause, when there is no node to attach to.
    bool connect(uint16_t systemID, bool isMaster = false, const char* cmdline = nullptr);
    // Whether the node is still the one connected to, runs, was seen within
    // timeoutMS and still gives this space its slot; when not, logs why and
    // resets the space (connect again to go on).
    bool isConnected(uint32_t timeoutMS = 5000);
    // Starts the pool threads that take inputs and run the cranks (after
    // connect and the registrations). A connect made while connected ends
    // the pool with that connection and starts it again, at this size, once
    // connected anew.
    bool start(uint16_t threadCount = 5);
    // Stops the space once: posts are refused from then on, the cranks take
    // what was queued for them (at most 2 s), what they did not take is
    // counted, a crank still in its run after that is left behind, and the
    // node is told. A second call waits for the first to end (on a thread
    // of the space it returns at once). Also run by the node's stop.
    bool shutdown();
    // Shuts down when needed, then lets go of the node's memory, the
    // libraries, cranks, APIs and signals; the space may connect again.
    // Also run by the destructor and by a failed isConnected.
    bool reset();
    // Whether shutdown has begun (the space refuses posts).
    bool hasShutdown();
    uint16_t getID();
    // The id of the component of that name (any case) in the node's
    // catalogue; 0 when it knows none of that name, logged once per name.
    uint32_t getComponentID(const char* name);
    // The log receiver's call: sends the entry to the node (takes it over).
    bool logEntry(LogEntry* entry) override;
    bool startContinuousComponent(uint32_t compID);

    // ---- thread pool and cranks ----
    // Sizes the pool (start calls it; the pool grows itself too).
    bool setThreadPoolSize(uint16_t threadCount);
    // The host's own API for the crank of that name (to post through its
    // component, or to wait for its inputs itself); null, logged, when the
    // node does not know it.
    MyrAPI* getCrankAPI(const char* name);
    // Registers the function the pool runs for the crank of that name
    // (after connect: the name is looked up in the node's crank map).
    bool registerCrankCallback(const char* name, CrankFunction function);
    bool registerInternalCrank(const char* name, CrankFunction function);
    CrankFunction loadCrankFromLibrary(const char* function, const char* library);

    // ---- posting, signals and requests ----
    bool postMessage(DataMessage* msg);
    bool emitSignal(MyrType type, DataMessage* msg);
    DataMessage* waitForSignal(MyrType type, uint32_t timeout, uint64_t lastReceivedTime = 0);
    uint8_t query(DataMessage* msg, DataMessage** result, uint32_t timeout);
    bool queryReply(uint32_t id, uint8_t status, DataMessage* resultMsg);
    bool pullRemoteComponentData(uint32_t compID, uint16_t fromNodeID);
    bool addMyrProbeCustomView(uint32_t compID, const char* name, const char* templateURL);

#ifndef SWIG  // (not wrapped for Python: the binding's own calls)
    // ---- host calls: what a host that keeps records of its own of the ----
    // ---- space's APIs and crank libraries (the Python binding) reads ----
    // Each reads the pool under the pool lock, had for at most timeoutMS;
    // false, with nothing read, when it was not had (the timed-lock rule in
    // MyrAPI.h). Implemented in MyrSpaceHostCalls.cpp.
    // The APIs the space holds now.
    bool heldAPIs(std::vector<MyrAPI*>& apis, uint32_t timeoutMS);
    // The libraries the space holds now, each with the path it was loaded
    // by (loadCrankFromLibrary's `library`).
    bool heldLibraries(std::vector<std::pair<std::string, const utils::Library*>>& libs, uint32_t timeoutMS);
#endif

    // ---- thread bodies: the space's own threads run these (through the
    // ---- thread entry functions below); not a host's calls ----
    bool run();
    bool threadPoolDispatch();
    bool runContinuousComponent();

    MemoryManager* manager;
    std::map<std::string, CrankFunction> internalCranks;
    std::string name;
    bool isLocal;
    bool isMaster;
    bool isAdHoc;
    // Set by the first shutdown, cleared by connect: the phase is DRAINING
    // or later (see phase); also set while a reset deletes the signal
    // table. Written by enterPhase and reset; the signal waits read it (an
    // event's wait reads a flag under its own lock).
    std::atomic<bool> finishedShuttingDown{false};
    uint16_t procID;
    uint64_t masterCreatedTime;
    uint32_t waitCounters[POOL_QUEUES];
    uint32_t threadPoolWaitLowerThreshold;
    uint32_t threadPoolWaitIncrement;
    utils::Mutex threadPoolMutex{utils::LOCKRANK_POOL};
    uint16_t threadTarget;
    std::map<uint16_t, CrankFunction> cranks;
    std::map<uint32_t, uint16_t> compCrankIDs;
    std::map<std::string, utils::Library*> libraries;
    std::map<uint32_t, MyrAPI*> myrAPIs;
    std::map<MyrType, SignalStruct*> signalList;
    utils::Mutex signalsMutex{utils::LOCKRANK_SIGNAL};
    std::map<uint32_t, uint8_t> threadPool;
    std::map<uint32_t, uint32_t> continuousComponentThreads;

private:
    // The pool's own machinery (its threads' records, the queues' seats and
    // take locks, the hand-off of inputs to their APIs, the crank runs, the
    // drop report): SpacePool, private to the runtime. It works on the pool
    // fields above under threadPoolMutex.
    friend class SpacePool;
#ifndef SWIG
    std::unique_ptr<SpacePool> pool;
#endif
    // Component names (lower case) that getComponentID found unknown and
    // logged; logged once each.
    std::map<std::string, bool> unknownComponentsLogged;
    std::mutex unknownComponentsLock;
    // Set when a crank left behind was still inside a kit call after its
    // wait (a request waiting for its reply): the memory manager it uses is
    // then deleted only once every such crank has returned.
    bool managerKept = false;
    // The pool's size as the host last started it (start), and whether a
    // connect ended the pool of an earlier connection, under the pool lock:
    // the connect that succeeds next starts it again at that size.
    uint16_t hostPoolSize = 0;
    bool restartPool = false;
    // Threads started by startContinuousComponent that still read the
    // space: the destructor waits for them.
    std::atomic<uint32_t> continuousRunning{0};
    static void* ContinuousThread(void* space);
    // Deletes the memory manager unless a crank left behind may use it.
    void dropManager();
    // The memory manager as a post or a signal reads it, without the pool
    // lock (they may be made under an API's lock, which comes after it):
    // connect and dropManager write it atomically, under the pool lock.
#ifndef SWIG
    // (Sequentially consistent: a reader counts itself in postsInFlight
    // before it reads the manager, and dropManager reads that count after it
    // cleared the manager, so either the reader sees null or it is waited for.)
    MemoryManager* attachedManager() const { return __atomic_load_n(&manager, __ATOMIC_SEQ_CST); }
    void publishManager(MemoryManager* m) { __atomic_store_n(&manager, m, __ATOMIC_SEQ_CST); }
#endif
    // Logs a crank, registered (or whose API is taken), whose component the
    // node's setup gives to another space, naming both.
    void warnIfComponentElsewhere(const char* crankName, uint16_t crankID, bool registered);
    // Notes who asked a request that arrived on the request queue and when,
    // for the line that says why a reply came too late.
    void noteRequest(const DataMessage* request);
    // Stores a signal as the last of its type and wakes its local waiters;
    // takes the message over.
    bool storeSignal(MyrType type, DataMessage* msg, const char* label);
    SignalStruct* findSignalEntry(MyrType type, const char* label);
    // At a reset: ends the signal waits and stores under way, then deletes
    // the signal table.
    void deleteSignals();
    bool sendToNode(const MyrType& type);
    // Why a message to the node was not taken, in a few words.
    std::string nodeUnreached();
    void waitForMainLoop();

    struct RequestIdentity {
        uint32_t from;
        uint64_t sentTime;
    };
    std::map<uint32_t, RequestIdentity> requestIdentities;
    utils::Mutex requestIdentitiesMutex{utils::LOCKRANK_LEAF};
    // ---- the space's life ----
    // Where the space is in its life. enterPhase alone changes it:
    //   any -> CONNECTED         connect, once the node's memory is attached
    //   IDLE, CONNECTED -> DRAINING    shutdown's first step, once
    //   DRAINING -> ENDING       the drain is over
    //   any -> SHUT_DOWN         the shutdown's end; in a child forked from
    //                            the space's process at once
    // (A reset leaves the phase as it was.)
    enum class Phase : uint8_t {
        IDLE,       // made; not connected yet
        CONNECTED,  // the node's memory attached (the slot claimed, or being claimed)
        DRAINING,   // shutdown has begun: posts are refused, and the cranks take
                    // what was queued for them
        ENDING,     // the drain is over: every input and signal wait ends at once,
                    // and the pool's threads and cranks end
        SHUT_DOWN,  // the shutdown is over: the node told, what no crank took counted
    };
    std::atomic<Phase> phase{Phase::IDLE};
    // Moves to `next`; false (nothing changed) when the phase now may not
    // lead there (a shutdown that has begun already, say).
    bool enterPhase(Phase next);
    // A shutdown is under way: begun, not ended.
    bool shuttingDown() const;
    // Waits (bounded) while a shutdown run by another thread is under way.
    void waitForShutdown();
    // While the main thread's loop of the current connection runs: that
    // connection's claim (0: none). A loop of an earlier connection ending
    // late clears it only while it still holds its own claim, so it never
    // clears the flag of the loop that came after it.
    std::atomic<uint64_t> mainLoopRunning;
    // The thread of a main loop that connect starts: runs the loop of the
    // connection it was started for, whose claim it is given (read from
    // the space as the thread starts, it could be a later connection's).
    static void* mainLoopEntry(void* start);
    bool runConnection(uint64_t claim);
    // Main loops whose thread has not left the space yet: the current
    // connection's and any earlier one's that did not end within its
    // reconnect's wait. Each leaves it as its last touch of the space,
    // cancelled or not; the space's deletion waits for none left.
    std::atomic<uint32_t> mainLoops{0};
    // The space's hold on its process slot: none yet (connect has not
    // claimed it), its own (only then does a shutdown report to the node and
    // mark the slot ended), or lost (freed, or claimed by another process:
    // nothing more is read from it or written to it).
    enum class SlotState : uint8_t { NONE, OWN, LOST };
    std::atomic<SlotState> slotState{SlotState::NONE};
    // Why the last connect failed ("" once one succeeds): a host that calls
    // connect in a loop until its node is up sees each cause once.
    std::string connectFailure;
    bool connectFailed(uint16_t port, const std::string& cause);
    // Set once a post was refused for want of a connection (logged once).
    std::atomic<bool> unconnectedPostLogged;
    // The identity of this space's claim on its slot (the creation time the
    // claim left in the slot, ProcessMemory::claimProcess). Every read of
    // the slot's queues and every status write checks it under the region
    // lock; once the slot shows another claim the slot is lost.
    std::atomic<uint64_t> slotClaim{0};
    // Notes, once, that the slot is no longer this space's: from then on
    // nothing is read from it or written to it and isConnected is false.
    void loseSlot();
    // True while the slot is this space's as far as is known (a check that
    // could not be made counts as held).
    bool ownsSlot();
    friend MyrSpaceConnection MyrSpaceCheckConnection(MyrSpace* space, uint32_t timeoutMS);
    // Posts past the shut-down check and not yet done; shutdown waits for
    // them, so every post either reaches the node's queue or returns false.
    // Signals and checks of the connection count here too while they use
    // the memory manager: dropManager waits for them before it deletes it.
    std::atomic<uint32_t> postsInFlight{0};
    // Signal waits and stores under way (they use an entry of signalList
    // outside signalsMutex), and whether a reset is deleting the table:
    // a use that finds it set leaves at once; the reset wakes the waits
    // and deletes the entries once none is under way.
    std::atomic<uint32_t> signalUses{0};
    std::atomic<bool> signalsClosing{false};
    // From ENDING on (once the cranks and the threads waiting on the APIs
    // have taken what was queued for them, or the drain's bound ran out)
    // every input wait ends at once. Until then a wait with nothing queued
    // waits on, as the pool may still hand it an input.
    friend bool MyrSpaceInputsEnded(const MyrSpace* space);
    friend void MyrSpaceCountNotGuaranteed(MyrSpace* space, uint32_t compID);
    // Component log lines sent once the inputs have ended (a crank that
    // goes on after its space has shut down): a few reach the node, the rest
    // are dropped. Cleared on entering CONNECTED.
    std::atomic<uint32_t> lateLogLines{0};
    friend bool MyrSpaceMayLogLate(MyrSpace* space);
    // Shutdown's first step: the pool goes on handing the inputs queued for
    // this process to their cranks, and the cranks and waiting threads take
    // them, until nothing is left, nothing was taken for a while, or the
    // bound has passed.
    void drainInputs(bool onPoolThread);
    // The lock waits of the space's memory manager give up within ms from
    // now (a step of its shutdown).
    void limitLockWaits(uint64_t ms);
    // In a child forked while this space existed: the space's threads,
    // connection and slot are the parent's. It lets go of them without
    // touching them (no thread ended, nothing written to the node's
    // regions) and counts as shut down; its locks start free.
    void forgetParentAfterFork();
    friend struct MyrSpaceForkHook;
    friend struct MyrSpaceExitHook;

    MyrSpace(const MyrSpace&) = delete;
    MyrSpace& operator=(const MyrSpace&) = delete;
};

// Thread entry functions handed to the thread registry; each runs run,
// threadPoolDispatch or runContinuousComponent of the space it is given and
// returns 0 when that returned true, 1 otherwise (1 also for a null space).
void* MyrSpaceRun(void* space);
void* MyrSpacePoolRun(void* space);
void* MyrSpaceContinuousRun(void* space);

// One periodic schedule of a time queue.
struct TimeQueueSchedule {
    TimeQueueSchedule(uint32_t interval, uint64_t start, uint64_t end);

    uint32_t id;
    uint64_t nextTrigger;
    uint32_t interval;  // milliseconds
    uint64_t start;     // time value of the first expiry
    uint64_t end;       // time value after which the schedule stops
    MyrType msgType;
    uint32_t msgTag;
};

class TimeQueue {
public:
    TimeQueue();
    ~TimeQueue();

    bool addSchedule(TimeQueueSchedule* schedule);
    bool removeSchedule(uint32_t id);
    DataMessage* waitForNextEvent(uint32_t ms);

    utils::Timer* timer;
    std::map<uint32_t, TimeQueueSchedule*> schedules;
    utils::Mutex mutex;
    utils::Semaphore semaphore;

private:
    TimeQueue(const TimeQueue&) = delete;
    TimeQueue& operator=(const TimeQueue&) = delete;
};

}  // namespace tevaku

#endif  // ZULTA_MYRSPACE_H
