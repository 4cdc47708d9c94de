// The thread pool of a space (private to the runtime): the threads that wait
// on the process's message, signal and request queues, take each input off
// its queue, hand it to its crank's API and run the crank when it falls to
// them; the resolution of crank ids to functions; the space's drop report;
// and the pool's part of the space's end.
//
// Locks, in the order a thread takes them (never the other way round):
//   1. a queue's seat            TakeLock::sit .. rise: one of the few threads
//                                that sleep on the queue itself (a counted
//                                place, held through the wait on the queue
//                                and the hand-off that follows; a thread
//                                without one stands by);
//   2. a queue's take lock       TakeLock::enter .. leave: from taking an
//                                input off the queue until it is queued on
//                                its crank's API, so a crank's inputs keep
//                                the order they left the queue in;
//   3. the pool lock             MyrSpace::threadPoolMutex: the wait counters,
//                                threadTarget, threadPool, the thread records,
//                                the threads being started, cranks,
//                                compCrankIDs, libraries, myrAPIs,
//                                internalCranks and the crank ids whose
//                                resolution failed. Held only to read or
//                                change those: a crank's resolution (table
//                                reads, a library's opening), the queueing
//                                on an API and a thread's start happen
//                                outside it;
//   4. an API's lock             MyrAPI::apiMutex: the API's input queue and
//                                run state (taken inside the API's calls);
//   5. the signal table lock, then a signal entry's lock (storing a signal);
//   6. a region lock of the node's shared memory (inside the region's
//      operations; waits on a queue or a request hold none while waiting).
// Leaves, taken last and holding nothing else: a thread record's lock
// (PoolThread::lock, also taken under the pool lock; end logs its line on a
// crank left behind under it), the drop report's lock, the request notes'
// lock (MyrSpace::noteRequest, in handOn), the seats' and take locks' own
// mutex.
// Each is taken and left in one function (the pool, API, signal and
// request notes' locks through a utils::MutexHold). The pass of a pool thread:
// pickQueue (pool lock; the threads the pool grows by are started after it),
// serveQueue (seat, then take lock; inside it handOn takes the pool lock for
// short turns, and, between them, the API's queueing call its API lock; the
// threads started for the queue are started once the take lock and the seat
// are left), then, holding none of them, runCrank.
#ifndef ZULTA_SPACEPOOL_H
#define ZULTA_SPACEPOOL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zulta/MyrSpace.h>

namespace tevaku {

class ComponentMemory;
class DataMessage;
class MemoryManager;
class MyrAPI;
class ProcessMemory;

// What the space keeps for the process's life, never deleted (the ended API
// of a crank left behind, a memory manager still in use when its space
// ended).
void KeepForLife(const void* object);

// Why the space dropped an input it had taken off its queues.
enum class InputDrop : uint8_t {
    BEHIND,          // its crank's API held its most
    UNREGISTERED,    // no crank of its name is registered here, nor built in
    UNLOADABLE,      // its crank's library or function could not be had
    UNHANDED,        // it names no crank, or its API could not take it
    NOT_TAKEN,       // still queued when the space shut down
    NOT_GUARANTEED,  // not guaranteed, and its crank had more than 100 queued behind it
    CAUSES
};

// The space's drop report: inputs dropped, per cause and component, logged
// at most once a second per cause (all at once at the end of a shutdown).
// Counting takes only the report's own lock; the lines are logged with no
// lock of the space held.
class DropReport {
public:
    void count(InputDrop cause, uint32_t compID, uint64_t n = 1);
    // Logs the lines that are due (every pending one when final), naming
    // the components through cm when it is there.
    void report(bool final, uint16_t procID, const std::string& spaceName, ComponentMemory* cm);
    // In a forked child: the parent's counts are the parent's (and a fork
    // may have come while one of its threads counted one).
    void startAfresh();

private:
    static const int CAUSES = static_cast<int>(InputDrop::CAUSES);
    struct Count {
        uint64_t recent = 0, all = 0;
    };
    // A component's name as last read (one the node's table no longer
    // gives is named as before).
    std::string nameOf(uint32_t compID, ComponentMemory* cm);
    std::mutex lock;
    std::map<std::pair<uint8_t, uint32_t>, Count> counts;
    std::map<uint32_t, std::string> names;
    bool pending[CAUSES] = {};
    uint64_t last[CAUSES] = {};
    std::atomic<bool> any{false};
};

// One per input queue: its take lock, held from taking an input off the
// queue until it is queued on its crank's API (a process-local lock with a
// bounded, silent wait, never held while waiting for a message), and its
// seats: the pool threads that may sleep on the queue itself. While inputs
// wait on the queue and the threads that took its last inputs stay away in
// the cranks they ran (as many as the queue has seats), threads that stand
// by take the inputs without a seat, side by side, rather than one after
// the other as seats come free; one thread for each input that waits and
// that no thread is on its way to already, never more. While the takers
// come back soon (their cranks return, or an input only needed queueing on
// a crank that runs already), they take what waits themselves: a woken
// thread would cost a wake-up and a turn at the take lock for an input that
// a thread already awake takes as soon.
struct TakeLock {
    static const uint32_t SEATS = 2;
    enum class Place : uint8_t {
        NONE,     // no seat came free and no inputs were waiting
        SEAT,     // seated: sleeps on the queue, then rise()
        BACKLOG,  // inputs wait on the queue: take one without a seat
    };
    TakeLock();
    ~TakeLock();
    bool enter(uint32_t ms);
    void leave();
    // Waits up to ms for a seat or an input of the backlog (BACKLOG: this
    // thread is on its way to that input, and tells the backlog after its
    // take, with `sentFor` set).
    Place sit(uint32_t ms);
    void rise();
    // Whether the taker of an input should tell what it left behind: threads
    // stand by, are on their way to the backlog, or a backlog was told.
    bool wantsBacklog();
    // Told by the taker of an input (or of none), and by every thread that
    // sit() sent to the backlog: `behind` inputs still wait on the queue.
    // Those no thread is on its way to yet make the backlog, and as many
    // threads that stand by are woken as it holds (no more: a busy queue
    // nearly always has inputs waiting, and each woken thread that finds
    // none costs a wake-up and a turn at the take lock).
    void tellBacklog(uint32_t behind, bool sentFor);
    // A thread that took an input of this queue runs its crank, is back
    // from it (or was left behind in it), or took one and runs none.
    void runs() { away.fetch_add(1, std::memory_order_relaxed); }
    void ran();
    void ranNone() { away.store(0, std::memory_order_relaxed); }
    bool busy();  // held: an input may be between the queue and its API
    // In a forked child: free, nobody seated or waiting.
    void startAfresh();
    pthread_mutex_t mutex;
    pthread_cond_t freed;
    pthread_cond_t seatFree;
    bool held;
    uint32_t waiters;
    uint32_t seated;
    uint32_t standing;  // waiting in sit()
    uint32_t backlog;   // inputs waiting that no thread was sent to yet
    uint32_t enRoute;   // sent to the backlog, not past their take yet
    // Threads in the cranks of inputs they took here, since the last take
    // that ran none.
    std::atomic<uint32_t> away{0};

private:
    TakeLock(const TakeLock&) = delete;
    TakeLock& operator=(const TakeLock&) = delete;
};

// What a pool thread and its space share. A thread still inside its crank
// when the space's end has waited its time is left behind: the space ends
// the crank's API (every kit call then returns at once), takes it and the
// thread out of its tables and goes on; the thread, once the crank returns,
// leaves without touching the space. The API goes with the last of the two
// to let go of this record.
struct PoolThread {
    ~PoolThread();
    // Enters or leaves the crank's own code; leave() is false once the
    // thread was left behind.
    void enter(MyrAPI* api);
    bool leave();
    // The registry's id: set by its creator under the pool lock once the
    // thread started (the thread may run before that, and reads it then as 0).
    std::atomic<uint32_t> tid{0};
    // The queue a thread started to stand in for a leaving waiter is
    // counted on from its start (-1: none); its first pass waits there.
    // Under the pool lock.
    int8_t firstQueue = -1;
    // Started for no queue and not at its first pass yet: counted in
    // SpacePool::unplaced (under the pool lock).
    bool unplaced = false;
    // A pass that took nothing leaves the thread counted on its queue until
    // its next pass picks one (-1: not counted so): between two idle passes
    // it is still a waiter, so that threads held up there (a busy machine,
    // the pool lock a reconnect holds) do not make the pool grow. Under the
    // pool lock.
    int8_t keptOn = -1;
    // The queue of its last pass (-1: none yet); it stays there while every
    // queue has a waiter (under the pool lock).
    int8_t lastQueue = -1;
    // Left before its creator entered it in the tables: it is not entered
    // (under the pool lock).
    bool leftEarly = false;
    // Found above the pool's target at the start of a pass: the thread is
    // on its way out of the tables (under the pool lock).
    bool retiring = false;
    std::mutex lock;
    bool inCrank = false;
    bool leftBehind = false;
    MyrAPI* api = nullptr;  // the crank's API while inCrank
    // Left behind inside a kit call: the space's memory manager, kept for
    // the call and let go with the last record that holds it, once its
    // crank has returned (under `lock`).
    std::shared_ptr<MemoryManager> manager;
};

// A crank that a pool thread runs after handing it an input.
struct CrankRun {
    MyrAPI* api = nullptr;
    CrankFunction fn = nullptr;
    uint16_t crankID = 0;
    std::string crankName;
    // Counted in SpacePool::handing until the thread is in the crank; the
    // resets when the input was taken.
    bool handing = false;
    uint64_t generation = 0;
};

class SpacePool {
public:
    explicit SpacePool(MyrSpace& space);

    // ---- threads ----
    // Counts `count` threads about to be started (reserve, under the pool
    // lock): on `queue` as waiting from now on, or with no queue (-1) as
    // not placed yet. startThreads then starts them, with or without the
    // pool lock held (each is entered in the tables under it as it
    // starts); one that cannot be started takes its count back.
    void reserve(uint32_t count, int8_t queue);
    bool startThreads(int32_t count, int8_t queue);
    // The loop of a pool thread the pool started, and of a thread that
    // another started (MyrSpace::threadPoolDispatch, made a pool thread
    // here); true when it ends.
    bool serve(const std::shared_ptr<PoolThread>& me);
    bool serveAdopted();

    // The pool threads that stay: those in the tables and those being
    // started, less those on their way out (under the pool lock).
    size_t stayingThreads() const;
    // Any pool thread in the tables or being started (under the pool lock).
    bool hasThreads() const;

    // ---- the API of a crank id, made on first use (under the pool lock) ----
    MyrAPI* apiFor(uint32_t crankID);
    // A crank function of a library (opened once and kept; opened with the
    // pool lock held only when the caller holds it), or a built-in one (an
    // empty library name).
    CrankFunction loadCrank(const char* function, const char* library);

    // ---- the drop report ----
    void countDrop(InputDrop cause, uint32_t compID, uint64_t n = 1);
    // Names the components through the space's memory manager unless
    // `names` is false (the caller cannot keep the manager from going).
    void reportDrops(bool final, bool names = true);

    // ---- the space's end ----
    // The calling pool thread's own record and the API of the crank it is
    // in (none when the caller is no pool thread or runs no crank).
    void ownCrank(uint32_t& tid, MyrAPI*& api);
    // Inputs between the message or request queue and their APIs now.
    uint32_t inputsInHand();
    // Waits for the pool threads to leave, leaving behind those still in a
    // crank past the bound; returns the records of those left behind (their
    // APIs ended).
    std::vector<std::shared_ptr<PoolThread>> end();
    // At a reset: the cranks still in a run (one that resets its own space,
    // say) go on as ones left behind; returns their records. From here on a
    // pool thread the space's end went on without runs no crank and enters
    // nothing it resolves in the tables.
    std::vector<std::shared_ptr<PoolThread>> leaveRunningCranksBehind();
    // Inputs queued for the process or its APIs that no crank took: taken
    // off, counted per component and reported.
    void dropUntaken(const std::vector<std::shared_ptr<PoolThread>>& leftBehind);
    // Set once a crank was left behind: its libraries stay loaded for good.
    bool cranksLeftBehind() const { return leftCranks; }
    // A crank left behind is still inside a kit call: the space's memory
    // manager is kept for it (MyrSpace::managerKept).
    void keepManagerFor(const std::shared_ptr<PoolThread>& t);
    // The manager kept so (with no pool lock held): it goes with the last of
    // those cranks to return, at once when all have (none: it is kept for
    // good for another reason, and the cranks need nothing handed; the
    // node's own manager is kept for good too).
    void handManagerToCranks(MemoryManager* m);
    // At a reset (under the pool lock): deletes the space's APIs; one whose
    // lock another thread keeps is ended and kept instead.
    void deleteAPIs();
    // Crank resolutions to log again after a reset (under the pool lock).
    void forgetUnresolved() {
        ZULTA_REQUIRE_HELD(space.threadPoolMutex, "SpacePool::forgetUnresolved");
        unresolvedLogged.clear();
    }
    // At a reset, with no lock of the pool held: waits a while for the
    // threads between taking an input and its crank (or its drop) to get
    // past it; false when one still is (what it may use must then stay).
    bool waitHandsOff();
    // In a child forked while the space existed: the parent's threads and
    // drops are none of the child's; the locks start free.
    void afterFork();

private:
    // One pass's queue.
    struct QueueTake {
        uint8_t queue = PROCMESSAGE;
        ProcessMemory* pm = nullptr;  // null once the slot is lost
        uint64_t claim = 0;
    };
    // What handOn decided under the pool lock, and finish does after it.
    struct Handoff {
        // NONE: no input; FULL: past its API's bound (FULL_RUN: and the
        // crank must be run for what its API holds).
        enum Outcome { NONE, DROPPED, QUEUED, QUEUED_NO_FUNCTION, RUN, FULL, FULL_RUN, REQUEUE } outcome = NONE;
        InputDrop cause = InputDrop::UNHANDED;  // of a DROPPED input
        int logLevel = 0;
        std::string logLine;          // logged after the lock when not empty
        DataMessage* msg = nullptr;   // the input as taken off the queue
        bool isTrigger = false;
        uint32_t compID = 0;
        ProcessMemory* pm = nullptr;  // as read under the lock
        CrankRun run;
        // Counted in handing (from the first turn with an input), and the
        // resets then.
        bool counted = false;
        uint64_t generation = 0;
        // Threads reserved for the queue (the thread leaves it for a
        // crank and nobody else waits there), started after the take lock.
        uint32_t starts = 0;
    };

    // Grows the pool when few threads wait (the threads started not yet at
    // their first pass count as waiting), and picks the queue: the one the
    // thread was started for; else one nobody waits on; else the queue of
    // its last pass; else the one with the fewest waiting threads (counted
    // as waiting on it from now on). False when this thread must retire: the
    // pool is above its target and the thread leaves no queue that carried
    // input in the last second without a waiter.
    bool pickQueue(QueueTake& take, PoolThread& me);
    // Waits up to 100 ms for an input on the picked queue (on a seat, when
    // one is free), takes it and hands it on under the queue's take lock; a
    // signal is stored at once. True when this thread must now run `run`.
    bool serveQueue(const QueueTake& take, CrankRun& run, PoolThread& me);
    // The thread no longer waits on `queue` (which gave an input when
    // `took`, a signal stored already among them); the input (if any) is queued
    // on its crank's API, or dropped; a thread about to run a crank
    // reserves a waiter for its queue when nobody else waits there. The
    // pool lock is held for the tables' reads and changes only.
    Handoff handOn(uint8_t queue, DataMessage* msg, bool took, PoolThread& me);
    // The crank id of an input, or false with the drop set in h (takes the
    // pool lock for the component's cached crank id).
    bool crankOf(DataMessage* msg, Handoff& h, uint16_t& crankID);
    // When no other thread waits on `queue`, reserves one for it (under the
    // pool lock); h.starts counts it.
    void keepServed(uint8_t queue, Handoff& h);
    // With the take lock and seat left: starts the threads reserved for the
    // queue, and more when inputs are queued behind (so that a row of
    // inputs for cranks that keep their threads is taken by threads that
    // start side by side, not one after the other).
    void startReserved(const QueueTake& t, Handoff& h);
    // After handOn, with no lock held: the log line, the drop count, the
    // frees, the re-queue. True when this thread must run `run`.
    bool finish(Handoff& h, bool fromRequestQueue, CrankRun& run);
    // Answers a request that no crank takes as failed.
    void failRequest(DataMessage* request);
    // Calls the crank while input is queued for it, with no lock held.
    // False when the space left the thread behind meanwhile.
    bool runCrank(CrankRun& run, PoolThread& me);
    // What a crank map entry names: the crank's name, and the function and
    // library that hold it (for a crank of a scripting language, its
    // language's link function and library).
    struct CrankEntry {
        std::string name;
        std::string language;
        std::string function;
        std::string library;
    };
    // Reads the entry of a crank id; false (logged when logIt) when it
    // names no function or library that could be read.
    bool readCrankEntry(uint16_t crankID, bool logIt, CrankEntry& e);
    // The crank function of a crank id, resolved once and kept (called
    // without the pool lock; the tables are read and changed under it). On
    // failure `failed` is set and `why` says which cause counts the input.
    CrankFunction resolveCrank(uint16_t crankID, bool& failed, InputDrop& why, std::string& crankName);

    // Marks the pool thread left behind and takes its crank's API out of
    // myrAPIs and the thread out of threadPool (the thread records are the
    // caller's). Under the pool lock, then t.lock.
    void leaveBehind(uint32_t tid, PoolThread& t);
    // The thread leaves the pool's tables (its loop has ended), with the
    // count it still held on the queue it was started for.
    void leave(PoolThread& me);

    MyrSpace& space;
    TakeLock takeLocks[POOL_QUEUES];
    // The live pool threads' records, by thread id (under the pool lock).
    std::map<uint32_t, std::shared_ptr<PoolThread>> threads;
    // Crank ids whose resolution failed and was logged (once each; the
    // inputs it costs go to the drop report). Under the pool lock.
    std::map<uint16_t, uint8_t> unresolvedLogged;
    // Threads in the tables that retire (PoolThread::retiring), under the
    // pool lock.
    size_t retiring = 0;
    // Threads reserved or being started, not yet entered in the tables; of
    // them and the entered ones, those started for no queue and not at
    // their first pass yet. Under the pool lock.
    size_t starting = 0;
    uint32_t unplaced = 0;
    // When each queue last gave an input (monotonic us, under the pool lock).
    uint64_t lastInput[POOL_QUEUES] = {};
    // Pool threads between their first turn with an input (reading the
    // manager) and their crank's start (or the input's drop or re-queue),
    // and threads inside loadCrank: what they read out of the tables (the
    // manager, a library, an API) is not deleted while one is.
    std::atomic<uint32_t> handing{0};
    // Resets so far: a resolution begun before one enters nothing in the
    // tables (under the pool lock).
    uint64_t resets = 0;
    bool leftCranks = false;
    // The cranks left behind inside kit calls since the manager was last
    // handed on (under the pool lock).
    std::vector<std::weak_ptr<PoolThread>> managerUsers;
    DropReport drops;

    SpacePool(const SpacePool&) = delete;
    SpacePool& operator=(const SpacePool&) = delete;
};

// Called by a thread the space started (a pool thread, the main loop) as
// its last step: it leaves the thread registry detached.
void LeaveThreadRegistry();

// Sleeps what is left of a pass of ms milliseconds begun at `began` while
// the loop goes on: a queue that cannot be waited on (its node restarted,
// its region gone) fails at once, and a loop that paces itself on the wait
// then neither spins nor grows.
void RestOfPass(uint64_t began, uint32_t ms, const std::atomic<bool>& goOn);

}  // namespace tevaku

#endif  // ZULTA_SPACEPOOL_H
