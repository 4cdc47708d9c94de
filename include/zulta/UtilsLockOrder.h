// The order of the kit's locks as ranks, and the checks of it that the test
// builds run (ZULTA_LOCK_CHECKS): a thread may take a ranked lock only while
// every ranked lock it holds comes before it in the order. The builds that
// are installed compile the checks out.
#ifndef ZULTA_UTILSLOCKORDER_H
#define ZULTA_UTILSLOCKORDER_H

#include <cstdint>

namespace tevaku {
namespace utils {

class Mutex;

// A lower rank is taken first. Two locks of one rank are never held together
// (two APIs' locks, the signal table's lock and a signal's own); a lock the
// thread already holds may be taken again (the kit's locks are recursive).
enum LockRank : uint8_t {
    LOCKRANK_NONE = 0,  // outside the order: not checked
    LOCKRANK_SEAT = 10,
    LOCKRANK_TAKE = 20,
    LOCKRANK_POOL = 30,
    LOCKRANK_API = 40,
    LOCKRANK_SIGNAL = 50,  // the signal table's lock, or a signal's own
    // The region locks, in the order the node's end takes them.
    LOCKRANK_PROCESSREGION = 60,
    LOCKRANK_COMPONENTREGION = 61,
    LOCKRANK_DATAMAPSREGION = 62,
    LOCKRANK_TEMPORALREGION = 63,
    LOCKRANK_MASTER = 70,
    // Held while taking no ranked lock.
    LOCKRANK_LEAF = 90,
};

const char* LockRankName(uint8_t rank);

#if defined(ZULTA_LOCK_CHECKS)
// Called by Mutex around every take: before it waits (the order is checked
// there, so that a wait that would deadlock stops the program first) and
// once it has the lock (label: the caller's, named in a report), and when
// it leaves the lock or is destroyed. A lock that has been left may already
// be freed by the thread that took it next: its leave is told by address
// (LockOrderLeftAt, below), the rank read while it was still held, and the
// lock is not read again.
//
// Every take is checked, also a timed one: a timed take against the order
// cannot hang for ever, but it can wait out its whole time and fail the
// call. A take that does not wait at all (a try) could not deadlock; the
// kit has none of its own (tryEnter with 0 ms is the first step of a wait
// that follows when the lock is busy), so it is checked as well.
void LockOrderCheck(const Mutex* m, const char* label);
void LockOrderTaken(const Mutex* m, const char* label);
void LockOrderForget(const Mutex* m);
// The same for a ranked lock of another kind than Mutex (the pool's seats
// and take locks), known by its address; it is never taken again by the
// thread that holds it.
void LockOrderCheckAt(const void* lock, uint8_t rank, const char* label);
void LockOrderTakenAt(const void* lock, uint8_t rank, const char* label);
void LockOrderLeftAt(const void* lock);
// Stops the program unless the calling thread holds m (what names the
// function that needs it).
void LockRequireHeld(const Mutex& m, const char* what);
#define ZULTA_REQUIRE_HELD(m, what) ::tevaku::utils::LockRequireHeld((m), (what))
#else
#define ZULTA_REQUIRE_HELD(m, what) ((void)0)
#endif

}  // namespace utils
}  // namespace tevaku

#endif  // ZULTA_UTILSLOCKORDER_H
