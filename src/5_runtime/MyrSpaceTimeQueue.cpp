// TimeQueue: periodic schedules whose expiries become messages of the
// schedule's type and tag for whoever waits on the queue.
#include <zulta/MyrSpace.h>

namespace tevaku {

TimeQueueSchedule::TimeQueueSchedule(uint32_t intervalMS, uint64_t startTime, uint64_t endTime)
    : id(0), nextTrigger(0), interval(intervalMS), start(startTime), end(endTime), msgType(NOTYPE),
      msgTag(0) {}

TimeQueue::TimeQueue() : timer(new utils::Timer()), semaphore(1) {}

TimeQueue::~TimeQueue() {
    mutex.enter();
    for (auto& entry : schedules)
        delete entry.second;
    schedules.clear();
    delete timer;
    timer = nullptr;
    mutex.leave();
}

// Takes ownership of the schedule once it is in the map (the destructor deletes it); a duplicate
// id is refused and the schedule stays the caller's. Its timer fields are copied under the mutex
// so the timer is armed after the lock is left.
bool TimeQueue::addSchedule(TimeQueueSchedule* schedule) {
    if (!schedule)
        return false;
    mutex.enter();
    if (schedules.count(schedule->id)) {
        mutex.leave();
        return false;
    }
    schedules[schedule->id] = schedule;
    uint32_t id = schedule->id;
    uint32_t interval = schedule->interval;
    uint64_t start = schedule->start;
    uint64_t end = schedule->end;
    mutex.leave();
    return timer->addTimer(id, interval, start, end);
}

// Returns true whether or not the id was scheduled.
bool TimeQueue::removeSchedule(uint32_t id) {
    mutex.enter();
    auto it = schedules.find(id);
    if (it != schedules.end()) {
        timer->removeTimer(id);
        delete it->second;
        schedules.erase(it);
    }
    mutex.leave();
    return true;
}

DataMessage* TimeQueue::waitForNextEvent(uint32_t ms) {
    uint32_t id = 0;
    uint64_t time = 0;
    // The timer is waited on without the mutex, so a schedule may be removed meanwhile.
    if (!timer->waitForTimer(ms, id, time))
        return nullptr;
    mutex.enter();
    auto it = schedules.find(id);
    // An expiry whose schedule is gone yields null, like a time-out.
    if (it == schedules.end()) {
        mutex.leave();
        return nullptr;
    }
    // The caller owns the returned message.
    DataMessage* msg = new DataMessage(it->second->msgType, 0);
    if (it->second->msgTag)
        msg->setTag(it->second->msgTag);
    mutex.leave();
    return msg;
}

}  // namespace tevaku
