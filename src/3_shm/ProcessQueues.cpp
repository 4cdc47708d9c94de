// Process queues: the queue calls of ProcessMemory.  Every slot owns four
// queues, each a block inside the process region: a 304-byte head and a byte
// ring of whole message buffers.  Here: appending to a slot's queue, waiting
// on it (the reader polls a little before it sleeps, QueueSpinPolicy.h) and
// reading, counting, the signal fan-out, the queue semaphores, and the reads
// without the lock (count walk, diagnostic print).  The ring of one block is
// in ProcessQueueRing.cpp, the journalled moves of whole blocks (setting up,
// growing, deleting) in ProcessQueueJournal.cpp.
#include <atomic>
#include <cstdio>
#include <cstring>

#include <zulta/MyrTime.h>

#include "ProcessQueueFields.h"
#include "ProcessQueueReadBuffer.h"
#include "QueueSpinPolicy.h"

namespace tevaku {

// The bytes of msg as a queue takes them: its head is checked here, before
// any lock is taken (the reader checks every message it takes out in full
// and passes over one that is not sound).
static bool QueueableBytes(DataMessage* msg, const char*& raw, uint64_t& len) {
    if (!msg || !msg->isValid())
        return false;
    raw = msg->getRawData();
    len = msg->getSize();
    uint16_t version;
    std::memcpy(&version, raw + offsetof(DataMessageHeader, cver), sizeof(version));
    return len >= MSGHEAD && Rd32(raw) == len && version == CURRENTDATAMESSAGEVERSION;
}

// The message made from a copy of size bytes taken out of a ring: it checks
// the copy in full (its own size field must say size) and takes it over only
// when sound; otherwise null (the copy freed).
static DataMessage* AdoptCopy(char* buf, uint32_t size) {
    DataMessage* msg = nullptr;
    if (Rd32(buf) == size && Rd32(buf + 4) == DATAMESSAGEID) {
        msg = new DataMessage(buf, false);
        if (msg->getRawData() == buf)
            return msg;
        delete msg;
    }
    free(buf);
    return nullptr;
}

bool ProcessMemory::haveQueueSemaphores(uint16_t procID) {
    // Under the lock, like every use of the handles.
    ProcessFrame frame(this, "haveQueueSemaphores");
    const uint8_t kinds[4] = {QUEUE_COMMAND, QUEUE_MESSAGE, QUEUE_SIGNAL, QUEUE_REQUEST};
    for (uint8_t kind : kinds) {
        QueueRing r;
        if (!frame || !queueOf(procID, kind, r) || !queueSemaphore(r.id))
            return false;
    }
    return true;
}

utils::Semaphore* ProcessMemory::queueSemaphore(uint16_t id, bool forPost, uint64_t nowUS) {
    if (id >= MAXQUEUES)
        return nullptr;
    if (utils::Semaphore* s = forPost ? qSemaphores.recent(id, nowUS) : qSemaphores.fresh(id))
        return s;
    // The name follows from port and id; it is not read back from the
    // block, which any process can write.
    char name[64];
    snprintf(name, sizeof(name), "MyrantexProcessMemoryQueue_%u_%u",
             static_cast<unsigned>(port), static_cast<unsigned>(id));
    return qSemaphores.get(id, name);
}

// ---------------------------------------------------------------------------
// Waiting and reading
// ---------------------------------------------------------------------------

// One thread per queue polls at a time; the others block at once, so a pool
// of readers waiting on one queue costs no more CPU than one reader.
static std::atomic<bool> g_polling[64];

// Waits, with the lock held on entry and left here, for the next post of
// queue r (empty when called). True when a post came before the timeout,
// counted in milliseconds from start (set here on the first wait).
bool ProcessMemory::waitPosted(RegionFrame& frame, QueueRing& r, uint64_t& start, uint32_t timeout) {
    utils::Semaphore* sem = queueSemaphore(r.id);
    if (!sem) {
        frame.release();
        return false;
    }
    // With the lock held and the queue empty every post made so far
    // belongs to a message already read (an append posts after its
    // message is in): drop them, so the wait below does not spin through
    // stale wake-ups. A post still on its way wakes a reader once for
    // nothing; it then finds the queue empty and waits again.
    while (sem->semaphore && sem_trywait(sem->semaphore) == 0) {
    }
    QueueSpinPolicy::forget();
    // Appends from here on stamp their post time (postStamp); a stamp
    // already there (a reader waited before) is left, so a hot reader does
    // not write the line the writer's next message goes to.
    if (timeout != 0 && Load(r.q->postStamp) == 0)
        Store(r.q->postStamp, STAMP_WAITING);
    // The clock is read with the lock left, where it holds up no writer.
    const uint16_t id = r.id;
    frame.release();
    uint64_t now = MonoMicros();
    if (!start)
        start = now;
    int64_t remain = static_cast<int64_t>(timeout) - static_cast<int64_t>(now - start) / 1000;
    if (remain < 1)
        return false;
    QueueSpinPolicy& policy = QueueSpinPolicy::of(id);
    std::atomic<bool>& polling = g_polling[id % 64];
    uint32_t poll = policy.next();
    bool polls = poll && !polling.exchange(true, std::memory_order_acquire);
    bool woke = false;
    if (polls) {
        woke = SpinForPost(sem, poll, now);
        polling.store(false, std::memory_order_release);
    }
    if (!woke)
        woke = sem->wait(static_cast<uint32_t>(remain));
    // A thread kept from polling by another learns nothing about polling.
    // A wait that a post ended is judged when the thread reads the queue:
    // the post may be a late one for a message already read.
    if (woke)
        QueueSpinPolicy::woke(id, polls || !poll ? &policy : nullptr, now);
    else if (polls || !poll)
        policy.timedOut();
    return woke;
}

DataMessage* ProcessMemory::waitForQ(RegionFrame& frame, uint16_t procID, uint8_t qType,
                                     uint32_t timeout, uint64_t claim) {
    // Every take follows a queueOf under the same hold of the lock, so a
    // claim that no longer holds the slot takes nothing.
    QueueRing r;
    if (!queueOf(procID, qType, r, claim))
        return nullptr;
    uint64_t start = 0;
    // A reader passes over at most this many unsound messages per call.
    int passes = 64;
    for (;;) {
        if (r.count != 0) {
            // A wait of this thread that a post ended is judged by when its
            // message was posted; a read without a wait tells appends that
            // nobody waits.
            uint32_t stamp = Load(r.q->postStamp);
            if (!QueueSpinPolicy::read(r.id, stamp) && !start && stamp != 0)
                Store(r.q->postStamp, 0u);
            uint64_t at = r.s;
            uint32_t size = 0;
            char* buf = takeMessage(r, size);
            if (buf) {
                // Checked and made into a message outside the lock.
                frame.release();
                DataMessage* msg = AdoptCopy(buf, size);
                if (msg)
                    return msg;
                PQ_LOG(0, "Queue %u: message of %u bytes at %llu is not a valid message, passed over",
                       r.id, size, static_cast<unsigned long long>(at));
                if (--passes == 0 || !frame.reenter())
                    return nullptr;
                recoverQueueChange();
            }
            if (!queueOf(procID, qType, r, claim))
                return nullptr;
            continue;
        }
        // A wait that timed out has nothing to read: the lock is not taken
        // again for it.
        if (!waitPosted(frame, r, start, timeout) || !frame.reenter())
            return nullptr;
        recoverQueueChange();
        if (!queueOf(procID, qType, r, claim))
            return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Public queue operations
// ---------------------------------------------------------------------------

bool ProcessMemory::addQ(const char* label, uint16_t procID, uint8_t qType, DataMessage* msg) {
    if (procID >= MAXPROCESSES)
        return false;
    const char* raw = nullptr;
    uint64_t len = 0;
    if (!QueueableBytes(msg, raw, len))
        return false;
    ProcessFrame frame(this, label);
    utils::Semaphore* post = nullptr;
    // A node that has begun to stop takes no more posts: the mark is read
    // holding the lock, which the node takes once after marking, so every
    // post it accepted is in its queue before it drains it.
    if (!frame || (procID == 0 && qType == QUEUE_MESSAGE && master && master->statusNow() != MASTERLIVE) ||
        !addToQ(procID, qType, raw, len, &post))
        return false;
    // Posted after the lock is left, so the woken reader finds it free.
    frame.release();
    if (post)
        post->signal();
    return true;
}

DataMessage* ProcessMemory::waitQ(const char* label, uint16_t procID, uint8_t qType,
                                  uint32_t timeout, uint64_t claim) {
    if (procID >= MAXPROCESSES)
        return nullptr;
    QueueReadBuffer::prepare();
    ProcessFrame frame(this, label);
    if (!frame)
        return nullptr;
    return waitForQ(frame, procID, qType, timeout, claim);
}

bool ProcessMemory::waitForPost(uint16_t procID, uint8_t qType, uint32_t timeout, uint64_t claim) {
    if (procID >= MAXPROCESSES)
        return false;
    ProcessFrame frame(this, "waitForPost");
    QueueRing r;
    if (!frame || !queueOf(procID, qType, r, claim))
        return false;
    if (r.count != 0)
        return true;
    uint64_t start = 0;
    return waitPosted(frame, r, start, timeout);
}

uint32_t ProcessMemory::countQ(const char* label, uint16_t procID, uint8_t qType) {
    if (procID >= MAXPROCESSES)
        return 0;
    ProcessFrame frame(this, label);
    QueueRing r;
    return frame && queueOf(procID, qType, r) ? r.count : 0;
}

bool ProcessMemory::addToCmdQ(uint16_t procID, DataMessage* msg) {
    return addQ("addToCmdQ", procID, QUEUE_COMMAND, msg);
}
bool ProcessMemory::addToMsgQ(uint16_t procID, DataMessage* msg) {
    return addQ("addToMsgQ", procID, QUEUE_MESSAGE, msg);
}
bool ProcessMemory::addToSigQ(uint16_t procID, DataMessage* msg) {
    return addQ("addToSigQ", procID, QUEUE_SIGNAL, msg);
}
bool ProcessMemory::addToReqQ(uint16_t procID, DataMessage* msg) {
    return addQ("addToReqQ", procID, QUEUE_REQUEST, msg);
}

DataMessage* ProcessMemory::waitForCmdQ(uint16_t procID, uint32_t timeout, uint64_t claim) {
    return waitQ("waitForCmdQ", procID, QUEUE_COMMAND, timeout, claim);
}
DataMessage* ProcessMemory::waitForMsgQ(uint16_t procID, uint32_t timeout, uint64_t claim) {
    return waitQ("waitForMsgQ", procID, QUEUE_MESSAGE, timeout, claim);
}
DataMessage* ProcessMemory::waitForSigQ(uint16_t procID, uint32_t timeout, uint64_t claim) {
    return waitQ("waitForSigQ", procID, QUEUE_SIGNAL, timeout, claim);
}
DataMessage* ProcessMemory::waitForReqQ(uint16_t procID, uint32_t timeout, uint64_t claim) {
    return waitQ("waitForReqQ", procID, QUEUE_REQUEST, timeout, claim);
}

uint32_t ProcessMemory::getCmdQCount(uint16_t procID) {
    return countQ("getCmdQCount", procID, QUEUE_COMMAND);
}
uint32_t ProcessMemory::getMsgQCount(uint16_t procID) {
    return countQ("getMsgQCount", procID, QUEUE_MESSAGE);
}
uint32_t ProcessMemory::getSigQCount(uint16_t procID) {
    return countQ("getSigQCount", procID, QUEUE_SIGNAL);
}
uint32_t ProcessMemory::getReqQCount(uint16_t procID) {
    return countQ("getReqQCount", procID, QUEUE_REQUEST);
}

bool ProcessMemory::addToAllSignalQsExcept(DataMessage* msg, uint16_t except) {
    const char* raw = nullptr;
    uint64_t len = 0;
    if (!QueueableBytes(msg, raw, len))
        return false;
    ProcessFrame frame(this, except < MAXPROCESSES ? "addToAllSignalQsExcept" : "addToAllSignalQs");
    if (!frame)
        return false;
    for (uint16_t i = 1; i < MAXPROCESSES; i++)
        if (i != except && slot(i))
            addToQ(i, QUEUE_SIGNAL, raw, len, nullptr);
    return true;
}

bool ProcessMemory::addToAllSignalQs(DataMessage* msg) {
    return addToAllSignalQsExcept(msg, MAXPROCESSES);
}

// ---------------------------------------------------------------------------
// Reads without the lock
// ---------------------------------------------------------------------------

uint32_t ProcessMemory::peekMsgQCount(uint16_t procID) {
    QueueRing r;
    if (!queueOf(procID, QUEUE_MESSAGE, r) || r.count == 0)
        return 0;
    // The messages stand back to back from the read position: up to the
    // write position, or, wrapped, up to the padding and then from the
    // ring's start. Each is at least a head long, so the walk ends.
    uint32_t n = 0;
    uint64_t pos = r.s;
    uint64_t limit = r.s < r.e ? r.e : r.cap - r.pad;
    bool wrapped = r.s > r.e;
    for (;;) {
        if (pos >= limit && wrapped) {
            wrapped = false;
            pos = 0;
            limit = r.e;
        }
        if (pos >= limit || limit - pos < MSGHEAD)
            break;
        uint32_t size = Rd32(r.ring + pos);
        if (size < MSGHEAD || size > limit - pos)
            break;
        pos += size;
        n++;
    }
    return n;
}

bool ProcessMemory::printQ(MessageQueueHeader* q) {
    if (!q)
        return false;
    // Diagnostic without the lock: every field is read once and checked.
    uint64_t size = Load(q->size);
    if (size < PROCESSQUEUEHEADSIZE + MSGHEAD)
        return false;
    uint64_t cap = size - PROCESSQUEUEHEADSIZE;
    uint64_t s = Load(q->startPos), e = Load(q->endPos), pad = Load(q->padding);
    uint32_t count = Load(q->count);
    printf("[%u] Data Size: %llu, count: %u startpos: %llu, endpos: %llu, padding: %llu\n",
           Load(q->id), static_cast<unsigned long long>(cap), count,
           static_cast<unsigned long long>(s), static_cast<unsigned long long>(e),
           static_cast<unsigned long long>(pad));
    if (s > cap || pad > cap)
        return false;
    const char* ring = reinterpret_cast<const char*>(q) + PROCESSQUEUEHEADSIZE;
    uint64_t pos = s;
    for (uint32_t n = 0; n < count; n++) {
        if (pos >= cap - pad)
            pos = 0;
        DataMessageHeader h;
        if (cap - pos < MSGHEAD) {
            printf(" [%u: %llu] Msg corrupted\n", n, static_cast<unsigned long long>(pos));
            return false;
        }
        std::memcpy(&h, ring + pos, sizeof(h));
        if (h.cid != DATAMESSAGEID || h.size < MSGHEAD || h.size > cap - pos) {
            printf(" [%u: %llu] Msg corrupted\n", n, static_cast<unsigned long long>(pos));
            return false;
        }
        printf(" [%u: %llu - %llu] Msg size: %u Time: %s Type: %u.%u.%u\n", n,
               static_cast<unsigned long long>(pos), static_cast<unsigned long long>(pos + h.size),
               h.size, PrintTimeString(h.time, true, true, true).c_str(),
               static_cast<unsigned>(h.type[0]), static_cast<unsigned>(h.type[1]),
               static_cast<unsigned>(h.type[2]));
        pos += h.size;
    }
    return true;
}

}  // namespace tevaku

