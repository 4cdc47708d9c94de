// Component table: records and packing, index growth, record images and
// their message form, parameters, private data and statistics rings.
#include <gtest/gtest.h>
#include <zulta/xml_parser.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <zulta/ComponentMemory.h>
#include <zulta/MyrTime.h>
#include "shm_port_guard.h"

using namespace tevaku;

namespace {

// Two distinct ports, so the second master memory opened in RecordImagesAndMessageForm does not
// collide with the fixture's own table on PORT_A.
const uint16_t PORT_A = TestPort(47011);
const uint16_t PORT_B = TestPort(47012);

// A node-side master record and a component table with a small index, so
// that index and region growth happen early.
struct Table : ::testing::Test {
    Table() : guard(PORT_A) {}
    void SetUp() override {
        ASSERT_TRUE(master.create(PORT_A));
        // An index of only 4 entries means that registering id 4 or higher already forces index
        // growth.
        ASSERT_TRUE(cm.create(4));
    }
    // Make registers a COMP_MODULE with 256 bytes of room at node 0, process 0, and then confirms
    // it. The id reported through existing is dropped. With confirm false, the record is left
    // reserved but unconfirmed, which is the state that getComponentID ignores.
    bool Make(uint32_t id, const char* name, uint64_t room = 256, uint16_t node = 0,
              uint16_t proc = 0, bool confirm = true) {
        uint32_t existing = 0;
        return cm.createComponent(id, COMP_MODULE, 0, 0, name, room, node, proc, 0, existing) &&
               (!confirm || cm.confirmComponentID(id));
    }
    std::string Data(uint32_t id, const char* key) {
        uint64_t size = 0;
        char* d = cm.getPrivateDataCopy(id, key, size);
        std::string s = d ? std::string(d, size) : std::string("<none>");
        delete[] d;
        return s;
    }
    // The guard is declared before master and cm, so it is constructed before them and destroyed
    // after both of them.
    ShmPortGuard guard;
    MasterMemory master;
    // This in-class initializer runs after master is constructed, because master is declared
    // first, so the pointer it takes refers to a live object.
    ComponentMemory cm{&master};
};

}  // namespace

TEST_F(Table, RegistrationStatesAndLookups) {
    uint64_t alloc = 0, usage = 0;
    ASSERT_TRUE(cm.getMemoryUsage(alloc, usage));
    // The expected figures scale with the 4 passed to create: 48 + 83104*4 = 332464 bytes
    // allocated, and 48 + 8*4 = 80 bytes in use before any record exists.
    EXPECT_EQ(alloc, 48u + 83104u * 4);
    EXPECT_EQ(usage, 48u + 8u * 4);

    // Two confirmed names that differ only in case: the lower id wins.
    ASSERT_TRUE(Make(2, "TWIN", 256, 0, 0, false));
    // Id 2 is confirmed only after id 1, yet the lookup of "twin" still returns 1. Confirmation
    // order does not decide the winner, and the lookup ignores case.
    ASSERT_TRUE(Make(1, "Twin"));
    ASSERT_TRUE(cm.confirmComponentID(2));
    uint32_t id = 0, existing = 0;
    ASSERT_TRUE(cm.getComponentID("twin", id));
    EXPECT_EQ(id, 1u);
    // A name confirmed under another id is refused, with that id.
    EXPECT_FALSE(cm.createComponent(3, 6, 0, 0, "twin", 0, 0, 0, 0, existing));
    // On refusal, existing carries the id that already holds the name, so callers can find the
    // current owner.
    EXPECT_EQ(existing, 1u);

    ASSERT_TRUE(Make(3, "Reserved", 0, 0, 0, false));
    EXPECT_FALSE(cm.getComponentID("Reserved", id));
    // lookupComponentID also sees the unconfirmed record that getComponentID skips. It returns 1
    // and fills in the id.
    EXPECT_EQ(cm.lookupComponentID("reserved", id), 1);
    EXPECT_EQ(id, 3u);
    // Null and empty names are refused rather than matched.
    EXPECT_FALSE(cm.getComponentID(nullptr, id));
    EXPECT_FALSE(cm.getComponentID("", id));
    // Only an unconfirmed reservation can be cancelled. Id 1 is confirmed, so it stays, while id 3
    // was never confirmed.
    EXPECT_FALSE(cm.cancelComponentID(1));  // confirmed
    EXPECT_TRUE(cm.cancelComponentID(3));
    std::vector<ComponentInfoStruct>* all = cm.getAllComponents();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->size(), 3u);  // a cancelled record stays listed
    delete all;

    // Re-registering: another node id fails while the stored one is set,
    // and succeeds when it is 0.
    ASSERT_TRUE(Make(4, "Placed", 256, 5, 1));
    // The stored node 5 is set, so a claim for node 6 is refused.
    EXPECT_FALSE(cm.createComponent(4, 6, 0, 0, "Placed", 256, 6, 1, 0, existing));
    ASSERT_TRUE(Make(5, "Loose"));
    // The stored node is 0, so the re-registration is accepted even with different name casing,
    // and it records node 6.
    EXPECT_TRUE(cm.createComponent(5, 6, 0, 0, "loose", 256, 6, 1, 0, existing));
    EXPECT_EQ(cm.getComponentNodeID(5), 6);

    // A 255-character name still registers, but the test expects it to read back as an empty
    // string.
    std::string longName(255, 'L');
    ASSERT_TRUE(Make(6, longName.c_str()));
    EXPECT_EQ(cm.getComponentNameString(6), "");
    ASSERT_TRUE(cm.createComponent(7, 6, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 0, 0, 0, 0, existing));
    char name[16] = "untouched";
    // A 16-byte buffer receives the first 15 letters plus the terminator.
    ASSERT_TRUE(cm.getComponentName(7, name, 16));
    EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
    // A zero-length buffer still counts as success for a known id.
    EXPECT_TRUE(cm.getComponentName(7, name, 0));
    uint16_t node = 9, proc = 9;
    // node and proc are preset to 9 so the test can show that an unknown id clears both to 0.
    EXPECT_FALSE(cm.getComponentLocation(999999, node, proc));
    EXPECT_EQ(node, 0);
    EXPECT_EQ(proc, 0);
    EXPECT_EQ(cm.getComponentSelfTrigger(0), 0);
    EXPECT_FALSE(cm.getComponentName(999999, name, 16));
}

// A name with markup, a tab and a multibyte character is escaped in the
// table's XML and read back as it was.
TEST_F(Table, XMLFormEscapesNames) {
    const char* name = "Q\"A&L<\t\xc3\xa9>";
    ASSERT_TRUE(Make(3, name));
    std::string xml = cm.toXML(false);
    // The expected attribute shows each escape: a quote becomes &quot;, an ampersand &amp;, angle
    // brackets &lt; and &gt;, and the tab &#9;, while the multibyte bytes pass through unchanged.
    EXPECT_NE(xml.find(" name=\"Q&quot;A&amp;L&lt;&#9;\xc3\xa9&gt;\" "), std::string::npos) << xml;
    XMLResults res;
    XMLNode top = XMLNode::parseString(xml.c_str(), "components", &res);
    ASSERT_EQ(res.error, eXMLErrorNone) << xml;
    const char* got = top.getChildNode("component").getAttribute("name");
    ASSERT_NE(got, nullptr) << xml;
    // Parsing the XML back yields the original bytes, so escaping round-trips.
    EXPECT_STREQ(got, name);
}

TEST_F(Table, IndexGrowthAndRecordMovesKeepContents) {
    // Ids 0 to 3 fill the 4-entry index exactly, and each record gets a 4-byte private entry whose
    // survival is checked after growth.
    for (uint32_t id = 0; id < 4; id++) {
        ASSERT_TRUE(Make(id, ("C" + std::to_string(id)).c_str()));
        ASSERT_TRUE(cm.setPrivateData(id, "P", "data", 4, nullptr));
    }
    ASSERT_TRUE(Make(4, "AtIndexEnd"));  // id == indexSize
    // Id 4 against an index of 4 entries is expected to grow it to 4 + 4 + 1024 = 1032 entries,
    // not just 5, so one growth covers many later ids.
    EXPECT_EQ(cm.header->indexSize, 4u + 4u + 1024u);
    // Ids of 65,536 and above keep their full width.
    ASSERT_TRUE(Make(70000, "Far"));
    uint32_t id = 0;
    ASSERT_TRUE(cm.getComponentID("far", id));
    EXPECT_EQ(id, 70000u);
    EXPECT_EQ(cm.getComponentNameString(70000), "Far");
    // Records created before the growth keep both their names and their private data.
    for (uint32_t n = 0; n < 4; n++) {
        EXPECT_EQ(cm.getComponentNameString(n), "C" + std::to_string(n));
        EXPECT_EQ(Data(n, "P"), "data");
    }

    // Growing a record in the middle moves the later ones; destroying one
    // gives its bytes back; neither disturbs the others.
    uint64_t alloc = 0, before = 0, after = 0;
    std::string big(2000, 'B');
    // Putting 2000 bytes into record 1 enlarges it, and the records stored after it must shift.
    ASSERT_TRUE(cm.setPrivateData(1, "P", big.data(), big.size(), nullptr));
    cm.getMemoryUsage(alloc, before);
    uint64_t size2 = 0;
    // Only the size of the returned image is needed here, so the copy is freed at once.
    delete[] cm.getComponentData(2, size2);
    ASSERT_TRUE(cm.destroyComponent(2));
    cm.getMemoryUsage(alloc, after);
    // Usage drops by exactly the image size of the destroyed record.
    EXPECT_EQ(before - after, size2);
    EXPECT_EQ(Data(1, "P"), big);
    EXPECT_EQ(Data(3, "P"), "data");
    EXPECT_EQ(cm.getComponentNameString(70000), "Far");
    char name[8];
    EXPECT_FALSE(cm.getComponentName(2, name, sizeof(name)));
    // Destroying the highest id moves nothing and keeps maxID.
    ASSERT_TRUE(cm.destroyComponent(70000));
    // maxID still reports 70000 after that record is gone.
    EXPECT_EQ(cm.header->maxID, 70000u);
    EXPECT_EQ(cm.getComponentNameString(4), "AtIndexEnd");
}

TEST_F(Table, RegionLimitRefusesAndKeepsWhatWasThere) {
    ASSERT_TRUE(Make(1, "Keep"));
    ASSERT_TRUE(cm.setPrivateData(1, "P", "old", 3, nullptr));
    ASSERT_TRUE(cm.createParameter(1, "S", "abc", "def"));
    uint32_t existing = 0;
    // 95,000,000 bytes of room cannot be granted, so the registration is refused.
    EXPECT_FALSE(cm.createComponent(2, 6, 0, 0, "Huge", 95000000, 0, 0, 0, existing));
    // Rewrites that cannot get their room keep the old entries.
    std::vector<char> huge(95000000, 'h');
    EXPECT_FALSE(cm.setPrivateData(1, "P", huge.data(), huge.size(), nullptr));
    EXPECT_TRUE(Data(1, "P") == "old");
    // Terminating the buffer turns it into a 94,999,999-character string for the string setter.
    huge.back() = 0;
    EXPECT_FALSE(cm.setParameter(1, "S", huge.data()));
    EXPECT_TRUE(cm.getParameterString(1, "S") == "abc");
    // The failed rewrites leave the record's name intact as well.
    EXPECT_EQ(cm.getComponentNameString(1), "Keep");
}

TEST_F(Table, RecordImagesAndMessageForm) {
    ASSERT_TRUE(Make(1, "Source", 512, 0, 2));
    ASSERT_TRUE(cm.createParameter(1, "Level", static_cast<int64_t>(4), 0, 10, 1));
    ASSERT_TRUE(cm.setPrivateData(1, "P", "payload", 7, "json"));
    uint64_t size = 0;
    char* image = cm.getComponentData(1, size);
    ASSERT_NE(image, nullptr);

    // An image shorter than COMPONENTINFOSIZE is refused before any of its header is read.
    EXPECT_FALSE(cm.setComponentData(9, image, COMPONENTINFOSIZE - 1, false));
    std::vector<char> lying(image, image + COMPONENTINFOSIZE);
    uint32_t bigParams = 1000;
    // This header claims 1000 bytes of parameters that the buffer does not contain, so the import
    // must fail instead of reading past the buffer's end.
    std::memcpy(lying.data() + offsetof(ComponentInfoStruct, paramSize), &bigParams, 4);
    EXPECT_FALSE(cm.setComponentData(9, lying.data(), lying.size(), false));

    // Id 300 lies beyond the current index, so storing the image has to grow the index first.
    ASSERT_TRUE(cm.setComponentData(300, image, size, true));  // beyond the index
    delete[] image;
    std::vector<ComponentInfoStruct>* all = cm.getAllComponents();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->back().id, 300u);
    delete all;
    EXPECT_EQ(cm.getParameterInt(300, "Level"), 4);
    EXPECT_EQ(Data(300, "P"), "payload");
    // After an import with the last argument true, the stored stats are expected to show a
    // migration count of 1.
    EXPECT_EQ(cm.getComponentStats(300).migrationCount, 1u);

    // Export and import: the imported record has the same size, so records
    // do not grow by a head on every exchange.
    DataMessage msg(CTRL_TEST, 0);
    ASSERT_TRUE(cm.writeComponentsToMsg(&msg));
    uint64_t original = 0;
    // The size of the record is taken before the exchange so it can be compared with the imported
    // copy.
    delete[] cm.getComponentData(1, original);
    ShmPortGuard g2(PORT_B);
    MasterMemory m2;
    ComponentMemory c2(&m2);
    ASSERT_TRUE(m2.create(PORT_B));
    ASSERT_TRUE(c2.create(4));
    // Only complete entries import (the record with node id 0 stops the
    // walk), so give it a node first.
    ASSERT_TRUE(cm.updateComponentLocation(1, 3, 2));
    DataMessage msg2(CTRL_TEST, 0);
    ASSERT_TRUE(cm.writeComponentsToMsg(&msg2));
    // c2 lives in a separate master memory on PORT_B, so anything it shows must have arrived
    // through the message.
    ASSERT_TRUE(c2.syncComponents(&msg2));
    uint64_t imported = 0;
    delete[] c2.getComponentData(1, imported);
    EXPECT_EQ(imported, original);
    uint32_t id = 0;
    // The imported record is found by a lookup that needs a confirmed name, so the confirmed state
    // travels with it.
    EXPECT_TRUE(c2.getComponentID("source", id));
}

TEST_F(Table, ParameterSteps) {
    ASSERT_TRUE(Make(1, "P"));
    int64_t ints[5] = {1, 2, 3, 4, 5};
    // Five NUL-separated items, Test1 to Test5. With default index 2, the starting value is Test3.
    const char strs[] = "Test1\0Test2\0Test3\0Test4\0Test5";
    ASSERT_TRUE(cm.createParameter(1, "Int", static_cast<int64_t>(5), 0, 10, 1));
    // Min and max are both 0 with step 3. The step table accepts a tweak of 1000 to give 3000, so
    // no bound applies.
    ASSERT_TRUE(cm.createParameter(1, "Free", static_cast<int64_t>(0), 0, 0, 3));
    ASSERT_TRUE(cm.createParameter(1, "Fixed", static_cast<int64_t>(0), 0, 10, 0));
    // One step up reaches INT64_MAX. The next step would overflow, so it is refused and the value
    // is kept.
    ASSERT_TRUE(cm.createParameter(1, "Edge", INT64_MAX - 1, 0, 0, 1));
    // 1.0 + 2*0.5 = 2.0 is accepted. One more step would give 2.5, above the maximum of 2.0, so it
    // is refused.
    ASSERT_TRUE(cm.createParameter(1, "Flt", 1.0, 0.0, 2.0, 0.5));
    // Default index 2 gives 3. A tweak of 2 moves to index 4, giving 5. A tweak of -5 would reach
    // index -1 and is refused.
    ASSERT_TRUE(cm.createParameter(1, "Ints", ints, 5, 2));
    ASSERT_TRUE(cm.createParameter(1, "Strs", strs, 5, 2));
    ASSERT_TRUE(cm.createParameter(1, "Text", "Test", nullptr));
    struct Step {
        const char* name;
        int32_t tweak;
        bool accepted;
        const char* after;  // current value as text
    };
    const Step steps[] = {
        {"Int", 2, true, "7"},        {"Int", -4, true, "3"},      {"Int", 8, false, "3"},
        {"Free", 1000, true, "3000"}, {"Fixed", 1, false, "0"},    {"Edge", 1, true, "9223372036854775807"},
        {"Edge", 1, false, "9223372036854775807"},                 {"Flt", 2, true, "2.000000"},
        {"Flt", 1, false, "2.000000"}, {"Ints", 2, true, "5"},     {"Ints", -5, false, "5"},
        {"Strs", 2, true, "Test5"},   {"Strs", -5, false, "Test5"}, {"Text", 1, false, "Test"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(s.tweak));
        EXPECT_EQ(cm.tweakParameter(1, s.name, s.tweak), s.accepted);
        uint8_t type = cm.getParameterDataType(1, s.name);
        // Floats are printed with %f, which is why the expected text reads 2.000000.
        std::string now = type == PARAM_FLOAT ? utils::StringFormat("%f", cm.getParameterFloat(1, s.name))
                          : type == PARAM_STRING || type == PARAM_STRING_COLLECTION
                              ? cm.getParameterString(1, s.name)
                              : std::to_string(cm.getParameterInt(1, s.name));
        EXPECT_EQ(now, s.after);
    }

    // Setting and resetting.
    EXPECT_FALSE(cm.createParameter(1, "text", static_cast<int64_t>(1), 0, 1, 1));
    // The value size counts the terminator: "Test" takes 5 bytes.
    EXPECT_EQ(cm.getParameterValueSize(1, "Text"), 5u);
    EXPECT_TRUE(cm.setParameter(1, "Text", "Abcd"));
    EXPECT_EQ(cm.getParameterString(1, "Text"), "Abcd");
    EXPECT_TRUE(cm.setParameter(1, "Text", "Longer value"));
    // A reset restores the default even after a longer value has been stored.
    EXPECT_TRUE(cm.resetParameter(1, "Text"));
    EXPECT_EQ(cm.getParameterString(1, "Text"), "Test");
    EXPECT_TRUE(cm.setParameter(1, "Ints", static_cast<int64_t>(2)));
    EXPECT_EQ(cm.getParameterInt(1, "Ints"), 2);
    // A collection accepts only its own items, of its own type. 9 is not an item, a float does not
    // fit an integer collection, and an integer does not fit a float parameter.
    EXPECT_FALSE(cm.setParameter(1, "Ints", static_cast<int64_t>(9)));
    EXPECT_FALSE(cm.setParameter(1, "Ints", 2.0));
    EXPECT_FALSE(cm.setParameter(1, "Flt", static_cast<int64_t>(1)));
    // The string item is matched without regard to case and stored in the item's own spelling,
    // Test1.
    EXPECT_TRUE(cm.setParameter(1, "strs", "test1"));
    EXPECT_EQ(cm.getParameterString(1, "Strs"), "Test1");
    EXPECT_TRUE(cm.resetParameter(1, "Strs"));
    // The reset returns to the default index 2, giving Test3.
    EXPECT_EQ(cm.getParameterString(1, "Strs"), "Test3");
    char small[4];
    // Test3 plus its terminator needs 6 bytes, which does not fit in 4.
    EXPECT_FALSE(cm.getParameter(1, "Strs", small, sizeof(small)));
    EXPECT_FALSE(cm.getParameterAsBool(1, "Fixed"));
    // After the steps, Int holds 3, which reads as true, while Fixed holds 0.
    EXPECT_TRUE(cm.getParameterAsBool(1, "Int"));

    // Collections without items or with the default outside them.
    EXPECT_FALSE(cm.createParameter(1, "None", ints, 0, 0));
    // Index 5 is outside 0..4 for five items.
    EXPECT_FALSE(cm.createParameter(1, "Out", ints, 5, 5));
    EXPECT_FALSE(cm.createParameter(1, "Empty", std::vector<int64_t>(), static_cast<int64_t>(1)));
    ASSERT_TRUE(cm.createParameter(1, "Vec", std::vector<std::string>{"1.5", "2.5", "2.5"}, 2.5));
    EXPECT_EQ(cm.getParameterFloat(1, "Vec"), 2.5);
    // The default 2.5 matches index 2, the last equal item. Minus 2 lands on index 0, which is
    // valid.
    EXPECT_TRUE(cm.tweakParameter(1, "Vec", -2));  // default is the last equal item

    // Deleting an earlier parameter leaves the rest and the private data.
    ASSERT_TRUE(cm.setPrivateData(1, "Blob", "xyz", 3, nullptr));
    EXPECT_TRUE(cm.deleteParameter(1, "Int"));
    EXPECT_FALSE(cm.hasParameter(1, "Int"));
    EXPECT_EQ(cm.getParameterString(1, "Strs"), "Test3");
    EXPECT_EQ(Data(1, "Blob"), "xyz");
}

TEST_F(Table, PrivateDataEntries) {
    ASSERT_TRUE(Make(1, "P"));
    // The size includes the terminator, and the short form "JSON" is stored as application/json.
    ASSERT_TRUE(cm.setPrivateData(1, "Private1", "Test", 5, "JSON"));
    EXPECT_EQ(cm.getPrivateDataSize(1, "private1"), 5u);
    EXPECT_EQ(cm.getPrivateDataMimetype(1, "Private1"), "application/json");
    ASSERT_TRUE(cm.setPrivateData(1, "Private1", "Test2", 6, nullptr));
    EXPECT_EQ(cm.getPrivateDataSize(1, "Private1"), 6u);
    // Rewriting an entry without a mimetype clears the earlier type.
    EXPECT_EQ(cm.getPrivateDataMimetype(1, "Private1"), "");
    ASSERT_TRUE(cm.setPrivateData(1, "Other", "z", 1, "image/png"));
    ASSERT_TRUE(cm.setPrivateData(1, "", "q", 1, "text"));
    std::list<std::string> keys = cm.getPrivateDataKeys(1);
    // The entry written under the empty key was accepted, yet it is not listed, and insertion
    // order is kept.
    EXPECT_EQ(keys, (std::list<std::string>{"Private1", "Other"}));
    std::map<std::string, std::string> types = cm.getPrivateDataKeysAndTypes(1);
    EXPECT_EQ(types["Other"], "image/png");
    char small[3];
    // The entry holds 6 bytes, which do not fit in 3.
    EXPECT_FALSE(cm.getPrivateData(1, "Private1", small, sizeof(small)));
    ASSERT_TRUE(cm.setPrivateData(1, "Nothing", nullptr, 0, nullptr));
    uint64_t size = 99;
    // A zero-length entry yields no copy, and the size is reset from 99 to 0.
    EXPECT_EQ(cm.getPrivateDataCopy(1, "Nothing", size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(cm.getPrivateDataKeys(99999).empty());
    EXPECT_TRUE(cm.deletePrivateData(1, "Private1"));
    EXPECT_EQ(Data(1, "Other"), "z");
}

TEST_F(Table, StatisticsRings) {
    ASSERT_TRUE(Make(20, "StatComp"));
    DataMessage in(CTRL_TEST, 1), out(CTRL_TEST, 2);
    in.setString("K", "in");
    out.setString("K", "out");
    // The last two arguments are expected to show up as the run count and cycle count, and 100 as
    // the CPU ticks.
    ASSERT_TRUE(cm.addComponentStats(20, 3, 100, &in, &out, 1, 2));
    ComponentStats s = cm.getComponentStats(20);
    EXPECT_EQ(s.msgInCount, 1u);
    EXPECT_EQ(s.msgOutCount, 1u);
    EXPECT_EQ(s.runCount, 1u);
    EXPECT_EQ(s.cycleCount, 2u);
    EXPECT_EQ(s.usageCPUTicks, 100u);
    EXPECT_EQ(s.msgInBytes, in.getSize());

    cm.addComponentStats(20, 2, 0, nullptr, nullptr, 0, 0);
    uint64_t first = cm.getComponentStats(20).firstRunStartTime;
    utils::Sleep(2);
    cm.addComponentStats(20, 2, 0, nullptr, nullptr, 0, 0);
    s = cm.getComponentStats(20);
    // Calls with 2 as the second argument keep the first run start time but move the current one
    // forward after the sleep.
    EXPECT_EQ(s.firstRunStartTime, first);
    EXPECT_GT(s.currentRunStartTime, first);

    std::vector<char> bulk(10000, 'b');
    DataMessage big(CTRL_TEST, 3);
    big.setData("bulk", bulk.data(), static_cast<uint32_t>(bulk.size()));
    for (int seq = 1; seq <= 12; seq++) {
        DataMessage m(CTRL_TEST, 1);
        m.setInt("Seq", seq);
        // The 12th message is the 10,000-byte one from sender 3. With the earlier message that
        // makes 13 inputs.
        cm.addComponentStats(20, 3, 0, seq == 12 ? &big : &m, nullptr, 0, 0);
    }
    s = cm.getComponentStats(20);
    EXPECT_EQ(s.msgInCount, 13u);
    std::vector<int64_t> seqs;
    int drafts = 0;
    // The expectations add up to ten slots: one draft plus nine numbered messages. Of the 13
    // inputs, the three oldest (the first message, then Seq 1 and Seq 2) have been overwritten.
    for (uint32_t i = 0; i < STATSMSGSLOTS; i++) {
        const char* slot = s.recentInMsg + i * STATSMSGSLOTSIZE;
        ASSERT_TRUE(RecentMessageReadable(slot));
        DataMessage m(slot);
        if (m.getFrom() == 3) {
            drafts++;
            // An oversized message is kept in a slot only as a draft of at most 4096 bytes.
            EXPECT_LE(m.getSize(), 4096u);
        } else {
            seqs.push_back(m.getInt("Seq"));
        }
    }
    EXPECT_EQ(drafts, 1);
    EXPECT_EQ(seqs.size(), 9u);
    EXPECT_EQ(std::count(seqs.begin(), seqs.end(), 1) + std::count(seqs.begin(), seqs.end(), 2), 0);

    // A slot whose stored size is out of bounds is never read.
    uint32_t bad = 5000;
    // The first 4 bytes of the first output slot receive an impossible stored size of 5000.
    std::memcpy(s.recentOutMsg, &bad, 4);
    ASSERT_TRUE(cm.setComponentStats(20, s));
    std::string xml = cm.getComponentStats(20).toXML();
    // The expected XML shows the outmsg element with nothing inside it.
    EXPECT_NE(xml.find("<outmsg>\n</outmsg>"), std::string::npos);

    // An id with no record yields all-zero stats rather than failing.
    ComponentStats zero = cm.getComponentStats(21);
    EXPECT_EQ(zero.msgInCount, 0u);
    EXPECT_EQ(zero.time, 0u);
    ComponentStats fresh;
    std::memset(static_cast<void*>(&fresh), 0, sizeof(fresh));
    EXPECT_NE(fresh.toXML().find("<inmsg>\n</inmsg>\n<outmsg>\n</outmsg>"), std::string::npos);

    AveragePerfStats perf;
    std::memset(static_cast<void*>(&perf), 0, sizeof(perf));
    perf.dataQueueCountAverage[0] = 3;
    std::string px = perf.toXML();
    // rfind with position 0 checks only the prefix, so this asserts that the XML starts with these
    // attributes.
    EXPECT_EQ(px.rfind("<performance time=\"0\" ms1=\"0\"", 0), 0u);
    // Array element 0 appears under the attribute suffix 1.
    EXPECT_NE(px.find("dataqueuecountaverage1=\"3.000000\""), std::string::npos);
    EXPECT_NE(px.find("computermemoryusage3=\"0.000000\" />\n"), std::string::npos);
    std::list<PerfStats> samples;
    ASSERT_TRUE(cm.addLocalPerformanceStats(samples));
    ASSERT_EQ(samples.size(), 1u);
    // The sample's input total of 13 equals the msgInCount recorded for component 20 above.
    EXPECT_EQ(samples.front().totalInputCount, 13u);
}

// A second process attaches, grows the region, and the first sees the
// growth on its next operation.
TEST_F(Table, SecondProcessGrowsRegion) {
    ASSERT_TRUE(Make(1, "Parent"));
    // The serial is recorded so the test can later show that the parent noticed the child's
    // change.
    uint32_t serialBefore = cm.serial;
    // Each nonzero return code names the step in the child that failed.
    int rc = RunInChild([] {
        MasterMemory m;
        if (!m.open(PORT_A))
            return 1;
        ComponentMemory c(&m);
        if (!c.open() || c.getComponentNameString(1) != "Parent")
            return 2;
        uint32_t existing = 0;
        // 2,000,000 bytes of room forces the child to grow the shared region.
        if (!c.createComponent(2, 6, 0, 0, "Child", 2000000, 0, 0, 0, existing) ||
            !c.confirmComponentID(2))
            return 3;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    uint32_t id = 0;
    ASSERT_TRUE(cm.getComponentID("child", id));
    EXPECT_EQ(id, 2u);
    // The parent's serial must advance once its next lookup sees the child's growth.
    EXPECT_GT(cm.serial, serialBefore);
    EXPECT_EQ(cm.getComponentNameString(1), "Parent");
}
