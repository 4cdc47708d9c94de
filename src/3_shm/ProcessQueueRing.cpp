// Process queues: blocks inside the process region, each a 304-byte head and
// a byte ring of whole message buffers.  This file holds the ring of one
// block, under the region lock: its checked view, appending and taking a
// message out.
//
// Ring states (positions are ring offsets, cap = size - 304):
//   empty    count 0, startPos == endPos
//   straight startPos < endPos, messages in [startPos, endPos), padding 0
//   wrapped  startPos > endPos, older messages in [startPos, cap - padding),
//            newer ones in [0, endPos)
// A write never lets endPos catch up with startPos from below, so a full
// ring never looks empty.
//
// Crash safety.  Any process may be killed at any instant, also while it
// holds the region lock.  The robust lock then passes to the next process,
// which must find every other process's queue intact:
//
// * Appends and reads store the ring fields in an order that leaves, at any
//   instant, at most a count one too high (never one too low) or a count of
//   0 with the positions apart.  Both are read as "empty at this point" and
//   repaired without touching a message (see loadRing).
// * Setting up, growing and deleting a queue move every block behind it:
//   such a change is journalled (ProcessQueueJournal.cpp).
#include <cstring>

#include "ProcessQueueFields.h"
#include "ProcessQueueReadBuffer.h"
#include "QueueSpinPolicy.h"

namespace tevaku {

// The block of queue id: its head fields read once, checked against the
// region and repaired where a killed holder left them half-written.
bool ProcessMemory::loadRing(uint16_t id, QueueRing& r) {
    if (id >= MAXQUEUES || !header || !region)
        return false;
    MessageQueueHeader* q = nullptr;
    uint64_t off = 0, end = 0;
    for (int pass = 0;; pass++) {
        uint64_t usage = Load(header->usage);
        off = Load(header->qIndex[id]);
        if (usage <= memorySize && off >= PROCESSMEMORYHEADSIZE && off <= usage && (off & 7) == 0 &&
            usage - off >= PROCESSQUEUEHEADSIZE + 8) {
            q = reinterpret_cast<MessageQueueHeader*>(region + off);
            if (Load(q->id) == id && (end = blockEnd(id, off, Load(q->size), usage)) != 0)
                break;
        }
        // The index may be what was damaged: it is put back from the blocks
        // when they are sound (and left as it is otherwise).
        if (pass > 0 || !rebuildIndex(usage, "queue-index-mend"))
            return false;
    }
    uint64_t size = end - off;
    r.q = q;
    r.id = id;
    r.ring = region + off + PROCESSQUEUEHEADSIZE;
    r.cap = size - PROCESSQUEUEHEADSIZE;
    r.s = Load(q->startPos);
    r.e = Load(q->endPos);
    r.pad = Load(q->padding);
    r.count = Load(q->count);
    bool bad = r.s > r.cap || r.e > r.cap || r.pad > r.cap || (r.s > r.e && r.s >= r.cap - r.pad);
    if (bad) {
        PQ_LOG(0, "Queue %u corrupted (count %u start %llu end %llu padding %llu size %llu), reset", id,
               r.count, static_cast<unsigned long long>(r.s), static_cast<unsigned long long>(r.e),
               static_cast<unsigned long long>(r.pad), static_cast<unsigned long long>(size));
        Store(q->count, 0u);
        Store(q->startPos, uint64_t(0));
        Store(q->endPos, uint64_t(0));
        Store(q->padding, uint64_t(0));
        r.s = r.e = r.pad = 0;
        r.count = 0;
    } else if (r.count == 0 && r.s != r.e) {
        // A read or an append ended before its last store: nothing is
        // queued, the write position follows the read position.
        PQ_LOG(1, "Queue %u: empty with positions apart (%llu, %llu), closed up", id,
               static_cast<unsigned long long>(r.s), static_cast<unsigned long long>(r.e));
        Store(q->endPos, r.s);
        r.e = r.s;
    } else if (r.count != 0 && r.s == r.e) {
        // Positions meet only when the ring is empty: a count left one too
        // high by a writer or reader that was killed.
        PQ_LOG(1, "Queue %u: count %u on an empty ring, cleared", id, r.count);
        Store(q->count, 0u);
        r.count = 0;
    }
    return true;
}

bool ProcessMemory::queueOf(uint16_t procID, uint8_t qType, QueueRing& r, uint64_t claim) {
    ProcessInfoStruct* p = slot(procID);
    if (!p || (claim && Load(p->createdTime) != claim))
        return false;
    uint16_t qid;
    switch (qType) {
        case QUEUE_COMMAND: qid = Load(p->cmdQID); break;
        case QUEUE_MESSAGE: qid = Load(p->msgQID); break;
        case QUEUE_SIGNAL: qid = Load(p->sigQID); break;
        case QUEUE_REQUEST: qid = Load(p->reqQID); break;
        default: return false;
    }
    return loadRing(qid, r);
}

MessageQueueHeader* ProcessMemory::getQHeader(uint16_t procID, uint8_t qType) {
    QueueRing r;
    return queueOf(procID, qType, r) ? r.q : nullptr;
}

// Appends the len bytes of a checked message (QueueableBytes in
// ProcessQueues.cpp).
bool ProcessMemory::addToQ(uint16_t procID, uint8_t qType, const char* raw, uint64_t len,
                           utils::Semaphore** post) {
    QueueRing r;
    for (;;) {
        if (!queueOf(procID, qType, r))
            return false;
        MessageQueueHeader* q = r.q;
        if (r.s == r.e) {
            if (len <= r.cap) {
                Store(q->startPos, uint64_t(0));
                Store(q->endPos, uint64_t(0));
                Store(q->padding, uint64_t(0));
                std::memcpy(r.ring, raw, len);
                ZULTA_CRASH_POINT("queue-append-copied");
                Store(q->count, r.count + 1);
                ZULTA_CRASH_POINT("queue-append-counted");
                Store(q->endPos, len);
                break;
            }
        } else if (r.s < r.e) {
            if (r.cap - r.e >= len) {
                std::memcpy(r.ring + r.e, raw, len);
                ZULTA_CRASH_POINT("queue-append-copied");
                Store(q->padding, uint64_t(0));
                Store(q->count, r.count + 1);
                ZULTA_CRASH_POINT("queue-append-counted");
                Store(q->endPos, r.e + len);
                break;
            }
            if (len < r.s) {
                std::memset(r.ring + r.e, 0, r.cap - r.e);
                std::memcpy(r.ring, raw, len);
                ZULTA_CRASH_POINT("queue-append-copied");
                Store(q->padding, r.cap - r.e);
                Store(q->count, r.count + 1);
                ZULTA_CRASH_POINT("queue-append-counted");
                Store(q->endPos, len);
                break;
            }
        } else if (len < r.s - r.e) {
            std::memcpy(r.ring + r.e, raw, len);
            ZULTA_CRASH_POINT("queue-append-copied");
            Store(q->count, r.count + 1);
            ZULTA_CRASH_POINT("queue-append-counted");
            Store(q->endPos, r.e + len);
            break;
        }
        if (!resizeQ(r.id))
            return false;
    }
    // A reader waits on this queue: the post that ends its wait is stamped,
    // and its semaphore handle is judged by the same clock reading (a post
    // that wakes nobody may go by an older one).
    uint64_t now = 0;
    if (r.count == 0 && Load(r.q->postStamp) != 0) {
        now = MonoMicros();
        Store(r.q->postStamp, StampOf(now));
    }
    // The message is queued from here on: a missing semaphore only delays
    // the reader until its wait times out.
    utils::Semaphore* sem = queueSemaphore(r.id, true, now);
    if (!sem)
        PQ_LOG(0, "Queue %u: semaphore not available", r.id);
    else if (post)
        *post = sem;
    else
        sem->signal();
    return true;
}

// Takes the message at the read position out of the ring into memory of its
// own and moves the read position on; the copy is checked by the caller
// after the lock is left.  Null when the positions do not lead to a message
// (the queue is reset).
char* ProcessMemory::takeMessage(QueueRing& r, uint32_t& copied) {
    uint64_t limit = r.s < r.e ? r.e : r.cap - r.pad;
    if (limit < r.s || limit - r.s < MSGHEAD) {
        resetQueue(r, "no message at read position");
        return nullptr;
    }
    uint32_t size = Rd32(r.ring + r.s);
    if (size < MSGHEAD || size > limit - r.s) {
        resetQueue(r, "bad message size");
        return nullptr;
    }
    char* buf = QueueReadBuffer::take(size);
    if (!buf)
        return nullptr;
    std::memcpy(buf, r.ring + r.s, size);
    copied = size;
    MessageQueueHeader* q = r.q;
    uint64_t s = r.s + size;
    if (s >= r.cap - r.pad) {
        Store(q->startPos, uint64_t(0));
        Store(q->padding, uint64_t(0));
        s = 0;
    } else {
        Store(q->startPos, s);
    }
    ZULTA_CRASH_POINT("queue-read-moved");
    Store(q->count, r.count - 1);
    ZULTA_CRASH_POINT("queue-read-counted");
    if (r.count == 1)
        Store(q->endPos, s);
    return buf;
}

void ProcessMemory::resetQueue(QueueRing& r, const char* why) {
    PQ_LOG(0, "Queue %u corrupted (%s: count %u start %llu end %llu padding %llu capacity %llu), reset",
           r.id, why, r.count, static_cast<unsigned long long>(r.s),
           static_cast<unsigned long long>(r.e), static_cast<unsigned long long>(r.pad),
           static_cast<unsigned long long>(r.cap));
    Store(r.q->count, 0u);
    Store(r.q->startPos, uint64_t(0));
    Store(r.q->endPos, uint64_t(0));
    Store(r.q->padding, uint64_t(0));
}

}  // namespace tevaku
