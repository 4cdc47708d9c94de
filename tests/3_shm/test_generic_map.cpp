// Id maps laid out in place: entry state machine, id allocation, name
// lookups, listings and refusal of damaged blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <zulta/MemoryMaps.tpl>

using namespace tevaku;

namespace {

// Test holder for one map block: a zeroed byte buffer of exactly the size the map reports for a
// capacity, already initialised.
template <class Map>
struct Block {
    // std::vector<char>(n) zero-fills the buffer. Init gets both the capacity and the real byte
    // count, and every test below relies on it succeeding.
    explicit Block(uint32_t cap) : bytes(Map::BlockSize(cap)) {
        EXPECT_TRUE(Map::Init(bytes.data(), cap, bytes.size()));
    }
    char* data() { return bytes.data(); }
    std::vector<char> bytes;
};

// Each value selects one map call in the switch below. GETID and GETID_FORCE differ only in the
// bool passed to GetEntryID.
enum Op { CREATE, CONFIRM, CANCEL, DELETE, LIVE, LOOKUP, GETID, GETID_FORCE, COUNT };

// One row of the table. name is nullptr for operations that take only an id.
struct Step {
    Op op;
    uint16_t id;
    const char* name;
    int64_t expect;  // bool, status, id or count
};

TEST(GenericMap, EntryStateMachine) {
    // Capacity 64 makes 64 the first out-of-range id, which the table checks through CREATE,
    // CONFIRM and DELETE.
    Block<TypeMap> b(64);
    // Rows run in order against one block, so each row's expectation depends on the state left by
    // the rows before it.
    const Step steps[] = {
        {COUNT, 0, nullptr, 0},
        {GETID_FORCE, 0, "Alpha", 0},
        {CREATE, 0, "Zero", 0},        // id 0 is taken from the start
        {CREATE, 64, "Out", 0},        // maxID refused
        {CREATE, 5, "Alpha", 1},
        {LIVE, 5, nullptr, 0},         // reserved is not live
        {LOOKUP, 0, "alpha", 1},
        {GETID, 0, "Alpha", 0},
        {GETID_FORCE, 0, "ALPHA", 5},
        {CREATE, 5, "Alpha", 0},       // repeat of a reserved entry fails
        {CONFIRM, 5, nullptr, 1},
        {CONFIRM, 5, nullptr, 1},
        {LIVE, 5, nullptr, 1},
        {CREATE, 5, "Alpha", 1},       // repeat of a confirmed entry, same name
        {CREATE, 5, "alpha", 0},       // repeat is case-sensitive
        {COUNT, 0, nullptr, 1},
        {CANCEL, 5, nullptr, 0},       // confirmed cannot be cancelled
        {GETID, 0, "Alpha", 5},
        {DELETE, 5, nullptr, 1},
        {DELETE, 5, nullptr, 0},
        {COUNT, 0, nullptr, 0},
        {GETID, 0, "Alpha", 0},
        {LIVE, 5, nullptr, 0},
        {CREATE, 5, "Beta", 1},        // deleted id can be taken by any name
        {CANCEL, 5, nullptr, 1},
        {CANCEL, 5, nullptr, 1},       // nothing left to cancel
        {COUNT, 0, nullptr, 0},
        {CONFIRM, 5, nullptr, 0},
        {CANCEL, 9, nullptr, 1},       // never-used slot
        {CONFIRM, 64, nullptr, 0},
        {DELETE, 64, nullptr, 0},
        {CREATE, 63, "Top", 1},
        {CONFIRM, 63, nullptr, 1},
        {GETID, 0, "top", 63},
    };
    int n = 0;
    for (const Step& s : steps) {
        // Tags any failure with the row's index, so the failing row in the table can be found.
        SCOPED_TRACE("step " + std::to_string(n++));
        // Out-parameter for LookupEntryID. Only the return value is checked.
        uint16_t id = 0;
        switch (s.op) {
            case CREATE:
                EXPECT_EQ(TypeMap::CreateEntry(b.data(), s.id, s.name) != nullptr, s.expect != 0);
                break;
            case CONFIRM: EXPECT_EQ(TypeMap::ConfirmEntry(b.data(), s.id), s.expect != 0); break;
            case CANCEL: EXPECT_EQ(TypeMap::CancelEntry(b.data(), s.id), s.expect != 0); break;
            case DELETE: EXPECT_EQ(TypeMap::DeleteEntry(b.data(), s.id), s.expect != 0); break;
            case LIVE: EXPECT_EQ(TypeMap::GetEntry(b.data(), s.id) != nullptr, s.expect != 0); break;
            // Compares LookupEntryID's return value directly. The "alpha" row expects 1 while id 5
            // is only reserved, so this lookup ignores case and also sees reserved entries.
            case LOOKUP: EXPECT_EQ(TypeMap::LookupEntryID(b.data(), s.name, id), s.expect); break;
            // Without force, "Alpha" gives 0 while id 5 is reserved and 5 once it is confirmed.
            // With force, "ALPHA" already gives 5 while it is reserved.
            case GETID: EXPECT_EQ(TypeMap::GetEntryID(b.data(), s.name, false), s.expect); break;
            case GETID_FORCE: EXPECT_EQ(TypeMap::GetEntryID(b.data(), s.name, true), s.expect); break;
            // GetCount stays 0 after CREATE and becomes 1 only after CONFIRM, so reserved entries
            // are not counted.
            case COUNT: EXPECT_EQ(TypeMap::GetCount(b.data()), static_cast<uint32_t>(s.expect)); break;
        }
    }
}

TEST(GenericMap, FirstFreeIdsAndFullBlock) {
    // With capacity 4 and id 0 never handed out, ids 1 to 3 are the only ones available.
    Block<RequestMap> b(4);
    uint32_t id = 0;
    for (uint32_t want = 1; want <= 3; want++) {
        ASSERT_NE(RequestMap::CreateFirstFreeEntry(b.data(), id, nullptr), nullptr);
        EXPECT_EQ(id, want);
    }
    // The full-block refusal is reported on stderr, which is captured here so its exact text can
    // be compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(RequestMap::CreateFirstFreeEntry(b.data(), id, nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No more bit locations available\n");
    // Freeing id 2 makes the next first-free allocation return 2, the lowest free id. The block is
    // full again, so the count is back to 3.
    EXPECT_TRUE(RequestMap::DeleteEntry(b.data(), 2));
    ASSERT_NE(RequestMap::CreateFirstFreeEntry(b.data(), id, nullptr), nullptr);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(RequestMap::GetCount(b.data()), 3u);
}

TEST(GenericMap, NamesAreCutAndLowestIdWins) {
    Block<TagMap> b(16);
    // 300 characters, longer than an entry name can hold: 255 come back with a large buffer.
    std::string longName(300, 'n');
    ASSERT_NE(TagMap::CreateEntry(b.data(), 3, longName.c_str()), nullptr);
    ASSERT_TRUE(TagMap::ConfirmEntry(b.data(), 3));
    char out[400];
    ASSERT_TRUE(TagMap::GetEntryName(b.data(), 3, out, sizeof(out)));
    EXPECT_EQ(std::string(out), longName.substr(0, 255));
    // A 4-byte output buffer gets three characters and the terminator.
    ASSERT_TRUE(TagMap::GetEntryName(b.data(), 3, out, 4));
    EXPECT_STREQ(out, "nnn");

    // "Same" is confirmed at id 9, then "same" is reserved at the lower id 4. Because lookups
    // ignore case, the lower id is found first, even though it is only reserved.
    ASSERT_NE(TagMap::CreateEntry(b.data(), 9, "Same"), nullptr);
    ASSERT_TRUE(TagMap::ConfirmEntry(b.data(), 9));
    ASSERT_NE(TagMap::CreateEntry(b.data(), 4, "same"), nullptr);  // reserved, lower id
    EXPECT_EQ(TagMap::GetEntryID(b.data(), "SAME", false), 0u);    // hidden by the reserved one
    EXPECT_EQ(TagMap::GetEntryID(b.data(), "SAME", true), 4u);
}

TEST(GenericMap, ListingsAndMessages) {
    Block<TypeMap> b(16);
    // An empty map is written as a single self-closing element.
    EXPECT_EQ(TypeMap::ToXML(b.data()), "<types count=\"0\"/>\n");
    ASSERT_NE(TypeMap::CreateEntry(b.data(), 2, "Conf"), nullptr);
    ASSERT_TRUE(TypeMap::ConfirmEntry(b.data(), 2));
    ASSERT_NE(TypeMap::CreateEntry(b.data(), 7, "Res"), nullptr);

    std::string html = TypeMap::PrintAllEntriesHTML(b.data());
    EXPECT_NE(html.find("<tr><td>2</td><td>Conf</td>"), std::string::npos);
    // A reserved entry's row marks its id with '*'.
    size_t res = html.find("<tr><td>*7</td><td>Res</td>");
    ASSERT_NE(res, std::string::npos);
    EXPECT_EQ(html.back(), '\n');
    EXPECT_EQ(html.find('\n'), html.size() - 1);  // only the reserved row ends a line

    std::string xml = TypeMap::ToXML(b.data());
    // rfind with position 0 tests for a prefix. The count of 2 includes the reserved entry. The
    // confirmed entry is written first, with status 2.
    EXPECT_EQ(xml.rfind("<types count=\"2\">\n\t<type id=\"2\" name=\"Conf\" status=\"2\" time=\"", 0), 0u);
    EXPECT_NE(xml.find("</types>\n"), std::string::npos);

    DataMessage msg;
    ASSERT_TRUE(TypeMap::WriteAllIDsToMsg("subtype", b.data(), &msg));
    // The entry's id is the index in the message, so reserved id 7 is stored under index 7.
    EXPECT_STREQ(msg.getString(7, "subtype"), "Res");
    EXPECT_FALSE(TypeMap::WriteAllIDsToMsg("subtype", b.data(), nullptr));
    ASSERT_TRUE(TypeMap::WriteAllEntriesToMsg(b.data(), &msg));
    // The index is the listing position: entry 1 is id 7, and entry 0 is the confirmed id 2 with
    // status 2.
    EXPECT_EQ(msg.getInt(1, "ID"), 7);
    EXPECT_EQ(msg.getInt(0, "Status"), 2);

    // Deleted entries stay listed with time 0 until their id is reused.
    ASSERT_TRUE(TypeMap::DeleteEntry(b.data(), 2));
    EXPECT_NE(TypeMap::PrintAllEntries(b.data()).find("2 = Conf ("), std::string::npos);
}

TEST(GenericMap, CrankXmlWithAndWithoutScript) {
    CrankMapEntry* e = new CrankMapEntry();
    // Zeroing the entry leaves script as an empty string, which gives the self-closing form
    // expected next.
    std::memset(e, 0, sizeof(*e));
    e->id = 3;
    e->status = 2;
    e->time = 42;
    e->compID = 9;
    std::strcpy(e->name, "C");
    std::strcpy(e->function, "F");
    std::strcpy(e->libraryFilename, "L");
    EXPECT_EQ(e->toXML(), "\t<crank id=\"3\" name=\"C\" status=\"2\" time=\"42\" compid=\"9\" "
                          "function=\"F\" library=\"L\"/>\n");
    // A non-empty script turns the element into an open/close pair, with the script on its own
    // line indented by two tabs.
    std::strcpy(e->script, "print(1)");
    EXPECT_EQ(e->toXML(), "\t<crank id=\"3\" name=\"C\" status=\"2\" time=\"42\" compid=\"9\" "
                          "function=\"F\" library=\"L\">\n\t\tprint(1)\n\t</crank>\n");
    delete e;
}

// A block head written by another process is checked before use: figures
// that do not describe the block make every operation refuse.
TEST(GenericMap, DamagedHeadIsRefused) {
    struct Damage {
        const char* what;
        void (*apply)(GenericMapHeader*);
    };
    // Each case breaks one head field. Case 4 sets count to 17, one above the capacity of 16.
    const Damage cases[] = {
        {"capacity beyond the block", [](GenericMapHeader* h) { h->maxID = 100000; }},
        {"bit field size", [](GenericMapHeader* h) { h->bitFieldSize = 4000; }},
        {"block size", [](GenericMapHeader* h) { h->size = 1u << 30; }},
        {"count above capacity", [](GenericMapHeader* h) { h->count = 17; }},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        // A fresh block for each case keeps every damage separate from the others.
        Block<TypeMap> b(16);
        ASSERT_NE(TypeMap::CreateEntry(b.data(), 3, "X"), nullptr);
        // The head is damaged after id 3 was reserved. In an intact block, confirming 3 or looking
        // up "X" would succeed, so the refusals below come from the head check.
        d.apply(TypeMap::Head(b.data()));
        uint16_t id = 0;
        EXPECT_EQ(TypeMap::CreateEntry(b.data(), 5, "Y"), nullptr);
        EXPECT_EQ(TypeMap::CreateFirstFreeEntry(b.data(), id, "Y"), nullptr);
        EXPECT_FALSE(TypeMap::ConfirmEntry(b.data(), 3));
        EXPECT_EQ(TypeMap::LookupEntryID(b.data(), "X", id), 0);
        // A refused listing is an empty string, not even the empty-map element.
        EXPECT_TRUE(TypeMap::ToXML(b.data()).empty());
    }
}

}  // namespace
