// Timers and drum beats on POSIX per-process timers (CLOCK_REALTIME).
//
// Expiries are delivered by thread notification: the platform runs the
// notify function on a thread of its own, so no expiry ever interrupts a
// thread that holds a Timer's lock. An expiry carries plain numbers (the
// timer's global id and the schedule's token, or the beat id and its
// generation), never a record address; it looks the record up under the
// registry lock and is dropped when the record is gone or was replaced.
#include <zulta/Utils.h>
#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>

#include "KitThreads.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace tevaku {
namespace utils {

// Registry from global id to live Timer. It is created by the first constructor and read by
// TimerExpiry, always under TimerRegistryLock.
std::map<uint32_t, Timer*>* Timer::timers = nullptr;
// Beat records keyed by the caller's id. EndDrumBeat resets a record in place instead of erasing
// it, so the key keeps its slot until ClearDrumBeats.
std::map<uint32_t, DrumBeatInfo>* DrumBeatMap = nullptr;

namespace {

// Guards Timer::timers and the id counters. Lock order: this lock, then a
// Timer's own mutex.
std::mutex& TimerRegistryLock() {
    // Allocated once and never deleted, so no static destructor ever runs on this mutex at program
    // exit.
    static std::mutex* m = new std::mutex();
    return *m;
}

// Guards DrumBeatMap and every record in it.
std::mutex& DrumBeatLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Global ids start at 0 and only grow; read and advanced only in the constructor, under
// TimerRegistryLock.
uint32_t g_nextTimerID = 0;
// Tokens start at 1 so that 0 never names a schedule. triggerTimerToken treats token 0 as a manual
// trigger that skips the token check. NewToken advances this under TokenLock.
uint64_t g_nextScheduleToken = 1;
// CreateDrumBeat takes the next generation under DrumBeatLock. It rides in the upper 32 bits of
// the expiry value, so an expiry from an earlier beat with the same id is dropped.
uint32_t g_nextBeatGeneration = 1;

// Cap on distinct keys in DrumBeatMap; recreating a beat under a key already present does not
// count again.
const uint32_t MAX_DRUMBEATS = 450;

// A timer value of `us` microseconds; a zero first delay would disarm the
// timer, so it becomes the shortest delay instead.
timespec UsToTimespec(uint64_t us) {
    timespec ts;
    // Worked: 1500000 us gives tv_sec 1 and tv_nsec 500000000.
    ts.tv_sec = (time_t)(us / 1000000ULL);
    ts.tv_nsec = (long)((us % 1000000ULL) * 1000ULL);
    return ts;
}

// An expiry carries its schedule's token alone; this map turns a live token
// into its timer and schedule id. Guarded by TokenLock, a leaf lock that is
// taken under either the registry lock or a Timer's mutex.
struct TokenTarget {
    uint32_t globalID;
    uint32_t scheduleID;
};
std::map<uint64_t, TokenTarget>* g_tokens = nullptr;

std::mutex& TokenLock() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// Copies the target out and releases TokenLock before TimerExpiry takes the registry lock, so
// TokenLock stays a leaf.
bool LookupToken(uint64_t token, TokenTarget& target) {
    std::lock_guard<std::mutex> g(TokenLock());
    if (!g_tokens) return false;
    auto t = g_tokens->find(token);
    if (t == g_tokens->end()) return false;
    target = t->second;
    return true;
}

uint64_t NewToken(uint32_t globalID, uint32_t scheduleID) {
    std::lock_guard<std::mutex> g(TokenLock());
    // The map is created lazily by the first schedule.
    if (!g_tokens) g_tokens = new std::map<uint64_t, TokenTarget>();
    uint64_t token = g_nextScheduleToken++;
    (*g_tokens)[token] = TokenTarget{globalID, scheduleID};
    return token;
}

void TimerExpiry(sigval value) {
    // addTimer packed the token into sival_ptr through uintptr_t; this reverses that cast.
    uint64_t token = (uint64_t)(uintptr_t)value.sival_ptr;
    TokenTarget target;
    // An unknown token means the schedule was removed, so the expiry is dropped.
    if (!LookupToken(token, target)) return;
    // If the schedule is removed or replaced after the lookup, triggerTimerToken still rejects the
    // expiry because the stored token no longer matches.
    std::lock_guard<std::mutex> g(TimerRegistryLock());
    if (!Timer::timers) return;
    auto it = Timer::timers->find(target.globalID);
    if (it == Timer::timers->end() || !it->second) return;
    // The registry lock keeps the Timer alive: its destructor leaves the
    // registry under this lock before it releases anything.
    it->second->triggerTimerToken(target.scheduleID, token);
}

// Erasing the token makes TimerExpiry drop any later expiry that still carries it.
void ForgetToken(uint64_t token) {
    std::lock_guard<std::mutex> g(TokenLock());
    if (g_tokens) g_tokens->erase(token);
}

}  // namespace

// ---------------------------------------------------------------- Timer

Timer::Timer() : globalID(0), mutex(new Mutex()), semaphore(new Semaphore(0)) {
    // The id is taken and the entry is inserted under one lock, so two constructors never share an
    // id.
    std::lock_guard<std::mutex> g(TimerRegistryLock());
    if (!timers) timers = new std::map<uint32_t, Timer*>();
    globalID = g_nextTimerID++;
    (*timers)[globalID] = this;
}

Timer::~Timer() {
    {
        std::lock_guard<std::mutex> g(TimerRegistryLock());
        // Leaving the registry first, under its lock, waits out any TimerExpiry that has already
        // found this Timer. After this, no new expiry can reach it.
        if (timers) timers->erase(globalID);
    }
    mutex->enter();
    std::vector<uint32_t> ids;
    for (auto& s : schedules) ids.push_back(s.first);
    // The ids are copied first because removeTimerLocked erases from schedules, which would
    // invalidate a live iterator.
    for (uint32_t id : ids) removeTimerLocked(id);
    schedules.clear();
    for (TimerTrigger* t : triggers) delete t;
    triggers.clear();
    mutex->leave();
    // Freed only after leave(), since the mutex is used until then.
    delete semaphore;
    delete mutex;
}

// The first expiry comes at absolute time start (0 or a past time means at once), then one every
// interval ms. An end of 0 means the schedule never ends on its own. Returns false for an id that
// is already scheduled, or when the OS timer fails; in that case nothing is kept.
bool Timer::addTimer(uint32_t id, uint32_t interval, uint64_t start, uint64_t end) {
    if (!mutex->enter()) return false;
    auto existing = schedules.find(id);
    if (existing != schedules.end() && existing->second) {
        mutex->leave();
        return false;
    }
    TimerSchedule* s = new TimerSchedule();
    s->globalID = globalID;
    s->id = id;
    s->start = start;
    s->end = end;
    s->interval = interval;
    s->hasHandle = false;
    // The token is minted before timer_create so the expiry value is ready. The failure path below
    // forgets it again.
    s->token = NewToken(globalID, id);
    schedules[id] = s;

    uint64_t now = GetTimeNow();
    // Times are in microseconds. Worked: start = now + 50000 gives a delay of 50000 us, or 0.05 s.
    uint64_t delay = (start != 0 && start > now) ? start - now : 0;

    sigevent sev;
    memset(&sev, 0, sizeof(sev));
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = TimerExpiry;
    sev.sigev_value.sival_ptr = (void*)(uintptr_t)s->token;
    bool ok = timer_create(CLOCK_REALTIME, &sev, &s->handle) == 0;
    if (ok) {
        s->hasHandle = true;
        itimerspec its;
        memset(&its, 0, sizeof(its));
        its.it_value = UsToTimespec(delay);
        // A zero it_value would leave the timer disarmed, so an immediate start uses 1 ns instead.
        if (delay == 0) its.it_value.tv_nsec = 1;
        // The interval in ms becomes us. Worked: 1000 ms gives 1 s and 0 ns. An interval of 0
        // leaves a one-shot timer.
        its.it_interval = UsToTimespec((uint64_t)interval * 1000ULL);
        ok = timer_settime(s->handle, 0, &its, nullptr) == 0;
    }
    if (!ok) {
        if (s->hasHandle) timer_delete(s->handle);
        schedules.erase(id);
        ForgetToken(s->token);
        delete s;
    }
    mutex->leave();
    return ok;
}

// The caller must hold mutex. A missing id still returns true. Triggers already queued for the id
// stay queued.
bool Timer::removeTimerLocked(uint32_t id) {
    auto it = schedules.find(id);
    if (it == schedules.end() || !it->second) return true;
    TimerSchedule* s = it->second;
    if (s->hasHandle) timer_delete(s->handle);
    ForgetToken(s->token);
    schedules.erase(it);
    // Expiries carry the token, not this record, so it can go at once.
    delete s;
    return true;
}

bool Timer::removeTimer(uint32_t id) {
    mutex->enter();
    removeTimerLocked(id);
    mutex->leave();
    return true;
}

// A manual trigger: token 0 skips the token match, so any existing schedule gets a queued trigger.
bool Timer::triggerTimer(uint32_t id) { return triggerTimerToken(id, 0); }

bool Timer::triggerTimerToken(uint32_t id, uint64_t token) {
    if (!mutex->enter()) return false;
    auto it = schedules.find(id);
    // A nonzero token must equal the schedule's current token, so an expiry from a removed
    // schedule whose id was reused is rejected.
    if (it == schedules.end() || !it->second || (token != 0 && it->second->token != token)) {
        mutex->leave();
        return false;
    }
    TimerSchedule* s = it->second;
    TimerTrigger* t = new TimerTrigger();
    t->id = id;
    t->time = GetTimeNow();
    triggers.push_back(t);
    // One signal per queued trigger; waitForTimer consumes them.
    semaphore->signal();
    if (s->end != 0) {
        // Worked: with end = now + 10000000 and interval 1000, the schedule is removed at the
        // first trigger that has less than 1000000 us left, so that trigger is its last. A time
        // past end casts to a negative value and also removes it.
        int64_t remaining = (int64_t)(s->end - t->time);
        if (remaining < (int64_t)s->interval * 1000) removeTimerLocked(id);
    }
    mutex->leave();
    return true;
}

// Waits up to timeout ms for the oldest queued trigger. On success it returns that trigger's
// schedule id and the time it was queued; on timeout it returns false.
bool Timer::waitForTimer(uint32_t timeout, uint32_t& id, uint64_t& time) {
    uint64_t begin = GetTimeNow();
    for (;;) {
        mutex->enter();
        if (!triggers.empty()) {
            TimerTrigger* t = triggers.front();
            triggers.pop_front();
            mutex->leave();
            id = t->id;
            time = t->time;
            delete t;
            return true;
        }
        mutex->leave();
        uint64_t elapsed = (GetTimeNow() - begin) / 1000ULL;
        // elapsed is in whole ms. Worked: with timeout 100, an elapsed of 99 waits 1 more ms, and
        // an elapsed of 100 returns false.
        if (elapsed + 1 > timeout) return false;
        // The wait ends on a signal or after the remaining time. The loop then checks the queue
        // again.
        semaphore->wait((uint32_t)(timeout - elapsed));
    }
}

// Only the map is freed; Timers are not deleted. Their destructors later find timers null and skip
// the erase.
void ClearTimerRegistry() {
    std::lock_guard<std::mutex> g(TimerRegistryLock());
    delete Timer::timers;
    Timer::timers = nullptr;
}

// ---------------------------------------------------------------- drum beats

namespace {

// A record counts as live only with a nonzero id and createdTime; reset slots look absent.
DrumBeatInfo* FindBeat(uint32_t id) {
    if (!DrumBeatMap || id == 0) return nullptr;
    auto it = DrumBeatMap->find(id);
    if (it == DrumBeatMap->end() || it->second.id == 0 || it->second.createdTime == 0)
        return nullptr;
    return &it->second;
}

void DrumBeatCallback(sigval value) {
    // Unpacks the value CreateDrumBeat built: the low 32 bits are the id and the high 32 bits are
    // the generation.
    uint64_t v = (uint64_t)(uintptr_t)value.sival_ptr;
    uint32_t id = (uint32_t)(v & 0xFFFFFFFFULL);
    uint32_t generation = (uint32_t)(v >> 32);
    DrumBeatFunc func = nullptr;
    uint32_t count = 0;
    sigset_t programMask;
    {
        std::lock_guard<std::mutex> g(DrumBeatLock());
        DrumBeatInfo* b = FindBeat(id);
        // Drops expiries for a beat that was ended, recreated under the same id, or stopped.
        if (!b || b->generation != generation || !b->started || !b->func) return;
        b->count++;
        count = b->count;
        func = b->func;
        programMask = b->programMask;
    }
    // The mask and function were copied under the lock and are used after it is released. func may
    // therefore call Start/Stop/EndDrumBeat, which take the same non-recursive mutex. count is 1
    // on the first beat.
    WorkForProgram(programMask);
    if (!func(id, count)) {
        // Stop only the incarnation that ran this beat.
        bool same;
        {
            std::lock_guard<std::mutex> g(DrumBeatLock());
            DrumBeatInfo* b = FindBeat(id);
            same = b && b->generation == generation;
        }
        // StopDrumBeat takes DrumBeatLock itself, so it runs only after the check above has
        // released it.
        if (same) StopDrumBeat(id);
    }
}

// The first delay and the repeat period are both ms. With ms 0 both are zero, which disarms the
// timer.
bool ArmBeat(DrumBeatInfo* b, uint32_t ms) {
    itimerspec its;
    memset(&its, 0, sizeof(its));
    its.it_value = UsToTimespec((uint64_t)ms * 1000ULL);
    its.it_interval = its.it_value;
    if (ms == 0) its.it_value.tv_nsec = 0;  // an interval of 0 leaves the beat unarmed
    int rc = timer_settime(b->handle, 0, &its, nullptr);
    if (rc != 0) {
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Error arming timer: %d", errno);
        return false;
    }
    return true;
}

// Clearing createdTime is what makes FindBeat treat the slot as free. id and generation are left
// as they were.
void ResetBeat(DrumBeatInfo* b) {
    b->createdTime = 0;
    b->started = 0;
    memset(&b->handle, 0, sizeof(b->handle));
    b->func = nullptr;
    b->count = 0;
    b->interval = 0;
}

}  // namespace

bool CreateDrumBeat(uint32_t id, uint32_t interval, DrumBeatFunc func, bool autostart) {
    if (id == 0) return false;  // id 0 marks an unused record
    std::lock_guard<std::mutex> g(DrumBeatLock());
    if (!DrumBeatMap) DrumBeatMap = new std::map<uint32_t, DrumBeatInfo>();
    auto it = DrumBeatMap->find(id);
    if (it != DrumBeatMap->end() && it->second.id != 0 && it->second.createdTime != 0)
        return false;
    // Only a new key is checked against the cap. With 450 keys present, a new id is refused, but a
    // reset id can be created again.
    if (it == DrumBeatMap->end() && DrumBeatMap->size() + 1 > MAX_DRUMBEATS) return false;
    DrumBeatInfo& b = (*DrumBeatMap)[id];
    // Wipes whatever an earlier beat under this key left behind.
    memset(&b, 0, sizeof(b));
    b.id = id;
    b.createdTime = GetTimeNow();
    b.interval = interval;
    b.func = func;
    b.count = 0;
    b.generation = g_nextBeatGeneration++;
    // programMask is filled once at creation and handed to WorkForProgram on every beat.
    ProgramSignalMask(b.programMask);

    sigevent sev;
    memset(&sev, 0, sizeof(sev));
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = DrumBeatCallback;
    // Worked: generation 3 and id 7 pack to 0x0000000300000007.
    sev.sigev_value.sival_ptr = (void*)(uintptr_t)(((uint64_t)b.generation << 32) | id);
    if (timer_create(CLOCK_REALTIME, &sev, &b.handle) != 0) {
        LogSystem::LogSystemPrint(0, LOG_SYSTEM, 0, "Error creating timer: %d", errno);
        ResetBeat(&b);
        return false;
    }
    if (autostart) {
        if (!ArmBeat(&b, interval)) {
            timer_delete(b.handle);
            ResetBeat(&b);
            return false;
        }
        // started holds the nonzero createdTime and serves as the running mark.
        b.started = b.createdTime;
    }
    return true;
}

bool StartDrumBeat(uint32_t id) {
    std::lock_guard<std::mutex> g(DrumBeatLock());
    DrumBeatInfo* b = FindBeat(id);
    if (!b) return false;
    // A running beat is not re-armed, so repeated starts keep the current period phase.
    if (b->started) return true;
    if (!ArmBeat(b, b->interval)) return false;
    b->started = b->createdTime;
    return true;
}

bool StopDrumBeat(uint32_t id) {
    std::lock_guard<std::mutex> g(DrumBeatLock());
    DrumBeatInfo* b = FindBeat(id);
    if (!b) return false;
    if (!b->started) return true;
    // Disarming stops new expiries. Because DrumBeatCallback checks started, an expiry already in
    // flight is also dropped.
    if (!ArmBeat(b, 0)) return false;
    b->started = 0;
    return true;
}

bool EndDrumBeat(uint32_t id) {
    std::lock_guard<std::mutex> g(DrumBeatLock());
    DrumBeatInfo* b = FindBeat(id);
    if (!b) return false;
    // The slot stays in the map in reset form, so the id can be created again with a new
    // generation.
    timer_delete(b->handle);
    ResetBeat(b);
    return true;
}

// Deletes every live OS timer before freeing the map; later callbacks find no map and return.
void ClearDrumBeats() {
    std::lock_guard<std::mutex> g(DrumBeatLock());
    if (!DrumBeatMap) return;
    for (auto& e : *DrumBeatMap) {
        DrumBeatInfo& b = e.second;
        if (b.id != 0 && b.createdTime != 0) {
            timer_delete(b.handle);
            ResetBeat(&b);
        }
    }
    delete DrumBeatMap;
    DrumBeatMap = nullptr;
}

// ---------------------------------------------------------------- self-test

bool UnitTest_Timer() {
    unittest::progress(5, "create timer");
    Timer* timer = new Timer();
    if (!timer) {
        unittest::fail("Timer test: failed to create Timer");
        return false;
    }
    unittest::progress(20, "schedule timers");
    uint64_t now = GetTimeNow();
    // Timer 1 starts after 50 ms, repeats every 1 s and ends after 10 s. Timers 2 and 3 use 2 s
    // and 3 s periods.
    if (!timer->addTimer(1, 1000, now + 50000, now + 10000000)) {
        unittest::fail("Timer test: addTimer 1 failed");
        delete timer;
        return false;
    }
    if (!timer->addTimer(2, 2000, now + 55000, now + 15000000)) {
        unittest::fail("Timer test: addTimer 2 failed");
        delete timer;
        return false;
    }
    if (!timer->addTimer(3, 3000, now + 60000, now + 20000000)) {
        unittest::fail("Timer test: addTimer 3 failed");
        delete timer;
        return false;
    }

    unittest::progress(40, "wait for triggers");
    uint64_t begin = GetTimeNow();
    uint32_t triggers = 0;
    double latencySum = 0;
    // Stops after 60 waits or 2 s. In that window the schedules fire near 0.05, 0.055, 0.06 and
    // 1.05 s.
    for (int i = 0; i < 60 && GetTimeNow() - begin < 2000000ULL; i++) {
        uint32_t id = 0;
        uint64_t t = 0;
        if (timer->waitForTimer(100, id, t)) {
            // The time in ms from queueing to dequeue. It is stored below in us for the average
            // metric.
            double ago = (double)(int64_t)(GetTimeNow() - t) / 1000.0;
            unittest::detail("Timer %u triggered %.3f ms ago", id, ago);
            latencySum += ago * 1000.0;
            triggers++;
        } else {
            unittest::detail("(Timeout)");
        }
    }

    unittest::progress(85, "verify triggers");
    // Deleted before the check, so its OS timers are removed on both outcomes.
    delete timer;
    if (triggers == 0) {
        unittest::fail("Timer test: no timer triggers received");
        return false;
    }
    unittest::metric("timer_triggers", (double)triggers, "count", true);
    unittest::metric("avg_trigger_latency", latencySum / triggers, "us", false);
    unittest::progress(100, "done");
    return true;
}

}  // namespace utils
}  // namespace tevaku
