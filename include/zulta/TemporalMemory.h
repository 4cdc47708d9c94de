// TemporalMemory: the node's time-limited shared message store.
//
// Layout of the region, each part right after the previous one:
//   TemporalMemoryStruct (80 bytes)
//   slot bit field (bitFieldSize bytes, 1 = free)
//   slotCount SlotEntryStruct (56 bytes each)
//   binCount bins: BinHeaderStruct (40 bytes), its block bit field, then
//   blockCount blocks of blockSize bytes; the next bin starts `size` later.
// Slot table and bins are only 4-byte aligned, hence the packing.
//
// A message id is node << 48 | slot serial << 32 | slot index.
#ifndef ZULTA_TEMPORALMEMORY_H
#define ZULTA_TEMPORALMEMORY_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DataMessage.h"
#include "MemoryController.h"

namespace tevaku {

#pragma pack(push, 4)
struct TemporalMemoryStruct {
    uint64_t size;
    uint32_t cid;  // TEMPORALMEMORYID
    uint32_t slotCount;
    uint32_t slotsInUse;
    uint32_t padding1;
    uint64_t usage;
    uint64_t growStep;
    uint64_t maxSize;
    uint64_t createdTime;
    uint64_t lastCheckTime;
    uint64_t checkTimeInterval;
    uint16_t binCount;
    uint16_t padding2;
    uint32_t bitFieldSize;  // bytes of the slot bit field
};

struct SlotEntryStruct {
    uint16_t serial;  // stores into this slot so far (never 0 once used)
    uint16_t padding1[3];
    uint64_t eol;
    uint32_t bin;
    uint32_t padding2;
    uint64_t offset;  // startBlock * blockSize inside the bin's block area
    uint64_t size;    // message bytes; 0 = empty
    uint64_t usage;   // blockUsage * blockSize
    uint32_t startBlock;
    uint32_t blockUsage;
};

struct BinHeaderStruct {
    uint64_t size;  // head + bit field + blocks: distance to the next bin
    uint32_t blockCount;
    uint32_t blockSize;
    uint32_t blocksInUse;
    uint32_t padding1;
    uint64_t usage;
    uint32_t bitFieldSize;
    uint32_t padding2;
};
#pragma pack(pop)

static_assert(sizeof(TemporalMemoryStruct) == 80, "temporal head is 80 bytes");
static_assert(offsetof(TemporalMemoryStruct, usage) == 24, "temporal usage");
static_assert(offsetof(TemporalMemoryStruct, createdTime) == 48, "temporal createdTime");
static_assert(offsetof(TemporalMemoryStruct, binCount) == 72, "temporal binCount");
static_assert(offsetof(TemporalMemoryStruct, bitFieldSize) == 76, "temporal bitFieldSize");
static_assert(sizeof(SlotEntryStruct) == 56, "slot entry is 56 bytes");
static_assert(offsetof(SlotEntryStruct, eol) == 8, "slot eol");
static_assert(offsetof(SlotEntryStruct, offset) == 24, "slot offset");
static_assert(offsetof(SlotEntryStruct, startBlock) == 48, "slot startBlock");
static_assert(sizeof(BinHeaderStruct) == 40, "bin head is 40 bytes");
static_assert(offsetof(BinHeaderStruct, usage) == 24, "bin usage");
static_assert(offsetof(BinHeaderStruct, bitFieldSize) == 32, "bin bitFieldSize");

static const uint64_t TEMPORALHEADSIZE = 80;

class TemporalMemory
    : public MasterRegion<TemporalMemory, MemoryController,
                          &MemoryController::getDynamicShmemSerial,
                          &MemoryController::getDynamicShmemSize,
                          &MemoryController::incrementDynamicShmemSerial,
                          &MemoryController::setDynamicShmemSize> {
public:
    explicit TemporalMemory(MemoryController* master);
    ~TemporalMemory() override;

    bool create(uint32_t slotCount, uint16_t binCount, uint32_t minBlockSize,
                uint32_t maxBlockSize, uint64_t initSize, uint64_t maxSize, uint32_t growSteps);
    bool setNodeID(uint16_t id);
    bool insertMessage(DataMessage* msg, uint64_t& id);
    DataMessage* getCopyOfMessage(uint64_t id);
    bool getMemoryUsage(uint64_t& alloc, uint64_t& usage);
    bool maintenance();
    bool logUsage();

    // Fitted bin heads for a data area of dataSize bytes; empty when no
    // layout is possible.
    static std::vector<BinHeaderStruct> calcBinHeaders(uint16_t binCount, uint32_t minBlockSize,
                                                       uint32_t maxBlockSize, int64_t dataSize);

    static bool UnitTest();

    MemoryController* master;
    TemporalMemoryStruct* header;
    SlotEntryStruct* slots;
    uint16_t node;

protected:
    bool checkMapping(const char* map, uint64_t size) override;
    void attached() override;

private:
    // The layout of the mapping as last checked: every size, count and
    // offset the operations use, each read once from the region.
    struct BinLayout {
        uint64_t offset;  // of the bin head in the region
        uint32_t blockCount;
        uint32_t blockSize;
        uint32_t bitFieldSize;
    };
    struct Layout {
        uint32_t slotCount = 0;
        uint32_t slotBitFieldSize = 0;
        std::vector<BinLayout> bins;
    };
    static bool ReadLayout(const char* map, uint64_t size, Layout& out);
    bool checkRegion();
    void syncHints();
    bool findFreeSlot(uint32_t& slot);
    bool findFreeRun(uint32_t bin, uint32_t blocks, uint32_t& start);
    bool sweepDue(uint64_t now);

    Layout layout;
    // Where the searches for a free slot and for free blocks start: every
    // 32-bit word of a bit field before its hint is fully used.  Only a sweep
    // frees slots and blocks, and every sweep stamps the head's lastCheckTime,
    // so the hints hold while the mapping (hintSerial) and that stamp
    // (hintCheckTime) are the ones this object saw last.
    uint32_t slotHint = 0;
    std::vector<uint32_t> binHints;
    uint32_t hintSerial = 0;
    uint64_t hintCheckTime = 0;

    BinHeaderStruct* binAt(uint32_t bin);
    bool getBestBin(uint64_t size, uint32_t& bin, uint32_t& blocks);
    const char* getMemoryBlock(uint64_t id, uint64_t& size);
    void checkSlots(uint64_t now);
    bool resizeSlots();
    bool resizeBin(uint32_t bin, uint64_t msgSize);
    std::vector<uint64_t> calcBinHeadersGrowth(int64_t bin, uint64_t msgSize);
    bool resizeMemory(uint64_t slotGrowth, const std::vector<uint64_t>& newBlockCounts);
    bool slotValid(const SlotEntryStruct& slot);
};

void Register_TemporalMemory_Tests();

}  // namespace tevaku

#endif  // ZULTA_TEMPORALMEMORY_H
