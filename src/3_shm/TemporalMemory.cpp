// Temporal message store: copies of messages kept in shared memory until
// their end of life, found again by a 64-bit id.
#include <zulta/TemporalMemory.h>

#include <cmath>
#include <cstring>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>

namespace tevaku {

// Keeps copies of messages in a shared region laid out as a head, a bitfield and table of slots,
// then a chain of bins, each a header, a bitfield and equal-sized blocks. An insert checks the
// layout, sweeps out expired slots when due, takes a free slot and a free run of blocks in the bin
// that fits the message, grows the region when either is missing, then copies the bytes and fills
// the slot. The id it hands out holds the node, the slot's serial and the slot index, and a lookup
// checks all three before it builds a DataMessage from the stored bytes. Growth builds a whole new
// mapping through beginGrowth and commitGrowth; every process then re-reads the layout and drops
// its search hints before it uses the region again.
static const uint64_t FOURGIB = 0x100000000ULL;

// Bytes from the region's start to the first bin: the head, the slot bitfield and one
// SlotEntryStruct per slot, so the first bin header lies at this offset.
static uint64_t SlotAreaBytes(uint64_t slotCount) {
    return TEMPORALHEADSIZE + utils::Calc32BitFieldSize(static_cast<uint32_t>(slotCount)) +
           sizeof(SlotEntryStruct) * slotCount;
}

// Bytes of one bin: its header, its block bitfield and blockCount blocks of blockSize bytes, in
// that order; ReadLayout and resizeMemory use the same sum to find each next bin.
static uint64_t BinBytes(uint64_t blockCount, uint32_t blockSize) {
    return sizeof(BinHeaderStruct) + utils::Calc32BitFieldSize(static_cast<uint32_t>(blockCount)) +
           blockCount * blockSize;
}

// Reads the head and the chain of bin heads of a mapping once each and
// checks that they describe one another and fit the mapped size exactly;
// `out` receives what the operations use.  Run on attach and before every
// operation: other processes write the region.
bool TemporalMemory::ReadLayout(const char* map, uint64_t size, Layout& out) {
    // The head is copied into a local before any field is read, so a size under the head's own
    // size cannot be accepted.
    if (!map || size < TEMPORALHEADSIZE)
        return false;
    TemporalMemoryStruct h;
    std::memcpy(&h, map, sizeof(h));
    // The head's recorded size must equal the mapped size, and its bitfield size must match its
    // slot count, or the slot table would start in the wrong place.
    if (h.size != size || h.cid != TEMPORALMEMORYID || h.binCount == 0 || h.slotCount == 0 ||
        h.bitFieldSize != utils::Calc32BitFieldSize(h.slotCount) || h.slotsInUse > h.slotCount)
        return false;
    // With a huge slotCount the slot area can pass the mapping, so it is checked before any bin
    // offset is taken from it.
    uint64_t offset = SlotAreaBytes(h.slotCount);
    if (offset > size)
        return false;
    out.slotCount = h.slotCount;
    out.slotBitFieldSize = h.bitFieldSize;
    // The layout is rebuilt from scratch on each call, so bins of an earlier, smaller mapping
    // never remain in it.
    out.bins.clear();
    for (uint32_t b = 0; b < h.binCount; b++) {
        // Each bin header must fit whole before it is copied out.
        if (offset + sizeof(BinHeaderStruct) > size)
            return false;
        BinHeaderStruct bin;
        std::memcpy(&bin, map + offset, sizeof(bin));
        // A bin's size must equal what its count and block size give, and its block area must stay
        // below 4 GiB so block offsets fit the 32-bit products used for slots; the last test keeps
        // the bin inside the mapping, and size minus offset cannot wrap because the header check
        // above already held.
        if (bin.blockSize == 0 || bin.bitFieldSize != utils::Calc32BitFieldSize(bin.blockCount) ||
            bin.size != BinBytes(bin.blockCount, bin.blockSize) ||
            static_cast<uint64_t>(bin.blockCount) * bin.blockSize >= FOURGIB ||
            bin.blocksInUse > bin.blockCount || bin.size > size - offset)
            return false;
        // Only the offset and the three values the operations need are kept, each read from this
        // one copy.
        out.bins.push_back({offset, bin.blockCount, bin.blockSize, bin.bitFieldSize});
        offset += bin.size;
    }
    // Requiring the bins to end exactly at the mapped size means nothing trails the last bin and
    // binCount agrees with the chain that was walked.
    return offset == size;
}

// Head and slot table pointers stay null until a mapping is attached; node 0 is used for ids until
// setNodeID is called.
TemporalMemory::TemporalMemory(MemoryController* m)
    : MasterRegion("MyrantexTemporalMemory_%u_%u", TEMPORALMEMORYLOCKFORMAT,
                   TEMPORALMEMORYID, TEMPORALHEADSIZE),
      master(m),
      header(nullptr),
      slots(nullptr),
      node(0) {}

// The pointers into the mapping are cleared before the region is closed, so nothing in this object
// points into it afterwards.
TemporalMemory::~TemporalMemory() {
    header = nullptr;
    slots = nullptr;
    closeRegion("~TemporalMemory");
}

// Accepts a mapping only when its head and bins pass ReadLayout, and leaves the layout read from
// it in `layout`.
bool TemporalMemory::checkMapping(const char* map, uint64_t size) {
    return ReadLayout(map, size, layout);
}

void TemporalMemory::attached() {
    header = reinterpret_cast<TemporalMemoryStruct*>(region);
    uint32_t bits = 0;
    // When the layout does not pass, the slot bitfield size is still copied from the head byte by
    // byte (the head may be packed); every operation checks the region again through checkRegion
    // before it uses the slot pointer.
    if (ReadLayout(region, memorySize, layout))
        bits = layout.slotBitFieldSize;
    else
        std::memcpy(&bits, &header->bitFieldSize, 4);
    slots = reinterpret_cast<SlotEntryStruct*>(region + TEMPORALHEADSIZE + bits);
}

// Checks the mapping before an operation and points the slot table at the
// checked place.
bool TemporalMemory::checkRegion() {
    // Run after the frame is taken and again after each growth: the layout, the head and the slot
    // table are all taken from the mapping as it is now.
    if (!ReadLayout(region, memorySize, layout))
        return false;
    header = reinterpret_cast<TemporalMemoryStruct*>(region);
    slots = reinterpret_cast<SlotEntryStruct*>(region + TEMPORALHEADSIZE + layout.slotBitFieldSize);
    syncHints();
    return true;
}

// Search hints are this process's own: they are dropped whenever the mapping changed (a new
// serial), another process swept (a new lastCheckTime) or the bin count differs, since any of
// these can free slots or blocks below a hint.
void TemporalMemory::syncHints() {
    uint64_t stamp = header->lastCheckTime;
    // checkSlots writes the same time to lastCheckTime and hintCheckTime, so a process's own sweep
    // does not drop the hints it has just lowered.
    if (serial != hintSerial || stamp != hintCheckTime || binHints.size() != layout.bins.size()) {
        hintSerial = serial;
        hintCheckTime = stamp;
        slotHint = 0;
        binHints.assign(layout.bins.size(), 0);
    }
}

// The node becomes the top 16 bits of every id this store hands out, and getCopyOfMessage refuses
// ids with another node.
bool TemporalMemory::setNodeID(uint16_t id) {
    node = id;
    return true;
}

// Uses the offset from the last checked layout; the bin index must be below layout.bins.size().
BinHeaderStruct* TemporalMemory::binAt(uint32_t bin) {
    return reinterpret_cast<BinHeaderStruct*>(region + layout.bins[bin].offset);
}

// A bin's bitfield starts right after its header; its blocks start bitFieldSize bytes further on.
static char* BinBits(BinHeaderStruct* bin) {
    return reinterpret_cast<char*>(bin) + sizeof(BinHeaderStruct);
}

// ---------------------------------------------------------------------------
// Layout
// ---------------------------------------------------------------------------
std::vector<BinHeaderStruct> TemporalMemory::calcBinHeaders(uint16_t binCount,
                                                            uint32_t minBlockSize,
                                                            uint32_t maxBlockSize,
                                                            int64_t dataSize) {
    // An empty result means the sizes cannot be laid out, and create then fails.
    std::vector<BinHeaderStruct> bins;
    // Every bin needs room for at least one minimum block, so data below binCount * minBlockSize
    // is refused; a negative dataSize (slot area larger than initSize) is refused here as well.
    if (binCount == 0 || maxBlockSize < minBlockSize || minBlockSize == 0 ||
        dataSize < static_cast<int64_t>(binCount) * minBlockSize)
        return bins;
    uint64_t data = static_cast<uint64_t>(dataSize);
    std::vector<uint64_t> nominal(binCount);
    std::vector<uint32_t> blockSize(binCount);
    // One bin takes all the data with the minimum block size; two bins split it evenly, small
    // blocks and large blocks.
    if (binCount == 1) {
        nominal[0] = data;
        blockSize[0] = minBlockSize;
    } else if (binCount == 2) {
        nominal[0] = nominal[1] = data / 2;
        blockSize[0] = minBlockSize;
        blockSize[1] = maxBlockSize;
    } else {
        // With three bins or more the first bin gets a quarter of the data, the middle bins share
        // half, and the last bin takes what is left, so rounding never loses bytes.
        uint64_t used = 0;
        nominal[0] = static_cast<uint64_t>(static_cast<double>(data) * 0.25);
        used += nominal[0];
        for (uint32_t k = 1; k + 1 < binCount; k++) {
            nominal[k] = static_cast<uint64_t>(static_cast<double>(data) * 0.5 / (binCount - 2));
            used += nominal[k];
        }
        nominal[binCount - 1] = data > used ? data - used : 0;
        // Block sizes rise in even steps from the minimum; with 4 bins from 1024 to 65536 the step
        // is 64512 / 3 = 21504, giving 1024, 22528, 44032 and 65536.
        uint32_t step = (maxBlockSize - minBlockSize) / (binCount - 1);
        for (uint32_t k = 0; k < binCount; k++)
            blockSize[k] = minBlockSize + k * step;
    }
    for (uint32_t k = 0; k < binCount; k++) {
        uint64_t bs = blockSize[k];
        // The bin header comes out of the bin's share first; a share smaller than the header
        // leaves room for no blocks.
        uint64_t room = nominal[k] > sizeof(BinHeaderStruct) ? nominal[k] - sizeof(BinHeaderStruct) : 0;
        // Largest c with bitfield(c) + c * bs <= room.
        uint64_t c = room * 8 / (8 * bs + 1);
        // Each block costs bs bytes plus one bitfield bit, so room * 8 / (8 * bs + 1) is a first
        // guess; the bitfield is rounded up to whole words, so the guess is moved down until the
        // bin fits its share and then up while one more block still fits.
        while (c > 0 && BinBytes(c, static_cast<uint32_t>(bs)) > nominal[k])
            c--;
        while (BinBytes(c + 1, static_cast<uint32_t>(bs)) <= nominal[k])
            c++;
        // A count or block area that would not fit 32 bits fails the whole layout, matching the
        // bound ReadLayout enforces.
        if (c > 0xFFFFFFFFULL || c * bs >= FOURGIB)
            return std::vector<BinHeaderStruct>();
        BinHeaderStruct b;
        // The header is zeroed so fields not set here, such as blocksInUse, start at 0.
        std::memset(&b, 0, sizeof(b));
        b.blockCount = static_cast<uint32_t>(c);
        b.blockSize = blockSize[k];
        b.bitFieldSize = utils::Calc32BitFieldSize(b.blockCount);
        b.size = BinBytes(c, blockSize[k]);
        // A new bin's usage counts its header and bitfield only; blocks add to it as messages are
        // stored.
        b.usage = sizeof(BinHeaderStruct) + b.bitFieldSize;
        bins.push_back(b);
    }
    return bins;
}

bool TemporalMemory::create(uint32_t slotCount, uint16_t binCount, uint32_t minBlockSize,
                            uint32_t maxBlockSize, uint64_t initSize, uint64_t maxSize,
                            uint32_t growSteps) {
    // A store is created once, only with a master to name its region and at least one slot.
    if (region || !master || slotCount == 0)
        return false;
    port = masterPort();
    uint64_t slotArea = SlotAreaBytes(slotCount);
    // The data share is what initSize leaves after the slot area; with 1000 slots most of a
    // 50,000,000-byte start goes to the bins.
    int64_t dataSize = static_cast<int64_t>(initSize) - static_cast<int64_t>(slotArea);
    if (initSize > 0x7FFFFFFFFFFFFFFFULL)
        return false;
    // The bins' sizes never exceed their nominal shares, so total below stays at or under
    // initSize.
    std::vector<BinHeaderStruct> bins = calcBinHeaders(binCount, minBlockSize, maxBlockSize, dataSize);
    if (bins.empty())
        return false;
    uint64_t total = slotArea;
    uint64_t usage = slotArea;
    for (const BinHeaderStruct& b : bins) {
        total += b.size;
        usage += b.usage;
    }
    // The lock is held from here until the new mapping is committed, and each return path below
    // leaves it.
    if (!makeLock(true, "create"))
        return false;
    // This object made the region, so it owns its names.
    ownsNames = true;
    uint32_t newSerial = 0;
    // The head and all bin headers are written into the new mapping before commitGrowth publishes
    // it, so no process sees a half-built layout.
    char* map = beginGrowth(total, newSerial);
    if (!map) {
        mutex->leave();
        return false;
    }
    TemporalMemoryStruct* h = reinterpret_cast<TemporalMemoryStruct*>(map);
    h->size = total;
    h->cid = TEMPORALMEMORYID;
    h->createdTime = GetTimeNow();
    h->slotCount = slotCount;
    h->slotsInUse = 0;
    h->maxSize = maxSize;
    // Sweeps are spaced one second apart by default (see sweepDue); lastCheckTime 0 makes the
    // first insert sweep.
    h->checkTimeInterval = 1000000;
    h->lastCheckTime = 0;
    h->binCount = binCount;
    h->bitFieldSize = utils::Calc32BitFieldSize(slotCount);
    h->growStep = 0;
    // The room up to maxSize is split into growSteps parts (8 when growSteps is 0) once it exceeds
    // 9,999,999 bytes; for a total of 50,000,000 and a maximum of 500,000,000 with 8 steps that is
    // 56,250,000 bytes a step.
    if (total < maxSize) {
        uint64_t rest = maxSize - total;
        h->growStep = rest > 9999999 ? rest / (growSteps ? growSteps : 8) : rest;
    }
    h->usage = usage;
    // Both the slot bitfield and each bin's bitfield start reset, so every slot and every block
    // begins free.
    utils::Reset32BitField(map + TEMPORALHEADSIZE, h->bitFieldSize);
    uint64_t offset = slotArea;
    for (const BinHeaderStruct& b : bins) {
        BinHeaderStruct* bin = reinterpret_cast<BinHeaderStruct*>(map + offset);
        *bin = b;
        utils::Reset32BitField(BinBits(bin), bin->bitFieldSize);
        offset += b.size;
    }
    // The lock is left whether the commit succeeded or not.
    bool ok = commitGrowth(map, total, newSerial);
    mutex->leave();
    return ok;
}

// ---------------------------------------------------------------------------
// Slots and bins
// ---------------------------------------------------------------------------
bool TemporalMemory::slotValid(const SlotEntryStruct& s) {
    // A slot is trusted only when its bin exists and its block run lies inside that bin.
    if (s.bin >= layout.bins.size())
        return false;
    const BinLayout& bin = layout.bins[s.bin];
    // The byte offset and usage must be exactly the block run's, and the stored size may not
    // exceed the blocks it occupies; another process can write any of these fields.
    return s.blockUsage > 0 &&
           static_cast<uint64_t>(s.startBlock) + s.blockUsage <= bin.blockCount &&
           s.offset == static_cast<uint64_t>(s.startBlock) * bin.blockSize &&
           s.usage == static_cast<uint64_t>(s.blockUsage) * bin.blockSize && s.size <= s.usage;
}

// Picks the first bin, before the last, that holds the message in at most 4 blocks; any message
// too large for that goes to the last bin, whatever its count of blocks.
bool TemporalMemory::getBestBin(uint64_t size, uint32_t& bin, uint32_t& blocks) {
    if (layout.bins.empty() || size == 0)
        return false;
    uint32_t last = static_cast<uint32_t>(layout.bins.size()) - 1;
    // With bins of 1024 and 65536 bytes a 3000-byte message needs ceil(3000 / 1024) = 3 blocks of
    // the first bin, while a 5000-byte one needs 5 and so takes one block of the last.
    for (uint32_t b = 0; b < last; b++) {
        double need = std::ceil(static_cast<double>(size) / layout.bins[b].blockSize);
        if (need <= 4) {
            bin = b;
            blocks = static_cast<uint32_t>(need);
            return true;
        }
    }
    // The block count must fit 32 bits; a size of 0 was already refused above.
    double need = std::ceil(static_cast<double>(size) / layout.bins[last].blockSize);
    if (need > 4294967295.0)
        return false;
    bin = last;
    blocks = static_cast<uint32_t>(need);
    return true;
}

// The lowest free slot below slotCount, searched from the hint.
bool TemporalMemory::findFreeSlot(uint32_t& slot) {
    // A word with any bit set has a free slot in it, so the search reads whole words and takes the
    // lowest set bit.
    uint32_t words = layout.slotBitFieldSize / 4;
    const char* bits = region + TEMPORALHEADSIZE;
    // A hint past the end (left there by a search that found nothing) starts the search at the
    // end, so it fails at once until a sweep or a growth lowers or resets the hint.
    uint32_t w = slotHint < words ? slotHint : words;
    for (; w < words; w++) {
        uint32_t word;
        std::memcpy(&word, bits + 4 * static_cast<size_t>(w), 4);
        // The hint stays at this word: the slot found here is not yet marked occupied, so the word
        // may still hold it on the next search.
        if (word) {
            slotHint = w;
            slot = w * 32 + static_cast<uint32_t>(__builtin_ctz(word));
            // Bits of the last word beyond slotCount may read as free; a slot found there counts
            // as none.
            return slot < layout.slotCount;
        }
    }
    // The hint is parked at the end, so the next search in this process skips the whole bitfield.
    slotHint = words;
    return false;
}

// The first run of `blocks` free blocks of a bin that lies wholly within its
// blockCount blocks, searched from the bin's hint.
bool TemporalMemory::findFreeRun(uint32_t binIndex, uint32_t blocks, uint32_t& start) {
    // Same bit meaning as the slot bitfield: a zero word has no free block.
    const BinLayout& bin = layout.bins[binIndex];
    const char* bits = region + bin.offset + sizeof(BinHeaderStruct);
    uint32_t words = bin.bitFieldSize / 4;
    uint32_t& hint = binHints[binIndex];
    // The hint may come from a larger bitfield before a failed check; it is clamped so it never
    // indexes past the words.
    if (hint > words)
        hint = words;
    for (;;) {
        // Whole words without a free block are skipped and the hint moves past them for good,
        // until a sweep in this process lowers it or the hints are reset.
        if (hint == words)
            return false;
        uint32_t word;
        std::memcpy(&word, bits + 4 * static_cast<size_t>(hint), 4);
        if (word)
            break;
        hint++;
    }
    uint32_t loc = 0;
    // The run search starts at the first word with a free bit and covers the rest of the bitfield,
    // so a run may start in that word and stretch into later ones.
    if (!utils::GetFirstFreeBitLocN(bits + 4 * static_cast<size_t>(hint), (words - hint) * 4, blocks,
                                    loc))
        return false;
    start = hint * 32 + loc;
    // Bits past blockCount in the last word may read as free; a run that reaches them is refused.
    return static_cast<uint64_t>(start) + blocks <= bin.blockCount;
}

// Sweeps are spaced by the head's checkTimeInterval (an interval of 0 or
// above a minute counts as one second).
bool TemporalMemory::sweepDue(uint64_t now) {
    // Both times are in the same units as GetTimeNow, so the default interval of 1,000,000 is one
    // second.
    uint64_t last = header->lastCheckTime;
    uint64_t interval = header->checkTimeInterval;
    if (interval == 0 || interval > 60000000ULL)
        interval = 1000000;
    // A lastCheckTime in the future counts as due, so a stale time cannot hold sweeps off; with a
    // last sweep at 5,000,000 and now at 5,600,000 none is due yet.
    return now < last || now - last >= interval;
}

// Frees every slot whose end of life has come, and the blocks it held; the caller must hold the
// region frame and have checked the region.
void TemporalMemory::checkSlots(uint64_t now) {
    // Written first, so other processes see a new lastCheckTime and drop their hints in syncHints.
    header->lastCheckTime = now;
    hintCheckTime = now;
    uint32_t inUse = header->slotsInUse;
    // With no slots in use the table is not scanned.
    if (inUse == 0)
        return;
    uint32_t highest = 0;
    // Only slots up to the highest occupied bit are scanned.
    if (!utils::GetLastOccupiedBitLoc(region + TEMPORALHEADSIZE, layout.slotBitFieldSize, highest)) {
        utils::LogSystem::LogSystemPrint(
            0, utils::LOG_MEMORY, 0,
            "TemporalMemory::checkSlots inconsistency, no slots found, but header claims %u slots in use...",
            static_cast<unsigned>(inUse));
        return;
    }
    // A bit beyond slotCount is clamped to the last slot, so the scan never reads past the table.
    if (highest >= layout.slotCount)
        highest = layout.slotCount - 1;
    for (uint32_t n = 0; n <= highest; n++) {
        SlotEntryStruct s;
        std::memcpy(&s, &slots[n], sizeof(s));
        // A size of 0 marks an unused slot; a slot whose eol is still ahead is kept.
        if (s.size == 0 || s.eol > now)
            continue;
        // Blocks are freed only for a slot that passes slotValid; an invalid slot is still
        // released below, but its blocks and usage are left as they are.
        if (slotValid(s)) {
            BinHeaderStruct* bin = binAt(s.bin);
            utils::SetBitN(s.startBlock, s.blockUsage, utils::BITFREE, BinBits(bin),
                           layout.bins[s.bin].bitFieldSize);
            uint64_t binUsage = bin->usage;
            // Each counter drops by at most its own value, so inconsistent shared data leaves it
            // at 0 instead of wrapping around.
            bin->usage = binUsage - (binUsage >= s.usage ? s.usage : binUsage);
            uint32_t binBlocks = bin->blocksInUse;
            bin->blocksInUse = binBlocks - (binBlocks >= s.blockUsage ? s.blockUsage : binBlocks);
            uint64_t usage = header->usage;
            header->usage = usage - (usage >= s.usage ? s.usage : usage);
            // The bin hint is moved back to the freed run's word, so the next search in this
            // process can find it.
            if (s.startBlock / 32 < binHints[s.bin])
                binHints[s.bin] = s.startBlock / 32;
        }
        // The slot is released even when its contents failed the checks, so a damaged entry does
        // not hold its slot forever.
        uint32_t count = header->slotsInUse;
        if (count > 0)
            header->slotsInUse = count - 1;
        // Setting size to 0 makes later lookups of this slot fail before its bit is freed.
        slots[n].size = 0;
        utils::SetBit(n, utils::BITFREE, region + TEMPORALHEADSIZE, layout.slotBitFieldSize);
        if (n / 32 < slotHint)
            slotHint = n / 32;
    }
}

// Returns a pointer into the mapping and the stored size, or null; the caller must hold the region
// frame and have checked the region, and the pointer is only good while the frame is held.
const char* TemporalMemory::getMemoryBlock(uint64_t id, uint64_t& size) {
    // The low 32 bits are the slot index, the next 16 its serial; the top 16 (the node) are
    // checked by getCopyOfMessage.
    uint32_t index = static_cast<uint32_t>(id & 0xFFFFFFFFULL);
    uint16_t idSerial = static_cast<uint16_t>((id >> 32) & 0xFFFF);
    if (index >= layout.slotCount)
        return nullptr;
    SlotEntryStruct s;
    std::memcpy(&s, &slots[index], sizeof(s));
    // A serial that differs means the slot was freed and reused since the id was issued, so the id
    // no longer names that message.
    if (s.serial != idSerial || s.eol < GetTimeNow() || s.size == 0 || !slotValid(s)) {
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  "Message requested from TemporalMemory has expired");
        return nullptr;
    }
    const BinLayout& bin = layout.bins[s.bin];
    size = s.size;
    // Data starts after the bin's header and bitfield, at the slot's byte offset into the block
    // area.
    return region + bin.offset + sizeof(BinHeaderStruct) + bin.bitFieldSize + s.offset;
}

// ---------------------------------------------------------------------------
// Growth
// ---------------------------------------------------------------------------
std::vector<uint64_t> TemporalMemory::calcBinHeadersGrowth(int64_t chosen, uint64_t msgSize) {
    // Returns a block count for each bin: the bin asked for (chosen), and each bin whose usage is
    // over 80% of its bytes, gets a larger count, the others keep theirs; chosen -1 asks for no
    // bin in particular.
    std::vector<uint64_t> counts(layout.bins.size());
    for (uint32_t b = 0; b < layout.bins.size(); b++) {
        const BinLayout& bin = layout.bins[b];
        uint64_t binSize = BinBytes(bin.blockCount, bin.blockSize);
        uint64_t binUsage = binAt(b)->usage;
        uint64_t count = bin.blockCount;
        // Usage includes the bin's header and bitfield, so a bin's ratio is above 0 even when no
        // block is used.
        bool full = static_cast<double>(binUsage) / static_cast<double>(binSize) > 0.8;
        if (static_cast<int64_t>(b) == chosen || full) {
            uint64_t four = 4ULL * bin.blockCount;
            if (chosen >= 0) {
                // The chosen bin grows to the larger of four times its count and its count plus
                // twenty messages of msgSize; with 1000 blocks of 1024 bytes and a 60000-byte
                // message that is 1000 + 1171 = 2171 against 4000, so 4000.
                uint64_t room = bin.blockCount +
                                static_cast<uint64_t>(static_cast<double>(msgSize) /
                                                      bin.blockSize * 20);
                count = four > room ? four : room;
            } else {
                count = four;
            }
        }
        counts[b] = count;
    }
    return counts;
}

// Adds four times the slot count (five times as many slots in all) and lets full bins grow in the
// same pass.
bool TemporalMemory::resizeSlots() {
    return resizeMemory(4ULL * layout.slotCount, calcBinHeadersGrowth(-1, 0));
}

// Grows the bin that had no room for a message of msgSize; slots grow with it by four times their
// count when over 80% are in use, or by two times when over 50% are.
bool TemporalMemory::resizeBin(uint32_t bin, uint64_t msgSize) {
    uint32_t inUse = header->slotsInUse;
    // With 1000 slots and 600 in use the ratio is 0.6, so 2000 slots are added.
    double ratio = static_cast<double>(inUse) / layout.slotCount;
    uint64_t slotGrowth = 0;
    if (ratio > 0.8)
        slotGrowth = 4ULL * layout.slotCount;
    else if (ratio > 0.5)
        slotGrowth = 2ULL * layout.slotCount;
    return resizeMemory(slotGrowth, calcBinHeadersGrowth(bin, msgSize));
}

// Builds a new mapping with slotGrowth more slots and newCounts blocks per bin, copying every slot
// and block so that ids and slot offsets stay valid; the caller must hold the lock and must call
// checkRegion afterwards, as the layout here still describes the old mapping.
bool TemporalMemory::resizeMemory(uint64_t slotGrowth, const std::vector<uint64_t>& newCounts) {
    uint64_t oldSlots = layout.slotCount;
    uint64_t newSlots = oldSlots + slotGrowth;
    uint64_t oldSize = memorySize;
    uint64_t maxSize = header->maxSize;
    uint64_t total = 0;
    // A bin may not shrink or pass the 32-bit limits, and a mismatched count list is refused.
    bool fits = newSlots <= 0xFFFFFFFFULL && newCounts.size() == layout.bins.size();
    if (fits) {
        total = SlotAreaBytes(newSlots);
        for (uint32_t b = 0; b < layout.bins.size() && fits; b++) {
            const BinLayout& bin = layout.bins[b];
            // Block offsets are 32-bit products: a block area stays below 4 GiB.
            if (newCounts[b] > 0xFFFFFFFFULL || newCounts[b] * bin.blockSize >= FOURGIB ||
                newCounts[b] < bin.blockCount)
                fits = false;
            else
                total += BinBytes(newCounts[b], bin.blockSize);
        }
    }
    // Growth is only used in the log text.
    uint64_t growth = total > oldSize ? total - oldSize : 0;
    // Above maxSize nothing is mapped and the store keeps its current size.
    if (!fits || total > maxSize) {
        utils::LogSystem::LogSystemPrint(
            0, utils::LOG_MEMORY, 0, "Temporal Memory hit maximum size %s when asked to grow by: %s to: %s total",
            utils::BytifySize(static_cast<double>(maxSize)).c_str(),
            utils::BytifySize(static_cast<double>(growth)).c_str(),
            utils::BytifySize(static_cast<double>(total)).c_str());
        return false;
    }
    uint32_t newSerial = 0;
    char* map = beginGrowth(total, newSerial);
    if (!map) {
        utils::LogSystem::LogSystemPrint(
            0, utils::LOG_MEMORY, 0, "Temporal Memory couldn't allocate memory to grow by: %s to: %s total as requested",
            utils::BytifySize(static_cast<double>(growth)).c_str(),
            utils::BytifySize(static_cast<double>(total)).c_str());
        return false;
    }
    // The old bitfield size is kept before the head is overwritten in the new mapping.
    uint32_t oldBits = layout.slotBitFieldSize;
    TemporalMemoryStruct* h = reinterpret_cast<TemporalMemoryStruct*>(map);
    uint32_t newBits = utils::Calc32BitFieldSize(static_cast<uint32_t>(newSlots));
    // The new slot bitfield is reset first, then the head and old bits are copied over its start,
    // so slots added past the old count start free.
    utils::Reset32BitField(map + TEMPORALHEADSIZE, newBits);
    std::memcpy(map, region, TEMPORALHEADSIZE + oldBits);
    h->size = total;
    h->slotCount = static_cast<uint32_t>(newSlots);
    h->bitFieldSize = newBits;
    // Usage grows by the larger bitfield and the new slot entries.
    h->usage += (newBits - oldBits) + sizeof(SlotEntryStruct) * slotGrowth;
    // The slot table moves to just after the new bitfield; its entries keep their indexes, so
    // existing ids still find their slots.
    std::memcpy(map + TEMPORALHEADSIZE + newBits, region + TEMPORALHEADSIZE + oldBits,
                sizeof(SlotEntryStruct) * oldSlots);
    // Bins follow the new slot area in the same order as before.
    uint64_t out = SlotAreaBytes(newSlots);
    uint64_t grownBins = 0;
    for (uint32_t b = 0; b < layout.bins.size(); b++) {
        const BinLayout& old = layout.bins[b];
        const char* oldBin = region + old.offset;
        uint64_t oldBinSize = BinBytes(old.blockCount, old.blockSize);
        BinHeaderStruct* newBin = reinterpret_cast<BinHeaderStruct*>(map + out);
        uint64_t newSize = BinBytes(newCounts[b], old.blockSize);
        // A bin whose count did not change is copied whole.
        if (newSize == oldBinSize) {
            std::memcpy(newBin, oldBin, oldBinSize);
        } else {
            grownBins++;
            uint32_t bits = utils::Calc32BitFieldSize(static_cast<uint32_t>(newCounts[b]));
            // A grown bin gets its new bitfield reset, then the old header and old bits are copied
            // over its start, so the added blocks start free.
            utils::Reset32BitField(BinBits(newBin), bits);
            std::memcpy(newBin, oldBin, sizeof(BinHeaderStruct) + old.bitFieldSize);
            newBin->bitFieldSize = bits;
            newBin->blockCount = static_cast<uint32_t>(newCounts[b]);
            newBin->size = newSize;
            // The bitfield grew by bits - old.bitFieldSize bytes, and both the bin's and the
            // head's usage count it.
            newBin->usage += bits - old.bitFieldSize;
            h->usage += bits - old.bitFieldSize;
            // Blocks keep their byte offsets within the block area, so a slot's offset still
            // points at its message after the move.
            std::memcpy(BinBits(newBin) + bits, oldBin + sizeof(BinHeaderStruct) + old.bitFieldSize,
                        static_cast<uint64_t>(old.blockCount) * old.blockSize);
        }
        out += newSize;
    }
    std::string growthText = utils::BytifySize(static_cast<double>(growth));
    std::string totalText = utils::BytifySize(static_cast<double>(total));
    if (slotGrowth && grownBins)
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 1,
                                  "Temporal Memory slots grown by: %u and %llu bins storage by %s to: %s total as requested",
                                  static_cast<unsigned>(slotGrowth),
                                  static_cast<unsigned long long>(grownBins), growthText.c_str(),
                                  totalText.c_str());
    else if (slotGrowth)
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 1,
                                  "Temporal Memory slots grown by: %u (%s to: %s total) as requested",
                                  static_cast<unsigned>(slotGrowth), growthText.c_str(),
                                  totalText.c_str());
    else
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 1,
                                  "Temporal Memory %llu storage bins grown by: %s to: %s total as requested",
                                  static_cast<unsigned long long>(grownBins), growthText.c_str(),
                                  totalText.c_str());
    // Publishing the new mapping is left to commitGrowth; its result is what the caller sees.
    return commitGrowth(map, total, newSerial);
}

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------
bool TemporalMemory::insertMessage(DataMessage* msg, uint64_t& id) {
    // A message already past its end of life is refused before the region is touched.
    if (!msg || !msg->isValid())
        return false;
    uint64_t now = GetTimeNow();
    uint64_t eol = msg->getEOL();
    if (now >= eol) {
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  "Could not add message to TemporalMemory, expired already");
        return false;
    }
    uint64_t size = msg->getSize();
    // The frame holds the region for the whole insert; every exit below leaves it through the
    // frame.
    RegionFrame frame(this, "insertMessage");
    if (!frame || !checkRegion())
        return false;
    bool swept = false;
    // At most one sweep runs per insert: a due sweep here, or one forced below when a slot or a
    // run is missing.
    if (sweepDue(now)) {
        checkSlots(now);
        swept = true;
    }
    bool grown = false;

    uint32_t slot = 0;
    // The slot is only found here, not marked; it is marked last, after the data is in place, so a
    // failed insert leaves it free.
    if (!findFreeSlot(slot)) {
        // Expired messages make room before the store grows.
        if (!swept) {
            checkSlots(now);
            swept = true;
        }
        if (!findFreeSlot(slot)) {
            // The region is checked again straight after growth: the layout and pointers still
            // describe the old mapping until then.
            if (!resizeSlots() || !checkRegion()) {
                utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                          "Could not add message to TemporalMemory, slot resize error");
                return false;
            }
            grown = true;
            if (!findFreeSlot(slot)) {
                utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                          "Could not add message to TemporalMemory, slot post resize error");
                return false;
            }
        }
    }
    // The bin is chosen by the message size.
    uint32_t binIndex = 0, blocks = 0;
    if (!getBestBin(size, binIndex, blocks)) {
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  "Could not add message to TemporalMemory, bin search error");
        return false;
    }
    uint32_t start = 0;
    // With no free run, expired messages are swept out first; only if the sweep had already run,
    // or finds no run either, does the bin grow.
    if (!findFreeRun(binIndex, blocks, start)) {
        bool found = false;
        if (!swept) {
            checkSlots(now);
            swept = true;
            found = findFreeRun(binIndex, blocks, start);
        }
        if (!found) {
            // A bin growth may also grow slots; the slot found above keeps its index, so it stays
            // valid in the new mapping.
            if (!resizeBin(binIndex, size) || !checkRegion()) {
                utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                          "Could not add message to TemporalMemory, bin resize error");
                return false;
            }
            grown = true;
            // The bin is picked again from the refreshed layout.
            if (!getBestBin(size, binIndex, blocks)) {
                utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                          "Could not add message to TemporalMemory, bin post resize search error");
                return false;
            }
            if (!findFreeRun(binIndex, blocks, start)) {
                utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                          "Could not add message to TemporalMemory, bin post resize error");
                return false;
            }
        }
    }
    // A growth can take long: a message whose life ended meanwhile is not
    // stored, so no id is handed out for an expired message.
    if (grown && GetTimeNow() >= eol) {
        utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0,
                                  "Could not add message to TemporalMemory, expired already");
        return false;
    }
    // These are read after the last checkRegion, so they describe the mapping the data is copied
    // into.
    const BinLayout& where = layout.bins[binIndex];
    BinHeaderStruct* bin = binAt(binIndex);
    uint64_t offset = static_cast<uint64_t>(start) * where.blockSize;
    uint64_t usage = static_cast<uint64_t>(blocks) * where.blockSize;
    // The message's bytes go into the block run before its blocks are marked, and both come before
    // the slot is filled.
    std::memcpy(BinBits(bin) + where.bitFieldSize + offset, msg->getRawData(), size);
    utils::SetBitN(start, blocks, utils::BITOCCUPIED, BinBits(bin), where.bitFieldSize);

    // The slot is written in place in the mapping; its serial goes up by one from what it last
    // held.
    SlotEntryStruct& s = slots[slot];
    // Serials count 1 to 65535 and wrap past 0, so an id is never 0 and a reused slot gives a
    // different id each time until 65535 reuses have passed.
    uint16_t slotSerial = static_cast<uint16_t>(s.serial + 1);
    if (slotSerial == 0)
        slotSerial = 1;  // serial 0 would let node 0, slot 0 issue the id 0
    s.bin = binIndex;
    s.eol = eol;
    s.offset = offset;
    s.serial = slotSerial;
    s.size = size;
    s.usage = usage;
    s.startBlock = start;
    s.blockUsage = blocks;
    bin->usage += usage;
    header->usage += usage;
    bin->blocksInUse += blocks;
    header->slotsInUse++;
    utils::SetBit(slot, utils::BITOCCUPIED, region + TEMPORALHEADSIZE, layout.slotBitFieldSize);
    // With node 3, serial 7 and slot 42 the id is 3 << 48 | 7 << 32 | 42.
    id = (static_cast<uint64_t>(node) << 48) | (static_cast<uint64_t>(slotSerial) << 32) | slot;
    return true;
}

// Returns a new DataMessage the caller must delete (the self-test does), or null when the id is of
// another node, has expired, or its bytes fail the checks.
DataMessage* TemporalMemory::getCopyOfMessage(uint64_t id) {
    // An id of another node is refused before the region frame is taken.
    if (static_cast<uint16_t>(id >> 48) != node)
        return nullptr;
    RegionFrame frame(this, "getCopyOfMessage");
    if (!frame || !checkRegion())
        return nullptr;
    uint64_t size = 0;
    const char* data = getMemoryBlock(id, size);
    if (!data)
        return nullptr;
    // The stored bytes must be one whole message of the recorded size.
    uint32_t stored = 0;
    // The first four bytes of stored data are read as the message's own size and must equal the
    // slot's recorded size; ValidateRawData then checks the whole message.
    std::memcpy(&stored, data, 4);
    if (stored != size || !DataMessage::ValidateRawData(data, size))
        return nullptr;
    return new DataMessage(const_cast<char*>(data), true);
}

bool TemporalMemory::getMemoryUsage(uint64_t& alloc, uint64_t& usage) {
    RegionFrame frame(this, "getMemoryUsage");
    if (!frame)
        return false;
    alloc = memorySize;
    // Usage is read from the head without a fresh layout check.
    usage = header->usage;
    return true;
}

// Sweeps out all expired messages at once, whatever the sweep interval.
bool TemporalMemory::maintenance() {
    RegionFrame frame(this, "maintenance");
    if (!frame || !checkRegion())
        return false;
    checkSlots(GetTimeNow());
    return true;
}

bool TemporalMemory::logUsage() {
    RegionFrame frame(this, "logUsage");
    if (!frame || !checkRegion())
        return false;
    TemporalMemoryStruct h;
    // The head and each bin header are copied out once, so every value in one report line comes
    // from one read.
    std::memcpy(&h, header, sizeof(h));
    std::string text = utils::StringFormat(
        "TemporalMemory \tsize: %s \tusage: %s \tslots: %u \tinuse: %u\n",
        utils::BytifySize(static_cast<double>(memorySize)).c_str(),
        utils::BytifySize(static_cast<double>(h.usage)).c_str(),
        static_cast<unsigned>(layout.slotCount), static_cast<unsigned>(h.slotsInUse));
    for (uint32_t b = 0; b < layout.bins.size(); b++) {
        BinHeaderStruct bin;
        std::memcpy(&bin, binAt(b), sizeof(bin));
        text += utils::StringFormat("  Bin [%s]\tsize: %s \tusage: %s \tblocks: %u \tinuse: %u\n",
                                    utils::BytifySize(layout.bins[b].blockSize).c_str(),
                                    utils::BytifySize(static_cast<double>(bin.size)).c_str(),
                                    utils::BytifySize(static_cast<double>(bin.usage)).c_str(),
                                    static_cast<unsigned>(layout.bins[b].blockCount),
                                    static_cast<unsigned>(bin.blocksInUse));
    }
    utils::LogSystem::LogSystemPrint(0, utils::LOG_MEMORY, 0, "%s", text.c_str());
    return true;
}

// ---------------------------------------------------------------------------
// Self-test
// ---------------------------------------------------------------------------
namespace {

// A port on which a node runs: its index entry says running (or starting)
// with a heartbeat that is still fresh.
bool NodeRunsOnPort(unsigned port, std::string& why) {
    // A port counts as in use only with a readable index entry, a heartbeat that is not 0, and a
    // running or starting status.
    uint8_t status = 0;
    uint64_t heartbeat = 0;
    if (port > 65535 || !MyrantexIndex::GetStatus(static_cast<uint16_t>(port), status, heartbeat) ||
        !heartbeat || (status != NODE_RUNNING && status != NODE_STARTING))
        return false;
    int64_t age = GetTimeAge(heartbeat);
    // Age is in microseconds (it is shown divided by 1000 as milliseconds), so a heartbeat older
    // than five seconds means no node runs there.
    if (age > 5000000)
        return false;
    why = utils::StringFormat("a node runs on port %u (its heartbeat in the node index is %lld ms old)",
                              port, static_cast<long long>(age > 0 ? age / 1000 : 0));
    return true;
}

}  // namespace

// Inserts and reads back 40 passes of 30 messages in a fresh store, reporting throughput, then
// runs maintenance sweeps; returns false on the first failed insert or read-back.
bool TemporalMemory::UnitTest() {
    // The test's port is fixed; a node that runs there is left alone.
    std::string busy;
    // This test's store and master record are made on port 12000, so it stops before creating
    // anything while a node runs there.
    if (NodeRunsOnPort(12000, busy)) {
        unittest::fail("%s: this test makes its own master record there and leaves that node "
                       "alone; stop the node or run the test while no node runs on port 12000",
                       busy.c_str());
        return false;
    }
    unittest::progress(0, "create master memory");
    MasterMemory* masterMem = new MasterMemory();
    if (!masterMem->create(12000)) {
        unittest::fail("Cannot create MasterMemory");
        delete masterMem;
        return false;
    }
    unittest::progress(5, "create temporal memory");
    TemporalMemory* store = new TemporalMemory(masterMem);
    // The store starts with 1000 slots, two bins of 1024 and 65536-byte blocks, 50,000,000 bytes
    // and a maximum of 500,000,000 grown in 8 steps, so inserts below exercise both bins and
    // growth.
    if (!store->create(1000, 2, 1024, 65536, 50000000, 500000000, 8)) {
        unittest::fail("Cannot create TemporalMemory");
        delete store;
        delete masterMem;
        return false;
    }
    bool ok = true;
    uint64_t alloc = 0, usage = 0;
    store->getMemoryUsage(alloc, usage);
    unittest::detail("[---] Temporal Memory in use:\t%10s\t[%s allocated])",
                     utils::BytifySize(static_cast<double>(usage)).c_str(),
                     utils::BytifySize(static_cast<double>(alloc)).c_str());
    uint64_t insertTime = 0, bytes = 0, messages = 0;
    const uint32_t passes = 40, perPass = 30;
    std::vector<char> payload(65536, 'z');
    for (uint64_t pass = 0; pass < passes && ok; pass++) {
        uint64_t passTime = 0, passBytes = 0;
        for (uint64_t i = 0; i < perPass; i++) {
            // Lengths run from about 341 (1024 / 3) to 65536 bytes, so messages land in both bins.
            uint32_t len = static_cast<uint32_t>(utils::RandomValue(1024.0 / 3, 65536));
            DataMessage* msg = new DataMessage(CTRL_TEST, 0, 0, 5000000, 0);
            msg->setData("Data", payload.data(), len);
            msg->setSerial(pass * 1000 + i);
            uint64_t id = 0;
            uint64_t t0 = GetTimeNow();
            bool inserted = store->insertMessage(msg, id);
            uint64_t spent = GetTimeNow() - t0;
            passTime += spent;
            if (!inserted) {
                unittest::fail("TemporalMemory insert memory failed at [%llu][%llu]",
                               static_cast<unsigned long long>(pass),
                               static_cast<unsigned long long>(i));
                ok = false;
                delete msg;
                break;
            }
            passBytes += msg->getSize();
            // Each message is read back right after it is inserted; a different serial is only
            // reported, while a missing or invalid copy fails the test.
            DataMessage* back = store->getCopyOfMessage(id);
            if (!back) {
                unittest::fail("TemporalMemory retrieve failed at [%llu][%llu]",
                               static_cast<unsigned long long>(pass),
                               static_cast<unsigned long long>(i));
                ok = false;
            } else if (!back->isValid() || back->getSize() != msg->getSize()) {
                unittest::fail("TemporalMemory retrieve got invalid data at [%llu][%llu]",
                               static_cast<unsigned long long>(pass),
                               static_cast<unsigned long long>(i));
                ok = false;
            } else if (back->getSerial() != msg->getSerial()) {
                unittest::detail(
                    "[%llu][%llu] TemporalMemory retrieve got wrong message back (%llu != %llu)...",
                    static_cast<unsigned long long>(pass), static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(back->getSerial()),
                    static_cast<unsigned long long>(msg->getSerial()));
            }
            // Both the copy and the original are deleted before the next message.
            delete back;
            delete msg;
            if (!ok)
                break;
        }
        insertTime += passTime;
        bytes += passBytes;
        messages += perPass;
        store->getMemoryUsage(alloc, usage);
        // An insert time of 0 would divide by zero, so that pass's line shows usage only.
        if (passTime > 0)
            unittest::detail("[%llu] Temporal Memory in use:\t%10s\t[%s allocated] - %.3fms/msg - %.3fMB/sec",
                             static_cast<unsigned long long>(pass),
                             utils::BytifySize(static_cast<double>(usage)).c_str(),
                             utils::BytifySize(static_cast<double>(alloc)).c_str(),
                             passTime / 1000.0 / perPass,
                             (passBytes / (passTime / 1000000.0)) / 1048576.0);
        else
            unittest::detail("[%llu] Temporal Memory in use:\t%10s\t[%s allocated]",
                             static_cast<unsigned long long>(pass),
                             utils::BytifySize(static_cast<double>(usage)).c_str(),
                             utils::BytifySize(static_cast<double>(alloc)).c_str());
        unittest::progressf(static_cast<int>(10 + 70 * (pass + 1) / passes),
                            "insert / retrieve round-trips");
    }
    if (ok && insertTime > 0) {
        // Throughput is the stored bytes over the insert time in seconds, in units of 1048576
        // bytes.
        unittest::metric("write_throughput", (bytes / (insertTime / 1000000.0)) / 1048576.0, "MB/s",
                         true);
        unittest::metric("avg_msg_time", insertTime / 1000.0 / messages, "ms", false);
    }
    if (ok) {
        // Maintenance runs only after every round-trip passed; each of the 20 calls sweeps the
        // whole slot table.
        utils::Sleep(200);
        for (int n = 0; n < 20; n++) {
            store->maintenance();
            unittest::progressf(82 + 16 * (n + 1) / 20, "expiry / maintenance reclaim");
        }
    }
    delete store;
    delete masterMem;
    unittest::progress(100, "done");
    return ok;
}

// Makes the runner check the same port-in-use rule the test applies, and adds the test under its
// name and group.
void Register_TemporalMemory_Tests() {
    UnitTestRunner::SetPortInUseCheck(&NodeRunsOnPort);
    UnitTestRunner::instance().registerTest(
        "temporalmemory", &TemporalMemory::UnitTest,
        "Temporal shared-memory insert/retrieve, growth and expiry reclaim", "memory", true);
}

}  // namespace tevaku
