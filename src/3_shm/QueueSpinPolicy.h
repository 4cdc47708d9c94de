// How long a queue reader polls for the next post before it sleeps, and the
// post stamp it learns that from. Used by the queue waits (ProcessQueues.cpp)
// and appends (ProcessQueueRing.cpp); the policy's decisions depend on
// nothing else, so they are tested alone (tests/3_shm/test_spin_policy.cpp).
#ifndef ZULTA_SHM_QUEUESPINPOLICY_H
#define ZULTA_SHM_QUEUESPINPOLICY_H

#include <cstdint>
#include <ctime>

namespace tevaku {

namespace utils {
class Semaphore;
}

// Microseconds of the machine's monotonic clock: every process reads the
// same clock, so a post time taken by a writer compares with a wait start
// taken by a reader in another process.
static inline uint64_t MonoMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The post stamp of a queue (MessageQueueHeader::postStamp, the last four
// bytes of what was the queue head's padding). 0 while no reader of the
// queue waits; a reader that finds it 0 sets it to STAMP_WAITING (under the
// lock) before it waits, and from then on every append that finds the ring
// empty stores its post time there (the low 32 bits of MonoMicros, never 0
// or 1). A reader waits only on an empty ring, so the stamp it finds when it
// reads the message that ended its wait is that message's: it learns when
// it was posted, also when it slept through it. A reader that takes a
// message without having waited sets it back to 0, so appends read no clock
// while nobody waits. The stamp is a hint: any value is harmless, a reader
// uses it only when it lies within its own wait.
static const uint32_t STAMP_WAITING = 1;

static inline uint32_t StampOf(uint64_t micros) {
    uint32_t s = static_cast<uint32_t>(micros);
    return s > STAMP_WAITING ? s : STAMP_WAITING + 1;
}

// A message usually follows within microseconds when the two sides are busy
// talking; sleeping in the kernel and being woken again costs far more than
// that on a virtual machine. Poll the semaphore for up to `us` microseconds
// from `now` (MonoMicros) before blocking. True when a post was taken.
bool SpinForPost(utils::Semaphore* sem, uint32_t us, uint64_t now);

// How long one thread polls one queue before it blocks, learnt from when the
// messages that ended its recent waits were posted, counted from the start
// of each wait (the post stamp tells it also for a wait the thread slept
// through; how long the thread slept adds its own wake-up, which says
// nothing about the writer).
//
// Polling pays only when the post comes sooner than a sleep and a wake-up
// would cost: a message posted within PAYS keeps (or gives back) the full
// poll; one caught later halves it. A reader that does not poll answers two
// messages in a row that paid with a poll of PAYS only, and takes the full
// poll when the next message pays as well (so chance messages cost it
// little). A message posted beyond the poll but within REACH may come from a
// peer that is itself asleep, whose answer comes only after its own wake-up:
// a reader whose poll was passed that way, or a reader without a poll when
// its turn has come, tries a trial: for up to TRIALWAITS waits it polls long
// enough to cover the last such message, so it answers its peer at once and
// the peer, seeing that, polls again as well; when a message then comes
// within PAYS the pair is hot again. A trial that ends otherwise leaves the
// reader without a poll and its next trial twice as many messages off (RETRY
// up to RETRYMAX; back to RETRY once PROVEN messages in a row paid). A
// message posted beyond REACH, or a wait that times out, halves the poll and
// starts no trial: a reader whose messages come far apart blocks at once.
class QueueSpinPolicy {
public:
    static constexpr uint32_t FULL = 20;       // microseconds
    static constexpr uint32_t PAYS = 8;        // microseconds
    static constexpr uint32_t REACH = 150;     // microseconds
    static constexpr uint32_t TRIALWAITS = 4;  // waits of one trial
    static constexpr uint32_t RETRY = 4;       // messages between two trials
    static constexpr uint32_t RETRYMAX = 256;  // the same after trials that failed
    static constexpr uint32_t PROVEN = 8;      // messages in a row that paid: trials at RETRY again

    // This thread's policy for queue (a thread keeps four; one of another
    // queue in the same place is started afresh).
    static QueueSpinPolicy& of(uint16_t queue);
    // The poll for the next wait, in microseconds (0: block at once).
    uint32_t next() const { return trialLeft ? trialPoll : spin; }

    // A message came `after` microseconds into the wait.
    void came(uint64_t after);
    // The wait ended without a message.
    void timedOut();

    // A post ended the wait that policy (null: none) began at start.
    // Judged when the thread reads the queue, where it finds the post stamp
    // (read).
    static void woke(uint16_t queue, QueueSpinPolicy* policy, uint64_t start);
    // The thread reads queue, whose post stamp is stamp: judges the wait
    // that ended there, if any, by when its message was posted (a stamp
    // from before the wait, another reader's or none, leaves only the time
    // the wait took up to this read to judge by). True when a wait of this
    // thread on queue ended with a post since its last read.
    static bool read(uint16_t queue, uint32_t stamp);
    // A new wait drops what a wait before it left unjudged.
    static void forget();

private:
    // A post stamp taken this much before the reader read its start clock
    // (it reads it with the lock left) still belongs to its wait.
    static constexpr int64_t SLACK = 5;
    static constexpr uint32_t NOQUEUE = 0xFFFFFFFFu;

    static uint32_t cover(uint64_t after);
    void halve();
    void failTrial();

    uint32_t spin = FULL;
    uint32_t trialPoll = 0;
    uint32_t trialLeft = 0;
    uint32_t since = 0;
    uint32_t retry = RETRY;
    uint32_t good = 0;
    bool probation = false;
    uint32_t queue = NOQUEUE;
    uint64_t pendingStart = 0;
    static thread_local QueueSpinPolicy* pending;
    static thread_local uint32_t woken;
};

}  // namespace tevaku

#endif
