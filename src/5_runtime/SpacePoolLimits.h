// Limits and waits shared by the space pool's files (MyrSpacePool*.cpp).
#pragma once

#include <cstdint>

#include "SpacePool.h"

namespace tevaku {

namespace {
const uint8_t SPACE_SUBJECT = LOG_SPACE;
const uint32_t NAMELEN = 257;
const uint32_t VALUELEN = 1025;
// A pool thread waits on its queue (and for a seat) this long per pass, so
// that the run flag and the pool's size are looked at again ten times a
// second.
const uint32_t PASS_MS = 100;
// A lock of the pool's waited for this long before the wait is logged and
// tried again.
const uint32_t POOL_LOCK_LOG_MS = 1000;
// At the space's end: the cranks have this long to return once their
// waits end; one still running then is left behind, never cancelled.
const uint64_t POOL_END_MS = 1000;
// A pool thread outside its crank is in the kit's own code, which ends
// within a pass; it is waited for up to this much longer.
const uint64_t POOL_KIT_END_MS = 2000;
// How long a run's forgetting waits for its API's lock per try.
const uint32_t API_LOCK_MS = 1000;
// How long the kit calls under way of a crank left behind get to return.
const uint32_t LEFT_CALLS_MS = 1000;
// A queue that gave an input this recently carries work: its last waiter
// does not retire.
const uint64_t QUEUE_BUSY_US = 1000000;
// Threads started at once for a queue left without a waiter while inputs
// are queued behind the one taken, at most.
const uint32_t START_BATCH = 8;
// At a reset, how long the APIs' locks are waited for before the APIs are
// deleted (as long as an API's destructor waits), all of them together: the
// reset holds the pool lock meanwhile, and a fork waits for that lock only
// so long (FORK_LOCK_WAIT_S) before it goes on without it.
const uint32_t API_DELETE_MS = 2000;
// At the space's end, how long the inputs still queued on an API are tried
// for when its lock is busy (in turns of UNTAKEN_TURN_MS, each miss logged):
// the kit holds an API's lock across a region lock's wait of up to 5 s (a
// post beside a stalled peer), so longer than that.
const uint32_t UNTAKEN_COUNT_MS = 8000;
const uint32_t UNTAKEN_TURN_MS = 1000;

// Takes the pool lock into `hold` in turns of POOL_LOCK_LOG_MS, each that
// runs out logged with `label`, until it is had.
inline void TakeInTurns(utils::MutexHold& hold, const char* label) {
    while (!hold.take(POOL_LOCK_LOG_MS, label)) {
    }
}

}  // namespace

}  // namespace tevaku
