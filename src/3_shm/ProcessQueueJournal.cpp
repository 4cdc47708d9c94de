// Structural changes of the process queues: setting up, growing and
// deleting a queue (setupNextAvailableQ, resizeQ, deleteQ) move every block
// behind it.  Also here: the checks of the block table against the blocks'
// heads (blockEnd, blocksSound, rebuildIndex), which loadRing uses as well.
//
// Any process may be killed at any instant, also while it holds the region
// lock; the robust lock then passes to the next process, which must find
// every other process's queue intact.  A change is therefore journalled in
// two words of the region head, journalChange and journalProgress (offsets
// 12 and 28, which were padding), so that whoever takes the lock next
// finishes it before doing anything else:
//   word A  journalChange: 0, or kind | queue id << 8 | step << 16 |
//           JOURNALMAGIC << 24
//   word B  journalProgress: step << 28 | value (the bytes moved so far, the
//           size of the grown block, or the region usage after the change)
// Blocks move in chunks no longer than the distance they move, so a chunk
// never overlaps its own source and copying it again is harmless; B counts
// the bytes done.  Everything else a step needs is derived from fields the
// step does not change, and the index is rebuilt from the packed blocks,
// so every step can be run again from its start.
#include <cstdio>
#include <cstring>

#include "ProcessQueueFields.h"

namespace tevaku {

enum JournalKind : uint32_t { JOURNAL_SETUP = 1, JOURNAL_GROW = 2, JOURNAL_DELETE = 3 };
enum JournalStep : uint32_t { STEP_MOVE = 1, STEP_HEAD = 2, STEP_INDEX = 3 };
static const uint32_t JOURNALMAGIC = 0xA7;
static const uint32_t JOURNALVALUEMASK = 0x0FFFFFFF;
static_assert(REGIONMAXSIZE <= JOURNALVALUEMASK, "journal values fit 28 bits");
// Largest chunk of one block move.
static const uint64_t MOVECHUNK = 1 << 20;

static const char* KindName(uint32_t kind) {
    switch (kind) {
        case JOURNAL_SETUP: return "setup";
        case JOURNAL_GROW: return "grow";
        default: return "delete";
    }
}

uint32_t& ProcessMemory::journalA() {
    return reinterpret_cast<ProcessMemoryStruct*>(region)->journalChange;
}
uint32_t& ProcessMemory::journalB() {
    return reinterpret_cast<ProcessMemoryStruct*>(region)->journalProgress;
}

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

}  // namespace tevaku
