// The queue readers' poll and its policy (QueueSpinPolicy.h).
#include "QueueSpinPolicy.h"

#include <semaphore.h>

#include <zulta/Utils.h>

namespace tevaku {

thread_local QueueSpinPolicy* QueueSpinPolicy::pending = nullptr;
thread_local uint32_t QueueSpinPolicy::woken = QueueSpinPolicy::NOQUEUE;

bool SpinForPost(utils::Semaphore* sem, uint32_t us, uint64_t now) {
    if (!sem->semaphore || us == 0)
        return false;
    const uint64_t spinUntil = now + us;
    do {
        for (int i = 0; i < 64; i++) {
            if (sem_trywait(sem->semaphore) == 0)
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (MonoMicros() < spinUntil);
    return false;
}

QueueSpinPolicy& QueueSpinPolicy::of(uint16_t queue) {
    static thread_local QueueSpinPolicy slots[4];
    QueueSpinPolicy& p = slots[queue & 3];
    if (p.queue != queue) {
        p = QueueSpinPolicy();
        p.queue = queue;
    }
    return p;
}

void QueueSpinPolicy::came(uint64_t after) {
    if (after <= PAYS) {
        if (spin == 0 && !trialLeft) {
            // One message to a reader that does not poll says little:
            // after two in a row a short poll first, the full one once
            // the next message pays too.
            if (++good >= 2) {
                spin = PAYS;
                probation = true;
            }
        } else {
            trialLeft = 0;
            spin = FULL;
            probation = false;
            if (++good >= PROVEN) {
                retry = RETRY;
                since = 0;
            }
        }
        return;
    }
    good = 0;
    if (probation) {
        probation = false;
        spin = 0;
    }
    if (trialLeft) {
        if (after > REACH) {
            failTrial();
        } else {
            trialPoll = cover(after);
            if (--trialLeft == 0)
                failTrial();
        }
        return;
    }
    if (after <= spin) {  // caught, but late
        halve();
        return;
    }
    // A reader that polls tries at once unless its last trial failed.
    if (after <= REACH && ((spin != 0 && retry == RETRY) || ++since >= retry)) {
        trialLeft = TRIALWAITS;
        trialPoll = cover(after);
        since = 0;
        return;
    }
    halve();
}

void QueueSpinPolicy::timedOut() {
    good = 0;
    if (probation) {
        probation = false;
        spin = 0;
    }
    if (trialLeft)
        failTrial();
    else
        halve();
}

void QueueSpinPolicy::woke(uint16_t queue, QueueSpinPolicy* policy, uint64_t start) {
    woken = queue;
    pending = policy;
    if (policy)
        policy->pendingStart = start;
}

bool QueueSpinPolicy::read(uint16_t queue, uint32_t stamp) {
    bool waited = woken == queue;
    woken = NOQUEUE;
    QueueSpinPolicy* p = pending;
    if (!p)
        return waited;
    pending = nullptr;
    if (p->queue != queue)
        return waited;
    // A stamp is taken before the post that woke the thread, so one of
    // this wait lies between its start and now; the clock is read only
    // when there is none.
    int64_t at = static_cast<int32_t>(stamp - static_cast<uint32_t>(p->pendingStart));
    if (stamp > STAMP_WAITING && at >= -SLACK)
        p->came(at < 0 ? 0 : static_cast<uint64_t>(at));
    else
        p->came(MonoMicros() - p->pendingStart);
    return true;
}

void QueueSpinPolicy::forget() {
    pending = nullptr;
    woken = NOQUEUE;
}

uint32_t QueueSpinPolicy::cover(uint64_t after) {
    uint64_t p = after + after / 2 + 2;
    return p > REACH ? REACH : static_cast<uint32_t>(p);
}

void QueueSpinPolicy::halve() {
    uint32_t half = spin / 2;
    spin = half < 2 ? 0 : half;
}

void QueueSpinPolicy::failTrial() {
    trialLeft = 0;
    spin = 0;
    since = 0;
    retry = retry * 2 > RETRYMAX ? RETRYMAX : retry * 2;
}

}  // namespace tevaku
