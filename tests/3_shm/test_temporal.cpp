// Temporal message store: bin layout, insert/read, expiry, growth, limits,
// damaged slots, use from a second process, and the searches that start
// from remembered places (the lowest free slot is still taken after a sweep
// in another process; an insert whose message expires while the store grows
// hands out no id).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/TemporalMemory.h>
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_MAIN = TestPort(47003);
const uint16_t PORT_LIMITS = TestPort(47004);
const uint16_t PORT_SHARED = TestPort(47005);

DataMessage* MakeMessage(uint32_t dataBytes, uint64_t ttl, uint64_t serial = 0) {
    DataMessage* msg = new DataMessage(CTRL_TEST, 0, 0, ttl, 0);
    std::string payload(dataBytes, 'd');
    msg->setData("Data", payload.data(), dataBytes);
    msg->setSerial(serial);
    return msg;
}

uint64_t Insert(TemporalMemory& t, uint32_t bytes, uint64_t ttl, uint64_t serial = 0) {
    DataMessage* msg = MakeMessage(bytes, ttl, serial);
    uint64_t id = 0;
    bool ok = t.insertMessage(msg, id);
    delete msg;
    EXPECT_TRUE(ok);
    return ok ? id : 0;
}

// The store's bins, read from the mapped region.
std::vector<BinHeaderStruct*> Bins(TemporalMemory& t) {
    std::vector<BinHeaderStruct*> bins;
    uint64_t offset = 80 + t.header->bitFieldSize + 56ull * t.header->slotCount;
    for (uint32_t b = 0; b < t.header->binCount; b++) {
        BinHeaderStruct* bin = reinterpret_cast<BinHeaderStruct*>(t.region + offset);
        bins.push_back(bin);
        offset += bin->size;
    }
    return bins;
}

struct Store {
    Store(uint16_t port, uint32_t slots, uint16_t bins, uint32_t minBlock, uint32_t maxBlock,
          uint64_t init, uint64_t max)
        : guard(port), store(nullptr) {
        EXPECT_TRUE(master.create(port));
        store = new TemporalMemory(&master);
        created = store->create(slots, bins, minBlock, maxBlock, init, max, 8);
    }
    ~Store() { delete store; }
    ShmPortGuard guard;
    MasterMemory master;
    TemporalMemory* store;
    bool created = false;
};

TEST(TemporalLayout, BinLayoutTable) {
    struct Case {
        uint16_t bins;
        uint32_t minBlock, maxBlock;
        int64_t data;
        std::vector<uint32_t> blockSizes, blockCounts;
    };
    const Case cases[] = {
        // 100,000 slots and 50,000,000 bytes leave 44,387,420 for the bins.
        {3, 1024, 65536, 44387420, {1024, 33280, 65536}, {10835, 666, 169}},
        {1, 512, 512, 10000, {512}, {19}},
        {2, 1024, 4096, 100000, {1024, 4096}, {48, 12}},
        {4, 100, 401, 40000, {100, 200, 300, 400}, {99, 49, 33, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bins) + " bins");
        std::vector<BinHeaderStruct> bins =
            TemporalMemory::calcBinHeaders(c.bins, c.minBlock, c.maxBlock, c.data);
        ASSERT_EQ(bins.size(), c.blockSizes.size());
        uint64_t total = 0;
        for (size_t k = 0; k < bins.size(); k++) {
            EXPECT_EQ(bins[k].blockSize, c.blockSizes[k]);
            EXPECT_EQ(bins[k].blockCount, c.blockCounts[k]);
            EXPECT_EQ(bins[k].size, 40 + bins[k].bitFieldSize + uint64_t(bins[k].blockCount) * bins[k].blockSize);
            EXPECT_EQ(bins[k].usage, 40u + bins[k].bitFieldSize);
            total += bins[k].size;
        }
        EXPECT_LE(total, static_cast<uint64_t>(c.data));
    }
    // No layout: no bins, inverted block sizes, too little room.
    EXPECT_TRUE(TemporalMemory::calcBinHeaders(0, 1024, 2048, 100000).empty());
    EXPECT_TRUE(TemporalMemory::calcBinHeaders(2, 4096, 1024, 100000).empty());
    EXPECT_TRUE(TemporalMemory::calcBinHeaders(2, 1024, 2048, 2047).empty());
    EXPECT_TRUE(TemporalMemory::calcBinHeaders(2, 1024, 2048, -5).empty());
    // A bin whose block area would reach 4 GiB is never laid out.
    EXPECT_TRUE(TemporalMemory::calcBinHeaders(1, 1u << 20, 1u << 20, 5ll << 30).empty());
}

TEST(TemporalStore, CreateNamesAndInsertRead) {
    Store s(PORT_MAIN, 100, 2, 1024, 65536, 2000000, 20000000);
    ASSERT_TRUE(s.created);
    EXPECT_EQ(s.master.getDynamicShmemSerial(), 1u);
    EXPECT_EQ(s.master.getDynamicShmemSize(), s.store->memorySize);
    ASSERT_TRUE(s.store->setNodeID(2));

    // Messages of every size come back byte for byte under their id.
    std::vector<uint64_t> ids;
    std::vector<DataMessage*> sent;
    for (uint32_t len : {10u, 1000u, 4096u, 30000u, 200000u}) {
        DataMessage* msg = MakeMessage(len, 10000000, len);
        uint64_t id = 0;
        ASSERT_TRUE(s.store->insertMessage(msg, id)) << len;
        EXPECT_EQ(id >> 48, 2u);
        ids.push_back(id);
        sent.push_back(msg);
    }
    for (size_t i = 0; i < ids.size(); i++) {
        DataMessage* back = s.store->getCopyOfMessage(ids[i]);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getSize(), sent[i]->getSize());
        EXPECT_EQ(0, std::memcmp(back->getRawData(), sent[i]->getRawData(), back->getSize()));
        delete back;
        delete sent[i];
    }
    // An id of another node is refused at once.
    EXPECT_EQ(s.store->getCopyOfMessage(ids[0] & 0x0000FFFFFFFFFFFFULL), nullptr);
    // A slot index out of range.
    EXPECT_EQ(s.store->getCopyOfMessage((2ull << 48) | (1ull << 32) | 100000), nullptr);
    uint64_t alloc = 0, usage = 0;
    ASSERT_TRUE(s.store->getMemoryUsage(alloc, usage));
    EXPECT_EQ(alloc, s.store->memorySize);
    EXPECT_TRUE(s.store->logUsage());
}

TEST(TemporalStore, BinChoiceByBlocksNeeded) {
    Store s(PORT_MAIN, 100, 3, 1024, 65536, 8000000, 8000000);
    ASSERT_TRUE(s.created);
    struct Case {
        uint32_t messageBytes;  // whole raw message
        uint32_t bin, blocks;
    };
    DataMessage probe;
    probe.setData("Data", "x", 1);
    uint32_t overhead = probe.getSize() - 1;
    const Case cases[] = {
        {4096, 0, 4},
        {4097, 1, 1},
        {33280 * 4, 1, 4},
        {33280 * 4 + 1, 2, 3},
        {65536 * 7, 2, 7},  // beyond four blocks everywhere: last bin, as many as needed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageBytes);
        DataMessage* msg = MakeMessage(c.messageBytes - overhead, 10000000);
        ASSERT_EQ(msg->getSize(), c.messageBytes);
        uint64_t id = 0;
        ASSERT_TRUE(s.store->insertMessage(msg, id));
        const SlotEntryStruct& slot = s.store->slots[id & 0xFFFFFFFF];
        EXPECT_EQ(slot.bin, c.bin);
        EXPECT_EQ(slot.blockUsage, c.blocks);
        EXPECT_EQ(slot.size, c.messageBytes);
        delete msg;
    }
}

TEST(TemporalStore, ExpiryAndReuse) {
    Store s(PORT_MAIN, 8, 1, 1024, 1024, 200000, 200000);
    ASSERT_TRUE(s.created);
    // Already expired (or never expiring) messages are refused.
    DataMessage* none = MakeMessage(10, 0);
    uint64_t id = 0;
    EXPECT_FALSE(s.store->insertMessage(none, id));
    delete none;
    EXPECT_FALSE(s.store->insertMessage(nullptr, id));

    DataMessage* shortLived = MakeMessage(100, 50000);
    uint64_t oldID = 0;
    ASSERT_TRUE(s.store->insertMessage(shortLived, oldID));
    uint64_t usageBefore = 0, alloc = 0;
    s.store->getMemoryUsage(alloc, usageBefore);
    EXPECT_EQ(s.store->header->slotsInUse, 1u);
    utils::Sleep(80);
    EXPECT_EQ(s.store->getCopyOfMessage(oldID), nullptr);  // past its end of life
    ASSERT_TRUE(s.store->maintenance());
    EXPECT_EQ(s.store->header->slotsInUse, 0u);
    uint64_t usageAfter = 0;
    s.store->getMemoryUsage(alloc, usageAfter);
    EXPECT_EQ(usageBefore - usageAfter, 1024u);
    EXPECT_EQ(Bins(*s.store)[0]->blocksInUse, 0u);

    // The slot is reused under a new serial: the old id no longer matches.
    delete shortLived;
    shortLived = MakeMessage(100, 10000000);
    uint64_t newID = 0;
    ASSERT_TRUE(s.store->insertMessage(shortLived, newID));
    EXPECT_EQ(newID & 0xFFFFFFFF, oldID & 0xFFFFFFFF);
    EXPECT_NE(newID, oldID);
    EXPECT_EQ(s.store->getCopyOfMessage(oldID), nullptr);
    delete shortLived;
}

TEST(TemporalStore, SlotSerialWrapNeverGivesIdZero) {
    Store s(PORT_MAIN, 4, 1, 1024, 1024, 100000, 100000);
    ASSERT_TRUE(s.created);
    s.store->slots[0].serial = 0xFFFF;  // the next store into slot 0 wraps
    DataMessage* msg = MakeMessage(10, 10000000);
    uint64_t id = 0;
    ASSERT_TRUE(s.store->insertMessage(msg, id));
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id, 1ull << 32);
    DataMessage* back = s.store->getCopyOfMessage(id);
    EXPECT_NE(back, nullptr);
    delete back;
    delete msg;
}

TEST(TemporalStore, GrowthKeepsIds) {
    Store s(PORT_MAIN, 4, 2, 1024, 8192, 100000, 50000000);
    ASSERT_TRUE(s.created);
    std::vector<uint64_t> ids;
    // Fifth insert finds no slot: the slot table grows to five times its count.
    for (int i = 0; i < 5; i++) {
        DataMessage* msg = MakeMessage(500, 10000000, i);
        uint64_t id = 0;
        ASSERT_TRUE(s.store->insertMessage(msg, id)) << i;
        ids.push_back(id);
        delete msg;
    }
    EXPECT_EQ(s.store->header->slotCount, 20u);
    EXPECT_EQ(s.store->serial, 2u);
    EXPECT_EQ(s.master.getDynamicShmemSerial(), 2u);
    // Filling the large-block bin makes it grow as well.
    uint32_t largeBlocks = Bins(*s.store)[1]->blockCount;
    for (uint32_t i = 0; i <= largeBlocks; i++) {
        DataMessage* msg = MakeMessage(8000, 10000000, 100 + i);
        uint64_t id = 0;
        ASSERT_TRUE(s.store->insertMessage(msg, id)) << i;
        ids.push_back(id);
        delete msg;
    }
    EXPECT_GT(Bins(*s.store)[1]->blockCount, largeBlocks);
    EXPECT_EQ(s.master.getDynamicShmemSize(), s.store->memorySize);
    for (size_t i = 0; i < ids.size(); i++) {
        DataMessage* back = s.store->getCopyOfMessage(ids[i]);
        ASSERT_NE(back, nullptr) << i;
        EXPECT_EQ(back->getSerial(), i < 5 ? i : 100 + (i - 5));
        delete back;
    }
    // The replaced segments are gone; only the current serial exists.
    std::string name = "MyrantexTemporalMemory_" + std::to_string(PORT_MAIN) + "_1";
    EXPECT_EQ(utils::OpenSharedMemorySegment(name.c_str(), 0), nullptr);
}

TEST(TemporalStore, MaximumSizeRefusesGrowthOnly) {
    Store s(PORT_LIMITS, 2, 1, 1024, 1024, 20000, 20000);
    ASSERT_TRUE(s.created);
    DataMessage* msg = MakeMessage(100, 10000000, 7);
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(s.store->insertMessage(msg, a));
    ASSERT_TRUE(s.store->insertMessage(msg, b));
    uint32_t serialBefore = s.master.getDynamicShmemSerial();
    EXPECT_FALSE(s.store->insertMessage(msg, c));  // needs more slots: over the maximum
    EXPECT_EQ(s.master.getDynamicShmemSerial(), serialBefore);
    for (uint64_t id : {a, b}) {
        DataMessage* back = s.store->getCopyOfMessage(id);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->getSerial(), 7u);
        delete back;
    }
    delete msg;
}

// Slot fields are written by other processes: values that point outside the
// bin or disagree with the stored bytes give no message, never a wild read.
TEST(TemporalStore, DamagedSlotsAreRefused) {
    Store s(PORT_LIMITS, 8, 1, 1024, 1024, 100000, 100000);
    ASSERT_TRUE(s.created);
    struct Damage {
        const char* what;
        void (*apply)(SlotEntryStruct&);
    };
    const Damage cases[] = {
        {"bin index", [](SlotEntryStruct& e) { e.bin = 5; }},
        {"run past the bin", [](SlotEntryStruct& e) { e.startBlock = 4000000; }},
        {"offset", [](SlotEntryStruct& e) { e.offset = 1ull << 40; }},
        {"size above the run", [](SlotEntryStruct& e) { e.size = 1ull << 33; }},
        {"size below the message", [](SlotEntryStruct& e) { e.size = 30; }},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        DataMessage* msg = MakeMessage(200, 10000000);
        uint64_t id = 0;
        ASSERT_TRUE(s.store->insertMessage(msg, id));
        d.apply(s.store->slots[id & 0xFFFFFFFF]);
        EXPECT_EQ(s.store->getCopyOfMessage(id), nullptr);
        delete msg;
    }
    // A head that does not describe the region stops every operation.
    s.store->header->binCount = 9;
    DataMessage* msg = MakeMessage(10, 10000000);
    uint64_t id = 0;
    EXPECT_FALSE(s.store->insertMessage(msg, id));
    EXPECT_FALSE(s.store->maintenance());
    delete msg;
}

TEST(TemporalShared, SecondProcessStoresGrowsAndReads) {
    Store s(PORT_SHARED, 4, 1, 1024, 1024, 40000, 10000000);
    ASSERT_TRUE(s.created);
    DataMessage* first = MakeMessage(300, 20000000, 11);
    uint64_t firstID = 0;
    ASSERT_TRUE(s.store->insertMessage(first, firstID));
    delete first;

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int rc = RunInChild([&]() {
        MasterMemory m;
        if (!m.open(PORT_SHARED))
            return 1;
        TemporalMemory t(&m);
        if (!t.open())
            return 2;
        DataMessage* back = t.getCopyOfMessage(firstID);
        if (!back || back->getSerial() != 11)
            return 3;
        delete back;
        // Enough messages to make the store grow from this process.
        uint64_t ids[8];
        for (int i = 0; i < 8; i++) {
            DataMessage* msg = MakeMessage(900, 20000000, 20 + i);
            if (!t.insertMessage(msg, ids[i]))
                return 4;
            delete msg;
        }
        if (write(pipefd[1], ids, sizeof(ids)) != sizeof(ids))
            return 5;
        return 0;  // detaching must not remove any name
    });
    ASSERT_EQ(rc, 0);
    uint64_t ids[8];
    ASSERT_EQ(read(pipefd[0], ids, sizeof(ids)), static_cast<ssize_t>(sizeof(ids)));
    close(pipefd[0]);
    close(pipefd[1]);
    EXPECT_GT(s.master.getDynamicShmemSerial(), 1u);
    // The node's object re-attaches on its next operation.
    for (int i = 0; i < 8; i++) {
        DataMessage* back = s.store->getCopyOfMessage(ids[i]);
        ASSERT_NE(back, nullptr) << i;
        EXPECT_EQ(back->getSerial(), 20u + i);
        delete back;
    }
    EXPECT_EQ(s.store->serial, s.master.getDynamicShmemSerial());
    DataMessage* back = s.store->getCopyOfMessage(firstID);
    ASSERT_NE(back, nullptr);
    delete back;
    // The child left the lock's and the segment's names in place.
    MasterMemory again;
    ASSERT_TRUE(again.open(PORT_SHARED));
    TemporalMemory other(&again);
    EXPECT_TRUE(other.open());
}

TEST(TemporalSearch, SweepInAnotherProcessFreesTheLowestSlots) {
    Store s(PORT_SHARED, 64, 1, 1024, 1024, 400000, 400000);
    ASSERT_TRUE(s.created);
    // Slots 0..4 expire soon, 5..39 live on: the first 32 slots are all used.
    for (int i = 0; i < 40; i++) Insert(*s.store, 100, i < 5 ? 30000 : 60000000, i);
    while (GetTimeNow() < s.store->header->createdTime + 200000) utils::Sleep(10);
    int rc = RunInChild([]() {
        MasterMemory m;
        if (!m.open(PORT_SHARED)) return 1;
        TemporalMemory t(&m);
        if (!t.open() || !t.maintenance()) return 2;
        return t.header->slotsInUse == 35 ? 0 : 3;
    });
    ASSERT_EQ(rc, 0);
    // This process did not sweep itself; it still takes slot 0, then 1.
    EXPECT_EQ(Insert(*s.store, 100, 60000000) & 0xFFFFFFFF, 0u);
    EXPECT_EQ(Insert(*s.store, 100, 60000000) & 0xFFFFFFFF, 1u);
}

TEST(TemporalSearch, SweptBlocksAndSlotsAreReused) {
    Store s(PORT_SHARED, 256, 1, 1024, 1024, 200000, 200000);
    ASSERT_TRUE(s.created);
    uint32_t blocks = 0;
    {
        uint64_t offset = 80 + s.store->header->bitFieldSize + 56ull * s.store->header->slotCount;
        blocks = reinterpret_cast<BinHeaderStruct*>(s.store->region + offset)->blockCount;
    }
    ASSERT_GT(blocks, 40u);
    ASSERT_LT(blocks, 256u);
    // Fill every block; the first half expires soon.
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < blocks; i++)
        ids.push_back(Insert(*s.store, 100, i < blocks / 2 ? 30000 : 60000000, i));
    uint64_t serialBefore = s.master.getDynamicShmemSerial();
    utils::Sleep(60);
    ASSERT_TRUE(s.store->maintenance());
    // The freed slots and blocks are taken again from the lowest, without growth.
    for (uint32_t i = 0; i < blocks / 2; i++) {
        uint64_t id = Insert(*s.store, 100, 60000000, 1000 + i);
        EXPECT_EQ(id & 0xFFFFFFFF, i);
    }
    EXPECT_EQ(s.master.getDynamicShmemSerial(), serialBefore);
    for (uint32_t i = blocks / 2; i < blocks; i += 7) {
        DataMessage* back = s.store->getCopyOfMessage(ids[i]);
        ASSERT_NE(back, nullptr) << i;
        EXPECT_EQ(back->getSerial(), i);
        delete back;
    }
}

TEST(TemporalSearch, MessageExpiringDuringGrowthGetsNoId) {
    // One bin of 32 one-megabyte blocks, all taken: the next insert grows the
    // store and copies 32 MB, far longer than the message's 1 ms to live.
    const uint32_t block = 1 << 20;
    Store s(PORT_LIMITS, 64, 1, block, block, 80 + 8 + 56 * 64 + 40 + 4 + 32ull * block,
            1ull << 30);
    ASSERT_TRUE(s.created);
    for (int i = 0; i < 32; i++) Insert(*s.store, block - 300, 60000000, i);
    uint64_t serialBefore = s.master.getDynamicShmemSerial();
    DataMessage* brief = MakeMessage(block - 300, 60000000);
    brief->setCreatedTime(GetTimeNow());
    brief->setTTL(1000);
    uint64_t id = 0;
    EXPECT_FALSE(s.store->insertMessage(brief, id));
    delete brief;
    EXPECT_GT(s.master.getDynamicShmemSerial(), serialBefore);
    // The grown store takes the next message normally.
    uint64_t later = Insert(*s.store, 1000, 60000000, 99);
    DataMessage* back = s.store->getCopyOfMessage(later);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->getSerial(), 99u);
    delete back;
}

}  // namespace
