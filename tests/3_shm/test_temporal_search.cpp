// Temporal store searches that start from remembered places: the lowest free
// slot is still taken after a sweep in another process, runs of blocks freed
// by a sweep are found again, and an insert whose message expires while the
// store grows hands out no id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/TemporalMemory.h>
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_SEARCH = 47794;
const uint16_t PORT_GROWTH = 47795;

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

struct Store {
    Store(uint16_t port, uint32_t slots, uint16_t bins, uint32_t minBlock, uint32_t maxBlock,
          uint64_t init, uint64_t max)
        : guard(port) {
        EXPECT_TRUE(master.create(port));
        store = new TemporalMemory(&master);
        created = store->create(slots, bins, minBlock, maxBlock, init, max, 8);
    }
    ~Store() { delete store; }
    ShmPortGuard guard;
    MasterMemory master;
    TemporalMemory* store = nullptr;
    bool created = false;
};

TEST(TemporalSearch, SweepInAnotherProcessFreesTheLowestSlots) {
    Store s(PORT_SEARCH, 64, 1, 1024, 1024, 400000, 400000);
    ASSERT_TRUE(s.created);
    // Slots 0..4 expire soon, 5..39 live on: the first 32 slots are all used.
    for (int i = 0; i < 40; i++) Insert(*s.store, 100, i < 5 ? 30000 : 60000000, i);
    while (GetTimeNow() < s.store->header->createdTime + 200000) utils::Sleep(10);
    int rc = RunInChild([]() {
        MasterMemory m;
        if (!m.open(PORT_SEARCH)) return 1;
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
    Store s(PORT_SEARCH, 256, 1, 1024, 1024, 200000, 200000);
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
    Store s(PORT_GROWTH, 64, 1, block, block, 80 + 8 + 56 * 64 + 40 + 4 + 32ull * block,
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
