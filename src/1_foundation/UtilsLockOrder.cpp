// The lock order checked while a program runs (ZULTA_LOCK_CHECKS): each
// thread keeps the ranked locks it holds, and a take that breaks the order,
// or a function that needs a lock the thread does not hold, stops the
// program with a line naming both locks and the calls that took them.
#include <zulta/Utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(ZULTA_LOCK_CHECKS)
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace tevaku {
namespace utils {

const char* LockRankName(uint8_t rank) {
    switch (rank) {
        case LOCKRANK_SEAT: return "seat";
        case LOCKRANK_TAKE: return "take lock";
        case LOCKRANK_POOL: return "pool lock";
        case LOCKRANK_API: return "API lock";
        case LOCKRANK_SIGNAL: return "signal lock";
        case LOCKRANK_PROCESSREGION: return "process table lock";
        case LOCKRANK_COMPONENTREGION: return "component table lock";
        case LOCKRANK_DATAMAPSREGION: return "data maps lock";
        case LOCKRANK_TEMPORALREGION: return "temporal store lock";
        case LOCKRANK_MASTER: return "master record lock";
        case LOCKRANK_LEAF: return "leaf lock";
        default: return "lock";
    }
}

#if defined(ZULTA_LOCK_CHECKS)

namespace {

// The ranked locks a thread holds, in the order it took them (a recursive
// take is one more entry). Deeper nesting than this is not followed.
const int MAXHELD = 32;
struct HeldLock {
    const void* lock;
    const Mutex* m;  // null for a lock of another kind
    uint8_t rank;
    const char* label;
};
struct HeldLocks {
    HeldLock at[MAXHELD];
    int n = 0;
    int lost = 0;  // takes past MAXHELD, not recorded
};
thread_local HeldLocks t_held;
// A forked child's thread holds none of the locks the forking thread held:
// their owner is the parent's thread.
struct ForgetHeldAtFork {
    ForgetHeldAtFork() {
        pthread_atfork(nullptr, nullptr, [] {
            t_held.n = 0;
            t_held.lost = 0;
        });
    }
} g_forgetHeldAtFork;

std::string Describe(const void* lock, const Mutex* m, uint8_t rank, const char* label) {
    std::string d = LockRankName(rank);
    if (m && m->name)
        d += StringFormat(" '%s'", m->name);
    else
        d += StringFormat(" %p", lock);
    if (label)
        d += StringFormat(" (taken in %s)", label);
    return d;
}

[[noreturn]] void Stop(const std::string& line) {
    uint32_t tid = 0;
    GetCurrentThreadOSID(tid);
    std::string text = StringFormat("[thread %u] %s\n", tid, line.c_str());
    // Written straight to the error output: the log may take locks itself.
    if (::write(2, text.data(), text.size()) < 0) {
    }
    void* frames[48];
    int n = backtrace(frames, 48);
    backtrace_symbols_fd(frames, n, 2);
    abort();
}

bool Holds(const void* lock) {
    for (int i = 0; i < t_held.n; i++)
        if (t_held.at[i].lock == lock)
            return true;
    return false;
}

void Check(const void* lock, const Mutex* m, uint8_t rank, const char* label) {
    if (rank == LOCKRANK_NONE || Holds(lock))
        return;
    // The held lock that comes latest in the order decides.
    const HeldLock* worst = nullptr;
    for (int i = 0; i < t_held.n; i++)
        if (!worst || t_held.at[i].rank > worst->rank)
            worst = &t_held.at[i];
    if (worst && worst->rank >= rank)
        Stop(StringFormat("Lock order broken: taking the %s while holding the %s",
                          Describe(lock, m, rank, label).c_str(),
                          Describe(worst->lock, worst->m, worst->rank, worst->label).c_str()));
}

void Taken(const void* lock, const Mutex* m, uint8_t rank, const char* label) {
    if (rank == LOCKRANK_NONE)
        return;
    if (t_held.n == MAXHELD) {
        t_held.lost++;
        return;
    }
    t_held.at[t_held.n++] = HeldLock{lock, m, rank, label};
}

void Left(const void* lock) {
    for (int i = t_held.n - 1; i >= 0; i--) {
        if (t_held.at[i].lock == lock) {
            std::memmove(&t_held.at[i], &t_held.at[i + 1], (t_held.n - i - 1) * sizeof(HeldLock));
            t_held.n--;
            return;
        }
    }
    if (t_held.lost > 0)
        t_held.lost--;
}

}  // namespace

void LockOrderCheck(const Mutex* m, const char* label) { Check(m, m, m->rank, label); }
void LockOrderTaken(const Mutex* m, const char* label) { Taken(m, m, m->rank, label); }
void LockOrderCheckAt(const void* lock, uint8_t rank, const char* label) { Check(lock, nullptr, rank, label); }
void LockOrderTakenAt(const void* lock, uint8_t rank, const char* label) { Taken(lock, nullptr, rank, label); }
void LockOrderLeftAt(const void* lock) { Left(lock); }

void LockOrderForget(const Mutex* m) {
    int k = 0;
    for (int i = 0; i < t_held.n; i++)
        if (t_held.at[i].m != m)
            t_held.at[k++] = t_held.at[i];
    t_held.n = k;
}

void LockRequireHeld(const Mutex& m, const char* what) {
    if (!m.heldHere())
        Stop(StringFormat("Lock not held: %s needs the %s", what, Describe(&m, &m, m.rank, nullptr).c_str()));
}

#endif

}  // namespace utils
}  // namespace tevaku
