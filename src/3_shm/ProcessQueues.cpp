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
//
// Crash safety.  Any process may be killed at any instant, also while it
// holds the region lock.  The robust lock then passes to the next process,
// which must find every other process's queue intact:
//
// * Appends and reads store the ring fields in an order that leaves, at any
//   instant, at most a count one too high (never one too low) or a count of
//   0 with the positions apart.  Both are read as "empty at this point" and
//   repaired without touching a message (see loadRing).
// * Setting up, growing and deleting a queue move every block behind it.
//   Such a change is journalled in two words of the region head's padding
//   (offsets 12 and 28, which no other field uses), so that whoever takes
//   the lock next finishes it before doing anything else:
//     word A  0, or kind | queue id << 8 | step << 16 | JOURNALMAGIC << 24
//     word B  step << 28 | value (the bytes moved so far, the size of the
//             grown block, or the region usage after the change)
//   Blocks move in chunks no longer than the distance they move, so a chunk
//   never overlaps its own source and copying it again is harmless; B counts
//   the bytes done.  Everything else a step needs is derived from fields the
//   step does not change, and the index is rebuilt from the packed blocks,
//   so every step can be run again from its start.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ProcessMemory.h>

namespace tevaku {

#define PQ_LOG(level, ...) utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, level, __VA_ARGS__)

static const uint32_t MSGHEAD = 200;

enum JournalKind : uint32_t { JOURNAL_SETUP = 1, JOURNAL_GROW = 2, JOURNAL_DELETE = 3 };
enum JournalStep : uint32_t { STEP_MOVE = 1, STEP_HEAD = 2, STEP_INDEX = 3 };
static const uint32_t JOURNALMAGIC = 0xA7;
static const uint32_t JOURNALVALUEMASK = 0x0FFFFFFF;
static const size_t JOURNAL_A = offsetof(ProcessMemoryStruct, padding1);
static const size_t JOURNAL_B = offsetof(ProcessMemoryStruct, padding2);
static_assert(JOURNAL_A == 12 && JOURNAL_B == 28, "journal words sit in the head's padding");
static_assert(REGIONMAXSIZE <= JOURNALVALUEMASK, "journal values fit 28 bits");
// Largest chunk of one block move.
static const uint64_t MOVECHUNK = 1 << 20;

static inline uint32_t Rd32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Stores before this point reach the mapping before stores after it, also
// when the process is killed in between (the kill acts like a signal).
static inline void Ordered() { std::atomic_signal_fence(std::memory_order_seq_cst); }

template <class T>
static inline T Load(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <class T>
static inline void Store(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
    Ordered();
}

// Microseconds of the machine's monotonic clock: every process reads the
// same clock, so a post time taken by a writer compares with a wait start
// taken by a reader in another process.
static inline uint64_t MonoMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The post stamp of a queue: the last four bytes of the queue head's
// padding, which nothing else uses. 0 while no reader of the queue waits;
// a reader that finds it 0 sets it to STAMP_WAITING (under the lock) before
// it waits, and from then on every append that finds the ring empty stores
// its post time there (the low 32 bits of MonoMicros, never 0 or 1). A
// reader waits only on an empty ring, so the stamp it finds when it reads
// the message that ended its wait is that message's: it learns when it was
// posted, also when it slept through it. A reader that takes a message
// without having waited sets it back to 0, so appends read no clock while
// nobody waits. The stamp is a hint: any value is harmless, a reader uses
// it only when it lies within its own wait.
static const size_t POSTSTAMP = offsetof(MessageQueueHeader, padding2) + 3;
static_assert(POSTSTAMP == 300 && POSTSTAMP + 4 == sizeof(MessageQueueHeader),
              "the post stamp is the last aligned word of the queue head's padding");
static const uint32_t STAMP_WAITING = 1;

static inline uint32_t& PostStamp(MessageQueueHeader* q) {
    return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(q) + POSTSTAMP);
}
static inline uint32_t StampOf(uint64_t micros) {
    uint32_t s = static_cast<uint32_t>(micros);
    return s > STAMP_WAITING ? s : STAMP_WAITING + 1;
}

static const char* KindName(uint32_t kind) {
    switch (kind) {
        case JOURNAL_SETUP: return "setup";
        case JOURNAL_GROW: return "grow";
        default: return "delete";
    }
}

// ---------------------------------------------------------------------------
// Checked views of queue blocks
// ---------------------------------------------------------------------------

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
// Journalled structural changes
// ---------------------------------------------------------------------------

uint32_t& ProcessMemory::journalA() { return *reinterpret_cast<uint32_t*>(region + JOURNAL_A); }
uint32_t& ProcessMemory::journalB() { return *reinterpret_cast<uint32_t*>(region + JOURNAL_B); }

// First queue id above id that has a block (MAXQUEUES when none).
uint32_t ProcessMemory::nextQueue(uint32_t id) {
    for (uint32_t i = id + 1; i < MAXQUEUES; i++)
        if (Load(header->qIndex[i]) != 0)
            return i;
    return MAXQUEUES;
}

// Where the block of queue id at off ends.  Normally the index and the
// block's head agree: the next block in the index starts where this one's
// size ends.  When they disagree, the side that other records confirm wins.
// The head's size, when it ends short of the index's place at the head of a
// block of a higher id that the index does not place elsewhere (the index
// lost that block).  Otherwise the index, when the head found where it puts
// the next block carries that block's id (the head's size is then set to
// its place).  0 when neither holds.
uint64_t ProcessMemory::blockEnd(uint32_t id, uint64_t off, uint64_t size, uint64_t usage) {
    auto headID = [&](uint64_t at) -> uint32_t {
        if (at > usage || usage - at < PROCESSQUEUEHEADSIZE + 8 || (at & 7) != 0)
            return MAXQUEUES;
        return Load(reinterpret_cast<MessageQueueHeader*>(region + at)->id);
    };
    uint32_t next = nextQueue(id);
    uint64_t end = next < MAXQUEUES ? Load(header->qIndex[next]) : usage;
    bool placed = end > off && end <= usage && end - off >= PROCESSQUEUEHEADSIZE + 8 &&
                  (end & 7) == 0;
    if (placed && size == end - off)
        return end;
    bool sized = size >= PROCESSQUEUEHEADSIZE + 8 && size < usage - off && (size & 7) == 0;
    uint32_t after = sized ? headID(off + size) : MAXQUEUES;
    bool leads = after > id && after < MAXQUEUES &&
                 (Load(header->qIndex[after]) == 0 || Load(header->qIndex[after]) == off + size);
    if (leads && (!placed || size < end - off))
        return off + size;
    if (placed && (next == MAXQUEUES || headID(end) == next)) {
        PQ_LOG(0, "Queue %u: block size %llu does not fit its place of %llu bytes, set to it", id,
               static_cast<unsigned long long>(size), static_cast<unsigned long long>(end - off));
        Store(reinterpret_cast<MessageQueueHeader*>(region + off)->size, end - off);
        return end;
    }
    return leads ? off + size : 0;
}

// Dry run of the index rebuild, before a change moves anything: the index
// names blocks packed in id order from the head up to usage, and the head
// of each (read where a resumed move has carried it) bears its id and the
// size of its place.  The block of queue skip is not read (a resumed
// deletion has overwritten it).  With mend, head sizes that alone disagree
// with a table whose ids all agree are set to their place.
bool ProcessMemory::blocksSound(uint32_t skip, const MovedBytes& moved, bool mend) {
    uint64_t usage = Load(header->usage);
    if (usage < PROCESSMEMORYHEADSIZE || usage > memorySize)
        return false;
    auto read = [&](uint64_t at, void* out, size_t n) {
        char* dst = static_cast<char*>(out);
        for (size_t i = 0; i < n; i++) {
            uint64_t p = at + i;
            if (p >= moved.lo && p < moved.hi)
                p = moved.up ? p + moved.shift : p - moved.shift;
            if (p >= memorySize)
                return false;
            dst[i] = Load(region[p]);
        }
        return true;
    };
    uint32_t ids[MAXQUEUES];
    uint64_t offs[MAXQUEUES + 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < MAXQUEUES; i++) {
        uint64_t off = Load(header->qIndex[i]);
        if (off != 0) {
            ids[n] = i;
            offs[n++] = off;
        }
    }
    offs[n] = usage;
    uint32_t wrong = 0;
    for (uint32_t k = 0; k < n; k++) {
        uint64_t off = offs[k], end = offs[k + 1];
        if ((k == 0 && off != PROCESSMEMORYHEADSIZE) || end <= off ||
            end - off < PROCESSQUEUEHEADSIZE + 8 || (end & 7) != 0)
            return false;
        if (ids[k] == skip)
            continue;
        uint64_t size = 0;
        uint32_t id = 0;
        if (!read(off + offsetof(MessageQueueHeader, size), &size, sizeof(size)) ||
            !read(off + offsetof(MessageQueueHeader, id), &id, sizeof(id)) || id != ids[k])
            return false;
        wrong += size != end - off;
    }
    if (wrong == 0)
        return true;
    if (!mend || moved.hi > moved.lo)
        return false;
    for (uint32_t k = 0; k < n; k++) {
        MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + offs[k]);
        if (ids[k] != skip && Load(q->size) != offs[k + 1] - offs[k] &&
            blockEnd(ids[k], offs[k], Load(q->size), usage) != offs[k + 1])
            return false;
    }
    return true;
}

// The bytes a change moves, derived from fields that stay untouched until
// the move is over; false when the region does not allow the change.
bool ProcessMemory::planMove(uint32_t kind, uint16_t id, QueueMove& m) {
    uint64_t usage = Load(header->usage);
    if (usage < PROCESSMEMORYHEADSIZE || usage > memorySize || (usage & 7) != 0 || id >= MAXQUEUES)
        return false;
    m.usage = usage;
    uint32_t next = nextQueue(id);
    uint64_t nextOff = next < MAXQUEUES ? Load(header->qIndex[next]) : usage;
    if (nextOff < PROCESSMEMORYHEADSIZE || nextOff > usage || (nextOff & 7) != 0)
        return false;
    if (kind == JOURNAL_SETUP) {
        m.off = nextOff;
        m.delta = PROCESSQUEUEINITSIZE;
        m.from = nextOff;
        m.up = true;
    } else {
        uint64_t off = Load(header->qIndex[id]);
        if (off < PROCESSMEMORYHEADSIZE || off >= nextOff || (off & 7) != 0 ||
            nextOff - off < PROCESSQUEUEHEADSIZE + 8)
            return false;
        m.off = off;
        if (kind == JOURNAL_DELETE) {
            m.delta = nextOff - off;
            m.from = nextOff;
            m.up = false;
        } else {
            MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + off);
            uint64_t size = Load(q->size);
            if (size != nextOff - off || Load(q->id) != id)
                return false;
            uint64_t cap = size - PROCESSQUEUEHEADSIZE;
            uint64_t s = Load(q->startPos), e = Load(q->endPos), pad = Load(q->padding);
            m.delta = size;
            m.up = true;
            // A wrapped ring's older part moves along with everything
            // behind the block, so the added room lands in the free gap.
            if (s > e && s <= cap && pad <= cap)
                m.from = off + PROCESSQUEUEHEADSIZE + s;
            else
                m.from = nextOff;
        }
    }
    if (m.from > usage || (m.up && memorySize - usage < m.delta) ||
        (!m.up && m.from < m.delta + PROCESSMEMORYHEADSIZE))
        return false;
    m.len = usage - m.from;
    return true;
}

void ProcessMemory::runMove([[maybe_unused]] uint32_t kind, const QueueMove& m, uint64_t done) {
    [[maybe_unused]] static const char* const steps[4] = {"", "queue-setup-move", "queue-grow-move",
                                         "queue-delete-move"};
    uint32_t& b = journalB();
    while (done < m.len) {
        uint64_t chunk = m.len - done;
        if (chunk > m.delta)
            chunk = m.delta;
        if (chunk > MOVECHUNK)
            chunk = MOVECHUNK;
        if (m.up) {
            uint64_t src = m.from + m.len - done - chunk;
            std::memcpy(region + src + m.delta, region + src, chunk);
        } else {
            uint64_t src = m.from + done;
            std::memcpy(region + src - m.delta, region + src, chunk);
        }
        done += chunk;
        Ordered();
        Store(b, (STEP_MOVE << 28) | static_cast<uint32_t>(done));
        ZULTA_CRASH_POINT(steps[kind]);
    }
}

// The index rebuilt from the packed blocks in [head, usage): false (and
// nothing written) unless the walk finds sound blocks in ascending id order
// that end exactly at usage.
bool ProcessMemory::rebuildIndex(uint64_t usage, [[maybe_unused]] const char* step) {
    if (usage < PROCESSMEMORYHEADSIZE || usage > memorySize)
        return false;
    uint64_t index[MAXQUEUES] = {};
    uint64_t pos = PROCESSMEMORYHEADSIZE;
    int last = -1;
    while (pos < usage) {
        if (usage - pos < PROCESSQUEUEHEADSIZE + 8 || (pos & 7) != 0)
            return false;
        MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + pos);
        uint64_t size = Load(q->size);
        uint32_t id = Load(q->id);
        if (size < PROCESSQUEUEHEADSIZE + 8 || size > usage - pos || (size & 7) != 0 ||
            id >= MAXQUEUES || static_cast<int>(id) <= last)
            return false;
        index[id] = pos;
        last = static_cast<int>(id);
        pos += size;
    }
    bool changed = false;
    for (uint32_t i = 0; i < MAXQUEUES; i++) {
        if (Load(header->qIndex[i]) != index[i]) {
            Store(header->qIndex[i], index[i]);
            changed = true;
            ZULTA_CRASH_POINT(step);
        }
    }
    if (changed && !changePending())
        PQ_LOG(0, "Queue index did not match the blocks, set from them");
    return true;
}

// Runs a journalled change from the step in word A (resume) or from its
// start.  Only ever called with the region lock held.
bool ProcessMemory::runChange(uint32_t kind, uint16_t id, uint32_t step, bool resume) {
    [[maybe_unused]] static const char* const moved[4] = {"", "queue-setup-moved", "queue-grow-moved",
                                         "queue-delete-moved"};
    [[maybe_unused]] static const char* const indexed[4] = {"", "queue-setup-index", "queue-grow-index",
                                           "queue-delete-index"};
    [[maybe_unused]] static const char* const ends[4] = {"", "queue-setup-end", "queue-grow-end",
                                        "queue-delete-end"};
    uint32_t& a = journalA();
    uint32_t& b = journalB();
    auto word = [&](uint32_t s) { return kind | (uint32_t(id) << 8) | (s << 16) | (JOURNALMAGIC << 24); };
    // Nothing moves unless the change fits the table: the queue exists or
    // not as the kind requires, the bytes done lie on a chunk edge of the
    // move, and every block is found where the index rebuild will look.
    const MovedBytes none = {0, 0, 0, true};
    if (step == STEP_MOVE) {
        // A table whose blocks are sound but whose index is not (a lost or
        // misplaced entry) gets its index back from the blocks first.
        if (!resume && !blocksSound(MAXQUEUES, none, true) &&
            !(rebuildIndex(Load(header->usage), "queue-index-mend") &&
              blocksSound(MAXQUEUES, none, false)))
            return false;
        QueueMove m;
        if (!planMove(kind, id, m) || (Load(header->qIndex[id]) != 0) != (kind != JOURNAL_SETUP))
            return false;
        uint64_t done = 0;
        if (!resume) {
            Store(b, STEP_MOVE << 28);
            Store(a, word(STEP_MOVE));
            ZULTA_CRASH_POINT(kind == JOURNAL_SETUP ? "queue-setup-begin"
                              : kind == JOURNAL_GROW ? "queue-grow-begin"
                                                     : "queue-delete-begin");
        } else {
            uint32_t bv = Load(b);
            done = bv & JOURNALVALUEMASK;
            uint64_t chunk = m.delta < MOVECHUNK ? m.delta : MOVECHUNK;
            if ((bv >> 28) != STEP_MOVE || done > m.len || (done != m.len && done % chunk != 0))
                return false;
            MovedBytes carried = m.up
                                     ? MovedBytes{m.from + m.len - done, m.from + m.len, m.delta, true}
                                     : MovedBytes{m.from, m.from + done, m.delta, false};
            if (!blocksSound(kind == JOURNAL_DELETE ? id : MAXQUEUES, carried, false))
                return false;
        }
        runMove(kind, m, done);
        if (kind == JOURNAL_SETUP) {
            std::memset(region + m.off, 0, PROCESSQUEUEINITSIZE);
            MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + m.off);
            q->size = PROCESSQUEUEINITSIZE;
            q->id = id;
            snprintf(q->name, 256, "MyrantexProcessMemoryQueue_%u_%u", static_cast<unsigned>(port),
                     static_cast<unsigned>(id));
            Ordered();
        }
        ZULTA_CRASH_POINT(moved[kind]);
        step = kind == JOURNAL_GROW ? STEP_HEAD : STEP_INDEX;
        Store(a, word(step));
    }
    if (step == STEP_HEAD) {
        // The index is still the one from before the move: the block's place
        // there is its old size, and everything behind it now lies that
        // much higher.
        uint64_t usage = Load(header->usage);
        uint64_t off = Load(header->qIndex[id]);
        uint32_t next = nextQueue(id);
        uint64_t nextOff = next < MAXQUEUES ? Load(header->qIndex[next]) : usage;
        if (usage > memorySize || nextOff > usage || off < PROCESSMEMORYHEADSIZE || off >= nextOff ||
            (off & 7) != 0)
            return false;
        MessageQueueHeader* q = reinterpret_cast<MessageQueueHeader*>(region + off);
        uint32_t bv = Load(b);
        if ((bv >> 28) != STEP_HEAD)
            bv = (STEP_HEAD << 28) | static_cast<uint32_t>(Load(q->size) & JOURNALVALUEMASK);
        uint64_t oldSize = bv & JOURNALVALUEMASK, size = Load(q->size);
        if (Load(q->id) != id || oldSize != nextOff - off ||
            (size != oldSize && size != 2 * oldSize) || memorySize - usage < oldSize ||
            !blocksSound(id, MovedBytes{nextOff, usage, oldSize, true}, false))
            return false;
        Store(b, bv);
        uint64_t cap = oldSize - PROCESSQUEUEHEADSIZE;
        uint64_t s = Load(q->startPos), e = Load(q->endPos);
        if (s > e && s <= cap) {
            Store(q->startPos, s + oldSize);
            ZULTA_CRASH_POINT("queue-grow-head");
        }
        Store(q->size, 2 * oldSize);
        step = STEP_INDEX;
        Store(a, word(step));
    }
    if (step == STEP_INDEX) {
        uint32_t bv = Load(b);
        if ((bv >> 28) != STEP_INDEX) {
            // Usage and the index are still the ones from before the change.
            uint64_t usage = Load(header->usage);
            uint64_t target;
            if (kind == JOURNAL_SETUP) {
                target = usage + PROCESSQUEUEINITSIZE;
            } else if (kind == JOURNAL_GROW) {
                uint64_t off = Load(header->qIndex[id]);
                if (off < PROCESSMEMORYHEADSIZE || off > memorySize - PROCESSQUEUEHEADSIZE ||
                    (off & 7) != 0)
                    return false;
                target = usage + Load(reinterpret_cast<MessageQueueHeader*>(region + off)->size) / 2;
            } else {
                uint64_t off = Load(header->qIndex[id]);
                uint32_t next = nextQueue(id);
                uint64_t end = next < MAXQUEUES ? Load(header->qIndex[next]) : usage;
                if (off < PROCESSMEMORYHEADSIZE || end <= off || end > usage)
                    return false;
                target = usage - (end - off);
            }
            if (target > memorySize || target < PROCESSMEMORYHEADSIZE)
                return false;
            bv = (STEP_INDEX << 28) | static_cast<uint32_t>(target);
            Store(b, bv);
        }
        uint64_t target = bv & JOURNALVALUEMASK;
        if (!rebuildIndex(target, indexed[kind]))
            return false;
        Store(header->usage, target);
        ZULTA_CRASH_POINT(ends[kind]);
        Store(a, 0u);
        return true;
    }
    return false;
}

// Finishes a change that a killed process left half done.  Called right
// after the lock was taken, before anything else reads the region.
void ProcessMemory::recoverQueueChange() {
    if (!header || !region)
        return;
    uint32_t a = Load(journalA());
    if (a == 0)
        return;
    uint32_t kind = a & 0xFF, id = (a >> 8) & 0xFF, step = (a >> 16) & 0xFF;
    if ((a >> 24) != JOURNALMAGIC || kind < JOURNAL_SETUP || kind > JOURNAL_DELETE ||
        step < STEP_MOVE || step > STEP_INDEX || (step == STEP_HEAD && kind != JOURNAL_GROW)) {
        PQ_LOG(0, "Queue journal word %08x not valid, dropped", a);
        Store(journalA(), 0u);
        return;
    }
    if (runChange(kind, static_cast<uint16_t>(id), step, true)) {
        PQ_LOG(0, "Queue %u: %s interrupted at step %u, completed", id, KindName(kind), step);
    } else {
        PQ_LOG(0, "Queue %u: journalled %s at step %u does not fit the queue table, dropped", id,
               KindName(kind), step);
        Store(journalA(), 0u);
    }
}

bool ProcessMemory::setupNextAvailableQ(uint16_t& qID) {
    qID = 0;
    int newID = -1;
    for (int i = 0; i < static_cast<int>(MAXQUEUES); i++) {
        if (Load(header->qIndex[i]) == 0) {
            newID = i;
            break;
        }
    }
    if (newID < 0)
        return false;
    uint64_t usage = Load(header->usage);
    if (usage < PROCESSMEMORYHEADSIZE || usage > memorySize)
        return false;
    if (memorySize - usage < PROCESSQUEUEINITSIZE) {
        // Growing for new queues is routine (every space that connects
        // brings four): a detail, not an error.
        PQ_LOG(2, "SetupQ need more memory size: %u use: %u need: %u",
               static_cast<unsigned>(memorySize), static_cast<unsigned>(usage),
               static_cast<unsigned>(PROCESSQUEUEINITSIZE));
        if (!resize(2 * memorySize)) {
            PQ_LOG(0, "Cannot resize ProcessMemory");
            return false;
        }
    }
    if (!runChange(JOURNAL_SETUP, static_cast<uint16_t>(newID), STEP_MOVE, false))
        return false;
    qID = static_cast<uint16_t>(newID);
    return true;
}

bool ProcessMemory::deleteQ(uint16_t id) {
    QueueRing r;
    if (!loadRing(id, r))
        return false;
    return runChange(JOURNAL_DELETE, id, STEP_MOVE, false);
}

// Doubles the block of queue id.
bool ProcessMemory::resizeQ(uint16_t id) {
    QueueRing r;
    if (!loadRing(id, r))
        return false;
    uint64_t d = r.cap + PROCESSQUEUEHEADSIZE;
    for (;;) {
        uint64_t usage = Load(header->usage);
        if (usage > memorySize)
            return false;
        if (memorySize - usage >= d)
            break;
        if (!resize(2 * memorySize))
            return false;
    }
    return runChange(JOURNAL_GROW, id, STEP_MOVE, false);
}

// ---------------------------------------------------------------------------
// Append and read
// ---------------------------------------------------------------------------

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

// Appends the len bytes of a checked message (QueueableBytes).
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
    if (r.count == 0 && Load(PostStamp(r.q)) != 0) {
        now = MonoMicros();
        Store(PostStamp(r.q), StampOf(now));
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

// A message usually follows within microseconds when the two sides are busy
// talking; sleeping in the kernel and being woken again costs far more than
// that on a virtual machine. Poll the semaphore for up to `us` microseconds
// from `now` (MonoMicros) before blocking.
static bool SpinForPost(utils::Semaphore* sem, uint32_t us, uint64_t now) {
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
class SpinPolicy {
public:
    static const uint32_t FULL = 20;       // microseconds
    static const uint32_t PAYS = 8;        // microseconds
    static const uint32_t REACH = 150;     // microseconds
    static const uint32_t TRIALWAITS = 4;  // waits of one trial
    static const uint32_t RETRY = 4;       // messages between two trials
    static const uint32_t RETRYMAX = 256;  // the same after trials that failed
    static const uint32_t PROVEN = 8;      // messages in a row that paid: trials at RETRY again

    static SpinPolicy& of(uint16_t queue) {
        static thread_local SpinPolicy slots[4];
        SpinPolicy& p = slots[queue & 3];
        if (p.queue != queue) {
            p = SpinPolicy();
            p.queue = queue;
        }
        return p;
    }
    // The poll for the next wait.
    uint32_t next() const { return trialLeft ? trialPoll : spin; }

    // A message came `after` microseconds into the wait.
    void came(uint64_t after) {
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
    // The wait ended without a message.
    void timedOut() {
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

    // A post ended the wait that policy (null: none) began at start.
    // Judged when the thread reads the queue, where it finds the post stamp
    // (read).
    static void woke(uint16_t queue, SpinPolicy* policy, uint64_t start) {
        woken = queue;
        pending = policy;
        if (policy)
            policy->pendingStart = start;
    }
    // The thread reads queue, whose post stamp is stamp: judges the wait
    // that ended there, if any, by when its message was posted (a stamp
    // from before the wait, another reader's or none, leaves only the time
    // the wait took up to this read to judge by). True when a wait of this
    // thread on queue ended with a post since its last read.
    static bool read(uint16_t queue, uint32_t stamp) {
        bool waited = woken == queue;
        woken = NOQUEUE;
        SpinPolicy* p = pending;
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
    // A new wait drops what a wait before it left unjudged.
    static void forget() {
        pending = nullptr;
        woken = NOQUEUE;
    }

private:
    // A post stamp taken this much before the reader read its start clock
    // (it reads it with the lock left) still belongs to its wait.
    static const int64_t SLACK = 5;
    static const uint32_t NOQUEUE = 0xFFFFFFFFu;

    static uint32_t cover(uint64_t after) {
        uint64_t p = after + after / 2 + 2;
        return p > REACH ? REACH : static_cast<uint32_t>(p);
    }
    void halve() {
        uint32_t half = spin / 2;
        spin = half < 2 ? 0 : half;
    }
    void failTrial() {
        trialLeft = 0;
        spin = 0;
        since = 0;
        retry = retry * 2 > RETRYMAX ? RETRYMAX : retry * 2;
    }
    uint32_t spin = FULL;
    uint32_t trialPoll = 0;
    uint32_t trialLeft = 0;
    uint32_t since = 0;
    uint32_t retry = RETRY;
    uint32_t good = 0;
    bool probation = false;
    uint32_t queue = 0xFFFFFFFFu;
    uint64_t pendingStart = 0;
    static thread_local SpinPolicy* pending;
    static thread_local uint32_t woken;
};

thread_local SpinPolicy* SpinPolicy::pending = nullptr;
thread_local uint32_t SpinPolicy::woken = 0xFFFFFFFFu;


// Memory for the next message a thread reads, made ready before the region
// lock is taken, so a read holds the lock only to copy.  It has the size of
// the last message this thread read (up to SPARELIMIT); a larger message gets
// its memory under the lock.
class ReadBuffer {
public:
    static const uint32_t SPARELIMIT = 64 * 1024;

    static void prepare() {
        ReadBuffer& b = mine();
        if (!b.spare)
            b.spare = static_cast<char*>(malloc(b.capacity));
    }
    // Memory of at least size bytes, owned by the caller from here on.
    static char* take(uint32_t size) {
        ReadBuffer& b = mine();
        char* buf = nullptr;
        if (b.spare && size <= b.capacity) {
            buf = b.spare;
        } else {
            free(b.spare);
            buf = static_cast<char*>(malloc(size));
        }
        b.spare = nullptr;
        if (size <= SPARELIMIT)
            b.capacity = (size + 63) & ~63u;
        return buf;
    }
    ~ReadBuffer() { free(spare); }

private:
    static ReadBuffer& mine() {
        static thread_local ReadBuffer buffer;
        return buffer;
    }
    char* spare = nullptr;
    uint32_t capacity = 256;
};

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
    char* buf = ReadBuffer::take(size);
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
    SpinPolicy::forget();
    // Appends from here on stamp their post time (PostStamp); a stamp
    // already there (a reader waited before) is left, so a hot reader does
    // not write the line the writer's next message goes to.
    if (timeout != 0 && Load(PostStamp(r.q)) == 0)
        Store(PostStamp(r.q), STAMP_WAITING);
    // The clock is read with the lock left, where it holds up no writer.
    const uint16_t id = r.id;
    frame.release();
    uint64_t now = MonoMicros();
    if (!start)
        start = now;
    int64_t remain = static_cast<int64_t>(timeout) - static_cast<int64_t>(now - start) / 1000;
    if (remain < 1)
        return false;
    SpinPolicy& policy = SpinPolicy::of(id);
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
        SpinPolicy::woke(id, polls || !poll ? &policy : nullptr, now);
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
            uint32_t stamp = Load(PostStamp(r.q));
            if (!SpinPolicy::read(r.id, stamp) && !start && stamp != 0)
                Store(PostStamp(r.q), 0u);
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
    ReadBuffer::prepare();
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
