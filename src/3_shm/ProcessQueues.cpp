// Process queues: blocks inside the process region, each a 304-byte head and
// a byte ring of whole message buffers.
//
// Ring states (positions are ring offsets, cap = size - 304):
//   empty    count 0, startPos == endPos
//   straight startPos < endPos, messages in [startPos, endPos), padding 0
//   wrapped  startPos > endPos, older messages in [startPos, cap - padding),
//            newer ones in [0, endPos)
// A write never lets endPos catch up with startPos from below, so a full
// ring never looks empty.
#include <cstdio>
#include <cstring>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>

namespace tevaku {

#define PQ_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

static const uint32_t MSGHEAD = 200;

static inline uint32_t Rd32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void ProcessMemory::resetQueue(MessageQueueHeader* q, const char* why) {
    PQ_LOG(0, "Queue %u corrupted (%s: count %u start %llu end %llu padding %llu size %llu), reset",
           q->id, why, q->count, static_cast<unsigned long long>(q->startPos),
           static_cast<unsigned long long>(q->endPos), static_cast<unsigned long long>(q->padding),
           static_cast<unsigned long long>(q->size));
    q->count = 0;
    q->startPos = 0;
    q->endPos = 0;
    q->padding = 0;
}

// The block of queue id, checked against the region; a block whose ring
// positions contradict each other is reset.
MessageQueueHeader* ProcessMemory::queueBlock(uint16_t id) {
    if (id >= MAXQUEUES || !header || header->usage > memorySize)
        return nullptr;
    uint64_t off = header->qIndex[id];
    uint64_t usage = header->usage;
    if (off < PROCESSMEMORYHEADSIZE || off > usage || usage - off < PROCESSQUEUEHEADSIZE)
        return nullptr;
    MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + off);
    if (q->size < PROCESSQUEUEHEADSIZE + 8 || q->size > usage - off || q->id != id)
        return nullptr;
    uint64_t cap = q->size - PROCESSQUEUEHEADSIZE;
    uint64_t s = q->startPos, e = q->endPos, p = q->padding;
    bool bad = s > cap || e > cap || p > cap || (q->count == 0) != (s == e) ||
               (s > e && s >= cap - p);
    if (bad)
        resetQueue(q, "positions");
    return q;
}

MessageQueueHeader* ProcessMemory::getQHeader(uint16_t procID, uint8_t qType) {
    ProcessInfoStruct* p = slot(procID);
    if (!p)
        return nullptr;
    uint16_t qid;
    switch (qType) {
        case QUEUE_COMMAND: qid = p->cmdQID; break;
        case QUEUE_MESSAGE: qid = p->msgQID; break;
        case QUEUE_SIGNAL: qid = p->sigQID; break;
        case QUEUE_REQUEST: qid = p->reqQID; break;
        default: return nullptr;
    }
    return queueBlock(qid);
}

utils::Semaphore* ProcessMemory::queueSemaphore(MessageQueueHeader* q) {
    uint32_t id = q->id;
    if (id >= MAXQUEUES)
        return nullptr;
    if (!qSemaphores[id]) {
        char name[257];
        utils::strcpyavail(name, q->name, sizeof(name), true);
        qSemaphores[id] = utils::GetSemaphore(name, true);
    }
    return qSemaphores[id];
}

bool ProcessMemory::setupNextAvailableQ(uint16_t& qID) {
    qID = 0;
    int newID = -1, next = -1;
    for (int i = 0; i < static_cast<int>(MAXQUEUES); i++) {
        if (header->qIndex[i] == 0) {
            newID = i;
            break;
        }
    }
    if (newID < 0)
        return false;
    for (int i = newID + 1; i < static_cast<int>(MAXQUEUES); i++) {
        if (header->qIndex[i] != 0) {
            next = i;
            break;
        }
    }
    if (header->usage < PROCESSMEMORYHEADSIZE || header->usage > memorySize)
        return false;
    if (memorySize - header->usage < PROCESSQUEUEINITSIZE) {
        PQ_LOG(0, "SetupQ need more memory size: %u use: %u need: %u",
               static_cast<unsigned>(header->size), static_cast<unsigned>(header->usage),
               static_cast<unsigned>(PROCESSQUEUEINITSIZE));
        if (!resize(2 * memorySize)) {
            PQ_LOG(0, "Cannot resize ProcessMemory");
            return false;
        }
    }
    uint64_t off;
    if (next >= 0) {
        off = header->qIndex[next];
        if (off < PROCESSMEMORYHEADSIZE || off > header->usage)
            return false;
        std::memmove(region + off + PROCESSQUEUEINITSIZE, region + off, header->usage - off);
        for (int i = next; i < static_cast<int>(MAXQUEUES); i++)
            if (header->qIndex[i])
                header->qIndex[i] += PROCESSQUEUEINITSIZE;
    } else {
        off = header->usage;
    }
    std::memset(region + off, 0, PROCESSQUEUEINITSIZE);
    MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + off);
    q->size = PROCESSQUEUEINITSIZE;
    q->id = static_cast<uint32_t>(newID);
    snprintf(q->name, 256, "MyrantexProcessMemoryQueue_%u_%u", static_cast<unsigned>(port),
             static_cast<unsigned>(newID));
    header->qIndex[newID] = off;
    header->usage += PROCESSQUEUEINITSIZE;
    qID = static_cast<uint16_t>(newID);
    return true;
}

bool ProcessMemory::deleteQ(uint16_t id) {
    if (id >= MAXQUEUES || header->qIndex[id] == 0)
        return false;
    MessageQueueHeader* q = queueBlock(id);
    if (!q)
        return false;
    uint64_t off = header->qIndex[id];
    uint64_t size = q->size;
    std::memmove(region + off, region + off + size, header->usage - off - size);
    for (uint32_t i = id + 1; i < MAXQUEUES; i++)
        if (header->qIndex[i])
            header->qIndex[i] -= size;
    header->qIndex[id] = 0;
    header->usage -= size;
    return true;
}

bool ProcessMemory::resizeQ(uint16_t id, uint64_t newSize) {
    MessageQueueHeader* q = queueBlock(id);
    if (!q || newSize <= q->size)
        return false;
    uint64_t oldSize = q->size;
    uint64_t d = newSize - oldSize;
    while (memorySize - header->usage < d) {
        if (!resize(2 * memorySize))
            return false;
        if (!(q = queueBlock(id)))
            return false;
    }
    uint64_t off = header->qIndex[id];
    uint64_t blockEnd = off + oldSize;
    if (blockEnd < header->usage) {
        std::memmove(region + blockEnd + d, region + blockEnd, header->usage - blockEnd);
        for (uint32_t i = id + 1; i < MAXQUEUES; i++)
            if (header->qIndex[i])
                header->qIndex[i] += d;
    }
    q = reinterpret_cast<MessageQueueHeader*>(region + off);
    char* ring = region + off + PROCESSQUEUEHEADSIZE;
    uint64_t cap = oldSize - PROCESSQUEUEHEADSIZE;
    uint64_t s = q->startPos, e = q->endPos;
    if (q->count == 0 || s == e) {
        s = e = 0;
    } else if (s < e) {
        if (s > 0)
            std::memmove(ring, ring + s, e - s);
        e -= s;
        s = 0;
    } else {
        // Wrapped: the older part goes first, the newer part after it.
        uint64_t l1 = cap - q->padding - s;
        uint64_t l2 = e;
        if (d >= l1) {
            char* scratch = ring + cap;  // the added room
            std::memcpy(scratch, ring + s, l1);
            std::memmove(ring + l1, ring, l2);
            std::memcpy(ring, scratch, l1);
        } else {
            std::vector<char> older(ring + s, ring + s + l1);
            std::memmove(ring + l1, ring, l2);
            std::memcpy(ring, older.data(), l1);
        }
        e = l1 + l2;
        s = 0;
    }
    q->startPos = s;
    q->endPos = e;
    q->size = newSize;
    q->padding = 0;
    header->usage += d;
    return true;
}

bool ProcessMemory::addToQ(uint16_t procID, uint8_t qType, DataMessage* msg) {
    // Only whole current-format messages go into a ring.
    if (!msg || !msg->isValid())
        return false;
    const char* raw = msg->getRawData();
    uint64_t len = msg->getSize();
    if (len < MSGHEAD || !DataMessage::ValidateRawData(raw, len))
        return false;
    MessageQueueHeader* q = nullptr;
    for (;;) {
        q = getQHeader(procID, qType);
        if (!q)
            return false;
        char* ring = reinterpret_cast<char*>(q) + PROCESSQUEUEHEADSIZE;
        uint64_t cap = q->size - PROCESSQUEUEHEADSIZE;
        uint64_t s = q->startPos, e = q->endPos;
        uint64_t at = 0;
        bool placed = false;
        if (s == e) {
            if (len <= cap) {
                at = 0;
                q->startPos = 0;
                q->endPos = len;
                q->padding = 0;
                placed = true;
            }
        } else if (s < e) {
            if (cap - e >= len) {
                at = e;
                q->endPos = e + len;
                q->padding = 0;
                placed = true;
            } else if (len < s) {
                std::memset(ring + e, 0, cap - e);
                q->padding = cap - e;
                at = 0;
                q->endPos = len;
                placed = true;
            }
        } else if (len < s - e) {
            at = e;
            q->endPos = e + len;
            placed = true;
        }
        if (placed) {
            std::memcpy(ring + at, raw, len);
            q->count++;
            break;
        }
        if (!resizeQ(static_cast<uint16_t>(q->id), 2 * q->size))
            return false;
    }
    // The message is queued from here on: a missing semaphore only delays
    // the reader until its wait times out.
    utils::Semaphore* sem = queueSemaphore(q);
    if (sem)
        sem->signal();
    else
        PQ_LOG(0, "Queue %u: semaphore '%.256s' not available", q->id, q->name);
    return true;
}

// A message usually follows within microseconds when the two sides are busy
// talking; sleeping in the kernel and being woken again costs far more than
// that on a virtual machine. Poll the semaphore briefly before blocking.
static bool SpinForPost(utils::Semaphore* sem) {
    if (!sem->semaphore)
        return false;
    const uint64_t spinUntil = GetTimeNow() + 20;
    do {
        for (int i = 0; i < 64; i++) {
            if (sem_trywait(sem->semaphore) == 0)
                return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } while (GetTimeNow() < spinUntil);
    return false;
}

DataMessage* ProcessMemory::waitForQ(RegionFrame& frame, uint16_t procID, uint8_t qType,
                                     uint32_t timeout) {
    MessageQueueHeader* q = getQHeader(procID, qType);
    if (!q)
        return nullptr;
    uint64_t start = GetTimeNow();
    while (q->count == 0) {
        utils::Semaphore* sem = queueSemaphore(q);
        if (!sem)
            return nullptr;
        // With the lock held and the queue empty every post so far belongs
        // to a message already read (appends post under the lock): drop
        // them, so the wait below does not spin through stale wake-ups.
        while (sem->semaphore && sem_trywait(sem->semaphore) == 0) {
        }
        int64_t remain = static_cast<int64_t>(timeout) - GetTimeAge(start) / 1000;
        if (remain < 1)
            return nullptr;
        frame.release();
        bool woke = SpinForPost(sem);
        if (!woke)
            woke = sem->wait(static_cast<uint32_t>(remain));
        if (!frame.reenter())
            return nullptr;
        if (!woke)
            return nullptr;
        if (!(q = getQHeader(procID, qType)))
            return nullptr;
    }
    char* ring = reinterpret_cast<char*>(q) + PROCESSQUEUEHEADSIZE;
    uint64_t cap = q->size - PROCESSQUEUEHEADSIZE;
    uint64_t s = q->startPos;
    uint64_t limit = s < q->endPos ? q->endPos : cap - q->padding;
    if (limit < s || limit - s < MSGHEAD) {
        resetQueue(q, "no message at read position");
        return nullptr;
    }
    uint32_t size = Rd32(ring + s);
    uint32_t cid = Rd32(ring + s + 4);
    if (cid != DATAMESSAGEID || size < MSGHEAD || size > limit - s ||
        !DataMessage::ValidateRawData(ring + s, size)) {
        resetQueue(q, "bad message");
        return nullptr;
    }
    DataMessage* msg = new DataMessage(ring + s, true);
    s += size;
    if (s >= cap - q->padding) {
        s = 0;
        q->padding = 0;
    }
    q->startPos = s;
    q->count--;
    if (q->count == 0)
        q->endPos = s;
    return msg;
}

bool ProcessMemory::addQ(const char* label, uint16_t procID, uint8_t qType, DataMessage* msg) {
    if (procID >= MAXPROCESSES)
        return false;
    RegionFrame frame(this, label);
    return frame && addToQ(procID, qType, msg);
}

DataMessage* ProcessMemory::waitQ(const char* label, uint16_t procID, uint8_t qType,
                                  uint32_t timeout) {
    if (procID >= MAXPROCESSES)
        return nullptr;
    RegionFrame frame(this, label);
    if (!frame)
        return nullptr;
    return waitForQ(frame, procID, qType, timeout);
}

uint32_t ProcessMemory::countQ(const char* label, uint16_t procID, uint8_t qType) {
    if (procID >= MAXPROCESSES)
        return 0;
    RegionFrame frame(this, label);
    MessageQueueHeader* q = frame ? getQHeader(procID, qType) : nullptr;
    return q ? q->count : 0;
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

DataMessage* ProcessMemory::waitForCmdQ(uint16_t procID, uint32_t timeout) {
    return waitQ("waitForCmdQ", procID, QUEUE_COMMAND, timeout);
}
DataMessage* ProcessMemory::waitForMsgQ(uint16_t procID, uint32_t timeout) {
    return waitQ("waitForMsgQ", procID, QUEUE_MESSAGE, timeout);
}
DataMessage* ProcessMemory::waitForSigQ(uint16_t procID, uint32_t timeout) {
    return waitQ("waitForSigQ", procID, QUEUE_SIGNAL, timeout);
}
DataMessage* ProcessMemory::waitForReqQ(uint16_t procID, uint32_t timeout) {
    return waitQ("waitForReqQ", procID, QUEUE_REQUEST, timeout);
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

bool ProcessMemory::addToAllSignalQs(DataMessage* msg) {
    RegionFrame frame(this, "addToAllSignalQs");
    if (!frame)
        return false;
    for (uint16_t i = 1; i < MAXPROCESSES; i++)
        if (slot(i))
            addToQ(i, QUEUE_SIGNAL, msg);
    return true;
}

bool ProcessMemory::addToAllSignalQsExcept(DataMessage* msg, uint16_t except) {
    RegionFrame frame(this, "addToAllSignalQsExcept");
    if (!frame)
        return false;
    for (uint16_t i = 1; i < MAXPROCESSES; i++)
        if (i != except && slot(i))
            addToQ(i, QUEUE_SIGNAL, msg);
    return true;
}

bool ProcessMemory::printQ(MessageQueueHeader* q) {
    if (!q)
        return false;
    uint64_t cap = q->size - PROCESSQUEUEHEADSIZE;
    printf("[%u] Data Size: %llu, count: %u startpos: %llu, endpos: %llu, padding: %llu\n", q->id,
           static_cast<unsigned long long>(cap), q->count,
           static_cast<unsigned long long>(q->startPos), static_cast<unsigned long long>(q->endPos),
           static_cast<unsigned long long>(q->padding));
    const char* ring = reinterpret_cast<const char*>(q) + PROCESSQUEUEHEADSIZE;
    uint64_t pos = q->startPos;
    for (uint32_t n = 0; n < q->count; n++) {
        if (pos >= cap - q->padding)
            pos = 0;
        if (pos + MSGHEAD > cap || Rd32(ring + pos + 4) != DATAMESSAGEID ||
            Rd32(ring + pos) < MSGHEAD || Rd32(ring + pos) > cap - pos) {
            printf(" [%u: %llu] Msg corrupted\n", n, static_cast<unsigned long long>(pos));
            return false;
        }
        DataMessageHeader h;
        std::memcpy(&h, ring + pos, sizeof(h));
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
