// Self-test "processmemory_fuzz": seeded, replayable random sequences of
// appends and reads on one queue from one thread. Every message read is
// checked against the one expected, and on request the ring's invariants are
// checked after every single step.
//
// Environment:
//   MYR_RING_ITERS        operations per seed (20000)
//   MYR_RING_SEEDS        number of seeds (8)
//   MYR_RING_SEED         replay only this seed (decimal, 0x hex or 0 octal)
//   MYR_RING_SELFTEST     1: expect a wrong serial halfway (the run must fail)
//   MYR_RING_INVARIANTS   1: check the ring after every operation
//   MYR_RING_INVSELFTEST  1: corrupt the queue's count halfway (the checker
//                         must fail); turns the invariant checks on
//   MYR_RING_RESIZEHEAVY  1: deeper queue and longer messages
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <zulta/MemoryManager.h>
#include <zulta/ObjectIDs.h>
#include <zulta/ProcessMemory.h>
#include <zulta/UnitTestFramework.h>

#include "ProcessMemoryStress.h"

namespace tevaku {

namespace {


// The buffer holds len bytes plus a trailing zero. Only the len bytes are sent, because
// RingMakeMsg passes len to setData.
void RingFillPayload(std::vector<char>& buf, uint32_t serial, uint32_t len) {
    buf.resize(len + 1);
    for (uint32_t i = 0; i < len; i++)
        buf[i] = stress::PayloadByte(serial, i);
    buf[len] = 0;
}

// Expected values for one append, kept in append order in RingRunSeed's deque. wireSize is the
// message's size at creation, which the received size must equal.
struct RingRef {
    uint32_t serial;
    uint32_t payloadLen;
    uint32_t sum;
    uint32_t wireSize;
};

// The payload goes in as raw data of len bytes under "p", and the checksum is taken over those
// same bytes.
DataMessage* RingMakeMsg(uint32_t serial, uint32_t len, RingRef& ref) {
    std::vector<char> payload;
    RingFillPayload(payload, serial, len);
    DataMessage* msg = new DataMessage(CTRL_TEST, 0);
    msg->setInt("s", serial);
    msg->setData("p", payload.data(), len);
    ref.serial = serial;
    ref.payloadLen = len;
    ref.sum = stress::Checksum(payload.data(), len);
    ref.wireSize = msg->getSize();
    return msg;
}

// What a received message looked like, for the failure text.
struct RingGot {
    uint32_t serial = 0;
    uint32_t len = 0;
    uint32_t sum = 0;
    uint32_t size = 0;
};

// Null for a match, else the class of the mismatch.
const char* RingClass(DataMessage* msg, const RingRef& want, RingGot& got) {
    // got is filled before any class is chosen, so the failure text shows what actually arrived. A
    // missing payload gives len 0 and sum 0.
    got = RingGot();
    if (!msg)
        return "LOST";
    got.size = msg->getSize();
    int64_t serial = 0;
    bool hasSerial = msg->getInt("s", serial);
    got.serial = (uint32_t)serial;
    uint32_t len = 0;
    bool hasPayload = false;
    const char* p = msg->getData("p", len, hasPayload);
    if (!hasPayload || !p)
        len = 0;
    got.len = len;
    got.sum = len ? stress::Checksum(p, len) : 0;
    // Size is compared first, so a message of a different wire size is SHORT even when its serial
    // also differs.
    if (got.size != want.wireSize)
        return "SHORT";
    if (!hasSerial)
        return "CORRUPT";
    if (got.serial != want.serial)
        return "REORDERED";
    if (len != want.payloadLen)
        return "SHORT";
    if (got.sum != want.sum)
        return "CORRUPT";
    return nullptr;
}

// Checks a queue head and its ring against the documented ring states; null
// when they hold, else the class of the first violation with `detail` filled.
// Every field is read once.
const char* RingCheckInvariants(const MessageQueueHeader* q, uint32_t expectCount, char* detail,
                                size_t detailSize) {
    // On a pass detail stays empty.
    detail[0] = 0;
    // A missing header passes only when no messages are expected.
    if (!q) {
        if (expectCount == 0)
            return nullptr;
        snprintf(detail, detailSize, "no queue but %u messages expected", expectCount);
        return "HEADER_NULL";
    }
    const uint64_t size = q->size;
    const uint32_t count = q->count;
    const uint64_t startPos = q->startPos;
    const uint64_t endPos = q->endPos;
    const uint64_t padding = q->padding;
    // cap is the ring's byte capacity after the header, or 0 when size does not exceed the header.
    const uint64_t cap = size > PROCESSQUEUEHEADSIZE ? size - PROCESSQUEUEHEADSIZE : 0;
    typedef unsigned long long ull;
    if (count != expectCount) {
        snprintf(detail, detailSize,
                 "count=%u expect=%u startPos=%llu endPos=%llu padding=%llu cap=%llu", count,
                 expectCount, (ull)startPos, (ull)endPos, (ull)padding, (ull)cap);
        return "COUNT_MISMATCH";
    }
    // padding is at most cap from here on, so cap - padding in the walk cannot wrap below zero.
    if (startPos > cap || endPos > cap || padding > cap) {
        snprintf(detail, detailSize, "startPos=%llu endPos=%llu padding=%llu cap=%llu",
                 (ull)startPos, (ull)endPos, (ull)padding, (ull)cap);
        return "POS_OUT_OF_RANGE";
    }
    if (count == 0 && startPos != endPos) {
        snprintf(detail, detailSize, "count=0 but startPos=%llu endPos=%llu padding=%llu",
                 (ull)startPos, (ull)endPos, (ull)padding);
        return "EMPTY_BUT_SPANNED";
    }
    const char* ring = reinterpret_cast<const char*>(q) + PROCESSQUEUEHEADSIZE;
    uint64_t pos = startPos;
    // Walks count messages from startPos. Once pos reaches cap - padding, the walk continues at 0.
    // For example, with cap 1000 and padding 100, a message ending at 900 is followed by one at 0.
    for (uint32_t i = 0; i < count; i++) {
        if (pos >= cap - padding)
            pos = 0;
        DataMessageHeader head;
        // The bounds test comes before memcpy, so only in-ring bytes are copied. Only the prefix
        // up to cver is copied, which holds the cid and size read next.
        if (pos + offsetof(DataMessageHeader, cver) > cap) {
            snprintf(detail, detailSize, "msg %u/%u pos=%llu size=%u overruns cap=%llu (padding=%llu)",
                     i + 1, count, (ull)pos, 0u, (ull)cap, (ull)padding);
            return "WALK_SIZE_OVERRUN";
        }
        memcpy(&head, ring + pos, offsetof(DataMessageHeader, cver));
        if (head.cid != DATAMESSAGEID) {
            snprintf(detail, detailSize,
                     "msg %u/%u at pos=%llu not a DataMessage (startPos=%llu endPos=%llu padding=%llu)",
                     i + 1, count, (ull)pos, (ull)startPos, (ull)endPos, (ull)padding);
            return "WALK_BAD_OBJID";
        }
        // A zero size would keep pos in place, and an oversized one would leave the ring.
        if (head.size == 0 || pos + head.size > cap) {
            snprintf(detail, detailSize, "msg %u/%u pos=%llu size=%u overruns cap=%llu (padding=%llu)",
                     i + 1, count, (ull)pos, head.size, (ull)cap, (ull)padding);
            return "WALK_SIZE_OVERRUN";
        }
        pos += head.size;
    }
    // After exactly count messages the walk must land on endPos.
    if (pos != endPos) {
        snprintf(detail, detailSize,
                 "walk ended at pos=%llu but endPos=%llu (count=%u startPos=%llu padding=%llu cap=%llu)",
                 (ull)pos, (ull)endPos, count, (ull)startPos, (ull)padding, (ull)cap);
        return "WALK_ENDPOS_MISMATCH";
    }
    return nullptr;
}

struct RingSettings {
    uint32_t iters;
    bool selftest;
    bool invariants;
    bool invSelftest;
    bool resizeHeavy;
};

MemoryManager* RingMakeNode() {
    MemoryManager* manager = new MemoryManager();
    if (!manager->create(0, 100000, 2, 1024, 65536, 50000000, 1000000000ULL, false)) {
        delete manager;
        return nullptr;
    }
    return manager;
}

// Peeks queue 0's message header. It reports the seed and op, so a failure can be replayed with
// MYR_RING_SEED.
bool RingCheck(ProcessMemory* pm, uint64_t seed, uint32_t op, uint32_t expect, const char* when) {
    char detail[256];
    const char* cls = RingCheckInvariants(pm->fuzzPeekQHeader(0, QUEUE_MESSAGE), expect, detail,
                                          sizeof(detail));
    if (!cls)
        return true;
    unittest::fail("seed %llu op %u (%s): INVARIANT %s :: %s", (unsigned long long)seed, op, when,
                   cls, detail);
    return false;
}

// Runs set.iters random operations against a FIFO model in expect, then drains the rest. Appends
// that fail, reads that mismatch and, when enabled, invariant violations each end the seed with
// false.
bool RingRunSeed(MemoryManager* manager, uint64_t seed, const RingSettings& set) {
    ProcessMemory* pm = manager->processMemory;
    typedef unsigned long long ull;
    stress::Rand rng(seed);
    std::deque<RingRef> expect;
    uint32_t nextSerial = 1;
    const uint32_t selfPoint = set.selftest ? set.iters / 2 : UINT32_MAX;
    const uint32_t invPoint = set.invSelftest ? set.iters / 2 : UINT32_MAX;
    const bool checks = set.invariants || set.invSelftest;
    bool injected = false;
    bool invInjected = false;

    for (uint32_t op = 0; op < set.iters; op++) {
        uint32_t depth = (uint32_t)expect.size();
        bool write;
        // Once halfway under the self-test, a read is forced while anything is queued. An empty
        // model always writes. Otherwise the odds argument drops past the depth threshold, 200
        // normally and 400 when resize-heavy, which keeps the depth near it.
        if (op >= selfPoint && !injected && depth > 0)
            write = false;
        else if (depth == 0)
            write = true;
        else if (set.resizeHeavy)
            write = rng.chance(depth <= 400 ? 80 : 45);
        else
            write = rng.chance(depth <= 200 ? 60 : 20);

        if (write) {
            uint32_t pick = rng.below(100);
            uint32_t len;
            // Normally the mix is 1 plus rng.below(8) bytes for pick below 15, 900 plus
            // rng.below(700) for pick 15 to 24, and 1 plus rng.below(300) otherwise.
            if (set.resizeHeavy)
                len = pick < 20 ? 1 + rng.below(16) : 700 + rng.below(1400);
            else if (pick < 15)
                len = 1 + rng.below(8);
            else if (pick < 25)
                len = 900 + rng.below(700);
            else
                len = 1 + rng.below(300);
            RingRef ref;
            DataMessage* msg = RingMakeMsg(nextSerial, len, ref);
            bool ok = pm->addToMsgQ(0, msg);
            delete msg;
            // The model assumes every append lands, so a refused append ends the seed.
            if (!ok) {
                unittest::fail("seed %llu op %u: addToMsgQ failed (serial %u len %u)", (ull)seed,
                               op, nextSerial, len);
                return false;
            }
            nextSerial++;
            expect.push_back(ref);
            if (checks) {
                if (op >= invPoint && !invInjected) {
                    invInjected = true;
                    MessageQueueHeader* q = pm->fuzzPeekQHeader(0, QUEUE_MESSAGE);
                    if (q)
                        q->count += 7;
                }
                char when[64];
                snprintf(when, sizeof(when), "post-write serial %u", ref.serial);
                if (!RingCheck(pm, seed, op, (uint32_t)expect.size(), when))
                    return false;
            }
        } else {
            RingRef want = expect.front();
            expect.pop_front();
            DataMessage* msg = pm->waitForMsgQ(0, 200);
            if (op >= selfPoint && !injected) {
                injected = true;
                // The real message is still taken from the queue. Only the expectation changes,
                // and since the wire size is unchanged, RingClass reaches the serial test and
                // returns REORDERED.
                want.serial ^= 0xABCD;
            }
            RingGot got;
            const char* cls = RingClass(msg, want, got);
            delete msg;
            if (cls) {
                unittest::fail(
                    "seed %llu op %u: %s  want{serial=%u len=%u sum=%08x size=%u} "
                    "got{serial=%u len=%u sum=%08x size=%u}",
                    (ull)seed, op, cls, want.serial, want.payloadLen, want.sum, want.wireSize,
                    got.serial, got.len, got.sum, got.size);
                return false;
            }
            if (checks && !RingCheck(pm, seed, op, (uint32_t)expect.size(), "post-read"))
                return false;
        }
    }
    // The remaining expected messages are read in order with no invariant checks.
    while (!expect.empty()) {
        RingRef want = expect.front();
        expect.pop_front();
        DataMessage* msg = pm->waitForMsgQ(0, 200);
        RingGot got;
        const char* cls = RingClass(msg, want, got);
        delete msg;
        if (cls) {
            unittest::fail("seed %llu drain: %s serial want=%u got=%u", (ull)seed, cls,
                           want.serial, got.serial);
            return false;
        }
    }
    return true;
}

// A fresh node for one seed, deleted after the run.
bool RingSeedOnFreshNode(uint64_t seed, const RingSettings& set, const char* failText) {
    MemoryManager* manager = RingMakeNode();
    if (!manager) {
        unittest::fail(failText, (unsigned long long)seed);
        return false;
    }
    bool ok = RingRunSeed(manager, seed, set);
    delete manager;
    return ok;
}

}  // namespace

bool ProcessMemory::FuzzTest() {
    RingSettings set;
    set.iters = stress::EnvU32("MYR_RING_ITERS", 20000);
    uint32_t seeds = stress::EnvU32("MYR_RING_SEEDS", 8);
    set.selftest = stress::EnvFlag("MYR_RING_SELFTEST");
    set.invariants = stress::EnvFlag("MYR_RING_INVARIANTS");
    set.invSelftest = stress::EnvFlag("MYR_RING_INVSELFTEST");
    set.resizeHeavy = stress::EnvFlag("MYR_RING_RESIZEHEAVY");
    typedef unsigned long long ull;

    const char* replay = getenv("MYR_RING_SEED");
    if (replay && *replay) {
        // Base 0 accepts decimal, 0x hex or leading-0 octal.
        uint64_t seed = strtoull(replay, nullptr, 0);
        unittest::progressf(10, "replay seed %llu (%u iters)", (ull)seed, set.iters);
        bool ok = RingSeedOnFreshNode(seed, set, "MemoryManager create(0) failed (replay seed %llu)");
        unittest::progress(100, "done");
        return ok;
    }
    bool ok = true;
    for (uint32_t i = 0; i < seeds && ok; i++) {
        // i 0 gives seed 4096, and i 1 gives 2654439857. A failed seed can be rerun alone through
        // MYR_RING_SEED.
        uint64_t seed = (uint64_t)i * 2654435761ULL + 4096;
        // Progress runs from 10 to below 90. For example, i 4 of 8 seeds gives 50.
        unittest::progressf((int)((uint64_t)i * 80 / seeds) + 10, "seed %llu (%u/%u, %u iters)",
                            (ull)seed, i + 1, seeds, set.iters);
        ok = RingSeedOnFreshNode(seed, set, "MemoryManager create(0) failed (seed %llu)");
    }
    unittest::progress(100, "done");
    return ok;
}

}  // namespace tevaku
