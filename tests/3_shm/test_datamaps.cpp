// Data maps region and the node index: layout, name maps, growth and its
// limits, export/import, and attachment from a second process.
#include <gtest/gtest.h>

#include <string>

#include <zulta/DataMapsMemory.h>
#include <zulta/xml_parser.h>
#include <zulta/MyrTime.h>
#include "log_collector.h"
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

// Two separate ports let one test hold two independent data maps regions at once, as the export
// and import test does with one on each.
const uint16_t PORT_MAPS = TestPort(47001);
const uint16_t PORT_MAPS2 = TestPort(47002);
const uint16_t PORT_INDEX = TestPort(47007);  // the only port that takes a node index entry

// Members are built in declaration order, so the guard exists before the master record is created
// on its port, and it is destroyed last. The destructor body deletes the region object before the
// master record goes. A constructor cannot use gtest's fatal assertions, so the result of create
// is kept in `created`, and each test asserts it first.
struct Maps {
    explicit Maps(uint16_t port) : guard(port), maps(nullptr) {
        EXPECT_TRUE(master.create(port));
        maps = new DataMapsMemory(&master);
        created = maps->create(1024, 1024, 1024, 1024, 1024);
    }
    ~Maps() { delete maps; }
    // Reads the capacity from the shared header on every call, so it shows the value after any
    // growth.
    uint32_t cap(int map) { return maps->header->maps[map].maxCount; }
    ShmPortGuard guard;
    MasterMemory master;
    DataMapsMemory* maps;
    bool created = false;
};

// A new region starts at serial 1. The region object and the master record report the same size.
// The segment exists under a name ending in that serial. Nothing is in use, and every map is
// empty.
TEST(DataMaps, NewRegionLayout) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    EXPECT_EQ(m.maps->memorySize, 12755808u);
    EXPECT_EQ(m.master.getDataMapsShmemSize(), 12755808u);
    EXPECT_EQ(m.master.getDataMapsShmemSerial(), 1u);
    // Opening with size 0 only shows that the segment exists by this name. It is then detached
    // with the size the test expects.
    std::string name = "MyrantexDataMapsMemory_" + std::to_string(PORT_MAPS) + "_1";
    char* seg = utils::OpenSharedMemorySegment(name.c_str(), 0);
    ASSERT_NE(seg, nullptr);
    utils::DetachSharedMemorySegment(seg, 12755808);
    // usage starts at 1, so the check for 0 shows that getMemoryUsage wrote it.
    uint64_t alloc = 0, usage = 1;
    ASSERT_TRUE(m.maps->getMemoryUsage(alloc, usage));
    EXPECT_EQ(usage, 0u);
    EXPECT_EQ(m.maps->toXML(), "<ids>\n<types count=\"0\"/>\n<contexts count=\"0\"/>\n"
                               "<tags count=\"0\"/>\n<cranks count=\"0\"/>\n</ids>\n");
}

// Names, crank fields and scripts with markup are escaped in the XML form
// and read back as they were.
TEST(DataMaps, XMLFormEscapesNames) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    // Quote, ampersand, less-than, tab and a two-byte UTF-8 sequence each need escaping in an
    // attribute, or must survive the trip through it.
    const char* name = "Q\"A&L<\t\xc3\xa9";
    // The script goes into element text, where the newline, tab, `<`, `&&` and `>` must come back
    // byte for byte.
    const char* script = "if a < b && c > d:\n\tprint('x')";
    uint16_t existing = 0;
    ASSERT_TRUE(m.maps->createNewTypeLevel(5, name, 0, existing));
    ASSERT_TRUE(m.maps->createNewCrank(4, 9, name, "f<", "lib&", "py", script, 0, existing));
    std::string xml = m.maps->toXML();
    XMLResults res;
    // Parsing the output with the XML parser is the test. Unescaped markup would set res.error or
    // change the attributes compared below.
    XMLNode ids = XMLNode::parseString(xml.c_str(), "ids", &res);
    ASSERT_EQ(res.error, eXMLErrorNone) << xml;
    EXPECT_STREQ(ids.getChildNode("types").getChildNode("type").getAttribute("name"), name) << xml;
    XMLNode crank = ids.getChildNode("cranks").getChildNode("crank");
    EXPECT_STREQ(crank.getAttribute("name"), name) << xml;
    EXPECT_STREQ(crank.getAttribute("function"), "f<") << xml;
    EXPECT_STREQ(crank.getAttribute("library"), "lib&") << xml;
    ASSERT_NE(crank.getText(), nullptr) << xml;
    EXPECT_STREQ(crank.getText(), script) << xml;
}

// An entry keeps 255 bytes of a name: a longer one is cut before the first
// UTF-8 character that would not fit whole, the cut is logged, and the entry
// goes by the name it keeps.
TEST(DataMaps, LongNamesAreCutBetweenCharacters) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    // e takes 2 bytes and sun takes 3, so suns is 300 bytes.
    const std::string e = "\xc3\xa9", sun = "\xe6\x97\xa5";
    std::string suns;
    for (int i = 0; i < 100; i++) suns += sun;
    // Each run's names start with their own letters: the log holds back a
    // line it has just written.
    static int run = 0;
    // The tag is "r" plus the run counter written as letters, least significant first, then '-'.
    // Run 0 gives "r-" because the loop does not execute, and run 27 gives "rbb-".
    std::string tag = "r";
    for (int n = run++; n; n /= 26) tag += static_cast<char>('a' + n % 26);
    tag += '-';
    // Builds a name of exactly `total` bytes that starts with the tag. This needs a tag shorter
    // than the smallest total, which is 5.
    auto pad = [&tag](char c, size_t total) { return tag + std::string(total - tag.size(), c); };
    // Worked cuts against 255 bytes. 254 bytes plus e makes 256, and e does not fit whole, so 254
    // are kept. 253 plus e is exactly 255, so the name is kept whole. 5 plus 300 leaves 250 bytes,
    // which hold 83 whole suns, so 5 + 249 are kept. 300 ASCII bytes become 255. Bytes 0xE9 alone
    // form no UTF-8, so they are cut at 255.
    const struct {
        std::string name, kept;
    } cases[] = {
        {pad('a', 254) + e, pad('a', 254)},
        {pad('b', 253) + e, pad('b', 253) + e},  // fits: whole, no line
        {pad('c', 5) + suns, pad('c', 5) + suns.substr(0, 249)},
        {pad('k', 300), pad('k', 255)},
        {pad('\xe9', 300), pad('\xe9', 255)},  // no UTF-8: cut at the field
    };
    uint16_t id = 10;
    for (const auto& c : cases) {
        LogCollector log;
        uint16_t existing = 0;
        char got[MAPENTRYNAMELEN] = {0};
        ASSERT_TRUE(m.maps->createNewTypeLevel(id, c.name.c_str(), 0, existing)) << c.kept;
        ASSERT_TRUE(m.maps->confirmTypeLevelID(id));
        ASSERT_TRUE(m.maps->getTypeLevelName(id, got, sizeof(got)));
        EXPECT_EQ(std::string(got), c.kept);
        // The crank map applies the same cut to the same name.
        ASSERT_TRUE(m.maps->createNewCrank(id, 1, c.name.c_str(), "f", "l", "py", "", 0, existing));
        ASSERT_TRUE(m.maps->confirmCrankID(id));
        ASSERT_TRUE(m.maps->getCrankName(id, got, sizeof(got)));
        EXPECT_EQ(std::string(got), c.kept);
        // The expected line carries the full name, its byte count and the kept count.
        const int lines = log.count("name '" + c.name + "' (" + std::to_string(c.name.size()) +
                                    " bytes) stored cut to its first " +
                                    std::to_string(c.kept.size()) + " bytes");
        // A cut logs once for the type and once for the crank. A name that fits logs nothing.
        EXPECT_EQ(lines, c.kept == c.name ? 0 : 2) << ::testing::PrintToString(log.lines);
        // The same long name under another id is the entry made above.
        EXPECT_FALSE(m.maps->createNewTypeLevel(id + 100, c.name.c_str(), 0, existing));
        EXPECT_EQ(existing, id);
        id++;
    }
    // The catalogue shows U+FFFD only for the bytes of the name that was no
    // UTF-8 (its type and its crank), none for a cut.
    const std::string xml = m.maps->toXML();
    size_t replaced = 0;
    for (size_t at = xml.find("\xef\xbf\xbd"); at != std::string::npos;
         at = xml.find("\xef\xbf\xbd", at + 3))
        replaced++;
    // Only the last case is not UTF-8. It keeps 255 - tag.size() bytes of 0xE9, and its type and
    // its crank each show one U+FFFD per byte. With tag "r-" that is 2 × 253 = 506.
    EXPECT_EQ(replaced, 2u * (255u - tag.size())) << xml;
}

TEST(DataMaps, TypeLevelLifecycle) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    // existing starts at 99, so the check for 0 shows that it was written.
    uint16_t existing = 99, id = 0;
    ASSERT_TRUE(m.maps->createNewTypeLevel(5, "Alpha", 0, existing));
    EXPECT_EQ(existing, 0);
    // An unconfirmed entry is hidden from getTypeLevelID, but lookupTypeLevelID still finds it,
    // ignoring case.
    EXPECT_FALSE(m.maps->getTypeLevelID("Alpha", id));           // reserved
    EXPECT_EQ(m.maps->lookupTypeLevelID("alpha", id), 1);
    EXPECT_FALSE(m.maps->deleteTypeLevel("Alpha"));              // only confirmed
    // The same name under a different id is refused and reports the id that holds it.
    EXPECT_FALSE(m.maps->createNewTypeLevel(7, "Alpha", 0, existing));
    EXPECT_EQ(existing, 5);
    ASSERT_TRUE(m.maps->confirmTypeLevelID(5));
    // Creating again with the same id and name succeeds and stores the new create time.
    ASSERT_TRUE(m.maps->createNewTypeLevel(5, "Alpha", 1234, existing));
    EXPECT_EQ(m.maps->getTypeLevelCreateTime(5), 1234u);
    ASSERT_TRUE(m.maps->getTypeLevelID("ALPHA", id));
    EXPECT_EQ(id, 5);
    ASSERT_TRUE(m.maps->createNewTypeLevel(7, "Beta", 0, existing));
    ASSERT_TRUE(m.maps->confirmTypeLevelID(7));
    // writeIDsToMsg puts each name under its id in the field "subtype".
    DataMessage msg;
    ASSERT_TRUE(m.maps->writeIDsToMsg(&msg));
    EXPECT_STREQ(msg.getString(7, "subtype"), "Beta");
    // Deleting frees the name, so it can be created under a new id.
    ASSERT_TRUE(m.maps->deleteTypeLevel("Alpha"));
    ASSERT_TRUE(m.maps->createNewTypeLevel(9, "Alpha", 0, existing));
}

TEST(DataMaps, GrowthForLargeIdsAndRefusals) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    uint16_t ex16 = 0;
    uint32_t ex32 = 0, tag = 0;
    ASSERT_TRUE(m.maps->createNewTypeLevel(3, "Kept", 77, ex16));
    ASSERT_TRUE(m.maps->confirmTypeLevelID(3));
    // Id 1024 lies past a capacity of 1024 slots. The types map grows to 2048, and the region
    // moves to a new segment with serial 2.
    ASSERT_TRUE(m.maps->createNewTypeLevel(1024, "Big", 0, ex16));
    EXPECT_EQ(m.cap(DATAMAP_TYPES), 2048u);
    EXPECT_EQ(m.master.getDataMapsShmemSerial(), 2u);
    ASSERT_TRUE(m.maps->createNewTypeLevel(2048, "Bigger", 0, ex16));
    EXPECT_EQ(m.cap(DATAMAP_TYPES), 3072u);
    // Entries made before both growths keep their name and create time.
    char name[64];
    ASSERT_TRUE(m.maps->getTypeLevelName(3, name, sizeof(name)));
    EXPECT_STREQ(name, "Kept");
    EXPECT_EQ(m.maps->getTypeLevelCreateTime(3), 77u);

    // Tag ids are 32 bits wide, so an id above 65535 is accepted.
    ASSERT_TRUE(m.maps->createNewTag(70000, "Wide", 0, ex32));
    ASSERT_TRUE(m.maps->confirmTagID(70000));
    ASSERT_TRUE(m.maps->getTagID("wide", tag));
    EXPECT_EQ(tag, 70000u);

    // An id whose map would have to pass the size limit or wrap 32 bits is
    // refused and leaves the region as it was.
    uint32_t serial = m.master.getDataMapsShmemSerial();
    uint64_t size = m.maps->memorySize;
    EXPECT_FALSE(m.maps->createNewTag(0xFFFFFF00u, "Wrap", 0, ex32));
    EXPECT_FALSE(m.maps->createNewTag(400000, "Huge", 0, ex32));
    EXPECT_EQ(m.master.getDataMapsShmemSerial(), serial);
    EXPECT_EQ(m.maps->memorySize, size);
    EXPECT_TRUE(m.maps->getTagID("Wide", tag));
}

TEST(DataMaps, CrankMapReachesTheSizeLimit) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    uint16_t ex16 = 0;
    // The crank map can reach 8192 slots; the next step is over the limit.
    ASSERT_TRUE(m.maps->createNewCrank(7168, 1, "Last", "f", "l", "", "", 0, ex16));
    EXPECT_EQ(m.cap(DATAMAP_CRANKS), 8192u);
    EXPECT_EQ(m.maps->memorySize, 93726432u);
    EXPECT_FALSE(m.maps->createNewCrank(8192, 1, "Over", "f", "l", "", "", 0, ex16));
    EXPECT_EQ(m.cap(DATAMAP_CRANKS), 8192u);
    // The refused create leaves the earlier reserved entry intact and confirmable.
    EXPECT_TRUE(m.maps->confirmCrankID(7168));
}

TEST(DataMaps, MaintenanceDoublesNearlyFullMaps) {
    struct Case {
        uint32_t entries;
        uint32_t expectCap;
    };
    // The two counts fall on either side of 90 percent of 1024, which is 921.6. Only the larger
    // count doubles the map. Each case starts from a fresh region on the same port.
    for (Case c : {Case{921, 1024}, Case{922, 2048}}) {
        SCOPED_TRACE(c.entries);
        Maps m(PORT_MAPS);
        ASSERT_TRUE(m.created);
        uint16_t ex = 0;
        // Entries are left unconfirmed, yet GetCount counts them, and lookup finds them ignoring
        // case.
        for (uint16_t id = 1; id <= c.entries; id++)
            ASSERT_TRUE(m.maps->createNewContextLevel(id, ("c" + std::to_string(id)).c_str(), 0, ex));
        ASSERT_TRUE(m.maps->maintenance());
        EXPECT_EQ(m.cap(DATAMAP_CONTEXTS), c.expectCap);
        // Maintenance grows only the full map, so the types map stays at 1024.
        EXPECT_EQ(m.cap(DATAMAP_TYPES), 1024u);
        EXPECT_EQ(ContextMap::GetCount(m.maps->contextMapHeader),
                  c.entries);
        EXPECT_EQ(m.maps->lookupContextLevelID("C900", ex), 1);
        EXPECT_EQ(ex, 900);
    }
}

TEST(DataMaps, CrankExportImportAndFields) {
    Maps a(PORT_MAPS);
    Maps b(PORT_MAPS2);
    ASSERT_TRUE(a.created && b.created);
    uint16_t ex = 0;
    std::string longText(300, 'L');
    ASSERT_TRUE(a.maps->createNewCrank(4, 40, "Native", "run", "libx.so", "", "", 0, ex));
    ASSERT_TRUE(a.maps->createNewCrank(6, 60, "Script", "", "", "python", "print(6)", 0, ex));
    ASSERT_TRUE(a.maps->createNewCrank(8, 80, "Long", longText.c_str(), "lib", "", "", 0, ex));
    for (uint16_t id : {4, 6, 8})
        ASSERT_TRUE(a.maps->confirmCrankID(id));
    char buf[300];
    // A 300-byte function does not fit the field. The create still succeeds, but an empty function
    // is stored.
    ASSERT_TRUE(a.maps->getCrankFunction(8, buf, sizeof(buf)));  // too long: not stored
    EXPECT_STREQ(buf, "");
    std::memset(buf, '#', sizeof(buf));
    // 8 bytes cannot hold 8 characters plus the terminator. The call fails and leaves the buffer
    // untouched.
    EXPECT_FALSE(a.maps->getCrankScript(6, buf, 8));  // "print(6)" needs 9 bytes
    EXPECT_EQ(buf[0], '#');

    DataMessage msg;
    // Cranks move from the region on one port to the region on the other, and each field is
    // compared for ids 4 and 6.
    ASSERT_TRUE(a.maps->writeCranksToMsg(&msg));
    ASSERT_TRUE(b.maps->syncCranks(&msg));
    for (uint16_t id : {4, 6}) {
        char x[64], y[64];
        EXPECT_EQ(b.maps->getCrankCompID(id), a.maps->getCrankCompID(id));
        EXPECT_EQ(b.maps->getCrankCreateTime(id), a.maps->getCrankCreateTime(id));
        ASSERT_TRUE(a.maps->getCrankName(id, x, 64) && b.maps->getCrankName(id, y, 64));
        EXPECT_STREQ(x, y);
        ASSERT_TRUE(a.maps->getCrankLanguage(id, x, 64) && b.maps->getCrankLanguage(id, y, 64));
        EXPECT_STREQ(x, y);
        ASSERT_TRUE(a.maps->getCrankScript(id, x, 64) && b.maps->getCrankScript(id, y, 64));
        EXPECT_STREQ(x, y);
        ASSERT_TRUE(a.maps->getCrankLibraryFilename(id, x, 64) &&
                    b.maps->getCrankLibraryFilename(id, y, 64));
        EXPECT_STREQ(x, y);
    }
    uint16_t id = 0;
    // getCrankID finds only confirmed entries, as the type level test shows, so this shows that
    // imports arrive confirmed.
    EXPECT_TRUE(b.maps->getCrankID("script", id));  // imported entries are confirmed
    EXPECT_EQ(id, 6);
}

TEST(DataMaps, SecondProcessSeesGrowthAndKeepsNames) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    uint16_t ex = 0;
    ASSERT_TRUE(m.maps->createNewTypeLevel(2, "Early", 0, ex));
    ASSERT_TRUE(m.maps->confirmTypeLevelID(2));
    // The two pipes form a handshake. The child reports after its first lookup, then blocks until
    // the parent has grown the region.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    // Each failure returns its own code, so the value from WaitChild shows which check failed.
    pid_t pid = StartChild([&]() {
        MasterMemory master;
        if (!master.open(PORT_MAPS))
            return 1;
        DataMapsMemory maps(&master);
        if (!maps.open())
            return 2;
        uint16_t id = 0;
        if (!maps.getTypeLevelID("Early", id) || id != 2)
            return 3;
        char c = 'r';
        if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1)
            return 4;
        // The parent has grown the region meanwhile: this re-attaches.
        if (!maps.getTypeLevelID("Late", id) || id != 1500)
            return 5;
        if (maps.serial != 2 || !maps.getTypeLevelID("Early", id))
            return 6;
        return 0;
    });
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    // Id 1500 is past the capacity of 1024, so the region grows to serial 2 while the child waits
    // on the pipe.
    ASSERT_TRUE(m.maps->createNewTypeLevel(1500, "Late", 0, ex));
    ASSERT_TRUE(m.maps->confirmTypeLevelID(1500));
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    EXPECT_EQ(WaitChild(pid), 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
    // After the child detached, a new attachment still works.
    EXPECT_EQ(RunInChild([]() {
                  MasterMemory master;
                  DataMapsMemory maps(&master);
                  uint16_t id = 0;
                  return master.open(PORT_MAPS) && maps.open() && maps.getTypeLevelID("Late", id)
                             ? 0
                             : 1;
              }),
              0);
}

TEST(DataMaps, DamagedOrForeignSegmentIsNotAttached) {
    Maps m(PORT_MAPS);
    ASSERT_TRUE(m.created);
    MasterMemory master;
    ASSERT_TRUE(master.open(PORT_MAPS));
    DataMapsMemory reader(&master);
    ASSERT_TRUE(reader.open());
    // A capacity that does not fit the block: a new attachment is refused,
    // and an attached object keeps its previous mapping.
    uint32_t saved = m.maps->header->maps[DATAMAP_TAGS].maxCount;
    // The capacity is changed in the shared header and restored afterwards, so the other checks
    // run on a sound header.
    m.maps->header->maps[DATAMAP_TAGS].maxCount = 5000000;
    DataMapsMemory fresh(&master);
    EXPECT_FALSE(fresh.open());
    // Opening again fails, but the object already attached keeps its mapping.
    EXPECT_FALSE(reader.open());
    EXPECT_NE(reader.region, nullptr);
    m.maps->header->maps[DATAMAP_TAGS].maxCount = saved;
    // A foreign cid alone makes open fail. Restoring DATAMAPSMEMORYID makes it succeed, so each
    // change was the sole cause of its refusal.
    m.maps->header->cid = 0x12345;
    EXPECT_FALSE(fresh.open());
    m.maps->header->cid = DATAMAPSMEMORYID;
    EXPECT_TRUE(fresh.open());
}

TEST(NodeIndex, EntryLifecycle) {
    ShmPortGuard guard(PORT_INDEX);
    uint8_t status = 9;
    uint64_t heartbeat = 9;
    // No node ever runs on the port just below the test pool.
    EXPECT_FALSE(MyrantexIndex::GetStatus(kTestPortPoolFirst - 1, status, heartbeat));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(heartbeat, 0u);
    uint64_t firstInstance = 0;
    {
        MyrantexIndex index;
        ASSERT_TRUE(index.init(PORT_INDEX, GetTimeNow()));
        firstInstance = index.entry->instanceID;
        ASSERT_TRUE(index.setStatus(NODE_RUNNING));
        ASSERT_TRUE(MyrantexIndex::GetStatus(PORT_INDEX, status, heartbeat));
        EXPECT_EQ(status, NODE_RUNNING);
        // The heartbeat is a time less than 10 seconds old.
        EXPECT_LT(GetTimeAgeMS(heartbeat), 10000);
    }
    ASSERT_TRUE(MyrantexIndex::GetStatus(PORT_INDEX, status, heartbeat));
    EXPECT_EQ(status, NODE_STOPPED);
    MyrantexIndex restarted;
    // A restart on the same port with a later time keeps the instance ID of the first start.
    ASSERT_TRUE(restarted.init(PORT_INDEX, GetTimeNow() + 5));
    uint64_t instance = restarted.entry->instanceID;  // packed field: copy before comparing
    EXPECT_EQ(instance, firstInstance);
    // An index that was never initialised cannot set a status.
    MyrantexIndex unattached;
    EXPECT_FALSE(unattached.setStatus(NODE_RUNNING));
}

}  // namespace
