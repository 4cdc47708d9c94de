// A hostile peer rewrites the heads of the data maps and the component table
// with random bytes (and with heads that describe themselves consistently
// but reach past the region) while this process works on them: nothing it
// reads is trusted twice, so it never reads or writes outside the mapping.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include <zulta/ComponentMemory.h>
#include <zulta/DataMapsMemory.h>
#include <zulta/MemoryController.h>
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

const uint16_t PORT_HOSTILE = TestPort(47045);

// Places in the regions the peer writes to, as offsets into a mapping.
struct Target {
    char* base;
    uint64_t offset;
    uint32_t width;
};

// Runs in the forked peer: writes garbage until killed.
[[noreturn]] void Scribble(const std::vector<Target>& targets, char* typeBlock, uint32_t seed,
                           volatile uint64_t* writes) {
    std::mt19937_64 rng(seed);
    for (;; (*writes)++) {
        uint64_t pick = rng() % (targets.size() + 1);
        if (pick == targets.size()) {
            // A self-consistent head of a type map a thousand times larger.
            GenericMapHeader h;
            h.maxID = static_cast<uint32_t>(1000 + rng() % 1000000);
            h.bitFieldSize = utils::Calc32BitFieldSize(h.maxID);
            h.size = TypeMap::BlockSize(h.maxID);
            h.count = 0;
            h.padding = 0;
            std::memcpy(typeBlock, &h, sizeof(h));
            continue;
        }
        const Target& t = targets[pick];
        uint64_t v = rng();
        if (rng() % 4 == 0)
            v &= 0xFFFF;  // small values pass more checks
        std::memcpy(t.base + t.offset, &v, t.width);
    }
}

}  // namespace

TEST(HostilePeer, GarbageInMapAndComponentHeadsNeverCrashesTheReader) {
    ShmPortGuard guard(PORT_HOSTILE);
    MasterMemory master;
    ASSERT_TRUE(master.create(PORT_HOSTILE));
    DataMapsMemory maps(&master);
    ComponentMemory comps(&master);
    ASSERT_TRUE(maps.create(64, 64, 64, 16, 64));
    ASSERT_TRUE(comps.create(16));
    uint16_t type = 0;
    uint32_t existing = 0;
    ASSERT_TRUE(maps.createNewTypeLevel(7, "Seven", 0, type));
    ASSERT_TRUE(maps.confirmTypeLevelID(7));
    ASSERT_TRUE(comps.createComponent(3, COMP_MODULE, 0, 0, "Three", 256, 0, 0, 0, existing));
    ASSERT_TRUE(comps.confirmComponentID(3));
    ASSERT_TRUE(comps.setPrivateData(3, "key", "value", 5, "text/plain"));
    ASSERT_TRUE(comps.createParameter(3, "p", int64_t(5), 0, 10, 1));

    std::vector<Target> targets;
    // Data maps head and each block head, field by field.
    for (uint64_t o = 24; o < DATAMAPSHEADSIZE; o += 4)
        targets.push_back({maps.region, o, 4});
    char* blocks[] = {maps.typeMapHeader, maps.contextMapHeader, maps.tagMapHeader,
                      maps.crankMapHeader, maps.requestMapHeader};
    for (char* b : blocks)
        for (uint64_t o = 0; o < 24; o += 4)
            targets.push_back({b, o, 4});
    // Component head, index entry 3 and the record's size fields.
    for (uint64_t o = 24; o < COMPONENTMEMORYHEADSIZE; o += 4)
        targets.push_back({comps.region, o, 4});
    targets.push_back({comps.region, COMPONENTMEMORYHEADSIZE + 8 * 3, 8});
    uint64_t entry = 0;
    std::memcpy(&entry, comps.region + COMPONENTMEMORYHEADSIZE + 8 * 3, 8);
    char* rec = comps.region + 8 * 16 + entry;
    for (size_t field : {offsetof(ComponentInfoStruct, size), offsetof(ComponentInfoStruct, paramSize),
                         offsetof(ComponentInfoStruct, dataSize), offsetof(ComponentInfoStruct, paramCount),
                         offsetof(ComponentInfoStruct, dataCount)})
        targets.push_back({rec, field, 4});
    // Inside the private data and parameter entries too.
    for (uint64_t o = 0; o < 64; o += 4)
        targets.push_back({rec, COMPONENTINFOSIZE + o, 4});

    // The peer shares the mappings it inherits, and counts its writes in a
    // shared page so that the reader works while they happen.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    volatile uint64_t* writes = static_cast<volatile uint64_t*>(page);
    *writes = 0;
    pid_t peer = fork();
    if (peer == 0)
        Scribble(targets, maps.typeMapHeader, static_cast<uint32_t>(getpid()), writes);
    ASSERT_GT(peer, 0);

    uint32_t answered = 0;
    // At least 20,000 rounds, and on until the peer has written 2,000,000
    // times (bounded, and ended should the peer be gone).
    bool peerAlive = true;
    for (int i = 0; i < 20000 || (*writes < 2000000 && peerAlive && i < 2000000); i++) {
        if (i % 1000 == 0)
            peerAlive = waitpid(peer, nullptr, WNOHANG) == 0;
        char name[300];
        uint16_t id = 0;
        uint32_t cid = 0;
        uint64_t size = 0;
        answered += maps.getTypeLevelName(7, name, sizeof(name));
        answered += maps.lookupTypeLevelID("Seven", id) != 0;
        answered += maps.lookupContextLevelID("none", id) != 0;
        answered += !maps.toXML().empty();
        answered += comps.getComponentID("Three", cid);
        char* copy = comps.getPrivateDataCopy(3, "key", size);
        answered += copy != nullptr;
        delete[] copy;
        answered += comps.getPrivateDataKeys(3).size();
        answered += comps.getParameterInt(3, "p") == 5;
        answered += comps.getPrivateDataMimetype(3, "key").size() > 0;
    }
    EXPECT_TRUE(peerAlive);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    munmap(page, 4096);
    // Reaching here without a fault (or a sanitizer report) is the point;
    // some answers were still right.
    EXPECT_GT(answered, 0u);
}
