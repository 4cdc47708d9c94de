// Subscription records: packed layout and lookups, hostile packed blocks,
// post content, XML forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zulta/DataMessage.h>
#include <zulta/Subscriptions.h>

#include "log_collector.h"

using namespace tevaku;

namespace {

// Builds a three-level type starting from NOTYPE. Omitted levels are set to 0, so T(3, 4) is
// written as "3.4" and T(2) as "2" in the XML tests.
MyrType T(uint16_t a, uint16_t b = 0, uint16_t c = 0) {
    MyrType t = NOTYPE;
    t.setLevel(0, a);
    t.setLevel(1, b);
    t.setLevel(2, c);
    return t;
}

// Builds a context from NOCONTEXT with only its first two levels set. Any other levels keep
// NOCONTEXT's values.
MyrContext C(uint16_t a, uint16_t b = 0) {
    MyrContext c = NOCONTEXT;
    c.levels[0] = a;
    c.levels[1] = b;
    return c;
}

// Each block the tests own comes from calloc, so the owning pointers release it with free rather
// than delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Owning pointer for a calloc'd record. release() hands the raw block on, as
// ComponentSpecOwnsItsRecords does.
template <typename R>
using Block = std::unique_ptr<R, FreeDeleter>;

// Exactly-sized, zeroed block: reads past its end show under the sanitizers.
Block<TriggerSpec> NewTrigger(uint32_t f, uint32_t r, uint32_t q, uint32_t p, uint32_t s) {
    // CalcSize adds the head and every sub-record; for counts (1, 1, 1, 2, 2) it gives 17316
    // bytes.
    uint64_t size = TriggerSpec::CalcSize(f, r, q, p, s);
    TriggerSpec* t = static_cast<TriggerSpec*>(std::calloc(1, size));
    // reset runs before the counts are set because it clears all five counts, as
    // ResetKeepsSubRecords shows. It also stamps the size and cid that the lookups and Validate
    // read.
    t->reset(uint32_t(size));
    // The counts are 16-bit fields, so the casts keep only the low 16 bits of each argument.
    t->filterCount = uint16_t(f);
    t->retrieveCount = uint16_t(r);
    t->queryCount = uint16_t(q);
    t->postCount = uint16_t(p);
    t->signalCount = uint16_t(s);
    return Block<TriggerSpec>(t);
}

// One filter, retrieve and query, posts postA (1.2) and postB (1.3),
// signals sigA (4.5) and sigB (4.6).
Block<TriggerSpec> SampleTrigger() {
    // The names and types set below are what the lookup tests search for. Every other byte stays
    // zero from calloc.
    Block<TriggerSpec> t = NewTrigger(1, 1, 1, 2, 2);
    std::strcpy(t->name, "mytrigger");
    t->type = T(10, 20);
    std::strcpy(t->getFilterSpec(0)->key, "fk");
    std::strcpy(t->getRetrieveSpec(0u)->name, "ret1");
    std::strcpy(t->getQuerySpec(0u)->name, "qry1");
    std::strcpy(t->getPostSpec(0u)->name, "postA");
    t->getPostSpec(0u)->type = T(1, 2);
    std::strcpy(t->getPostSpec(1u)->name, "postB");
    t->getPostSpec(1u)->type = T(1, 3);
    std::strcpy(t->getSignalSpec(0u)->name, "sigA");
    t->getSignalSpec(0u)->type = T(4, 5);
    std::strcpy(t->getSignalSpec(1u)->name, "sigB");
    t->getSignalSpec(1u)->type = T(4, 6);
    return t;
}

// getPostSpecs returns a heap list the caller must delete. This counts and frees it in one step,
// so a lookup can sit inside an EXPECT.
size_t ListSize(std::list<PostSpec*>* l) {
    size_t n = l->size();
    delete l;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packed trigger record

TEST(PackedTrigger, RecordOffsetsAndBounds) {
    // The asserted offsets give each record's size: head 416, filter 1304, retrieve 2720, query
    // 3144, post 4576, signal 290. Records follow the head as filters, retrieves, queries, posts,
    // signals, so 416 + 1304 + 2720 + 3144 + 2 * 4576 + 2 * 290 = 17316.
    Block<TriggerSpec> t = SampleTrigger();
    char* base = reinterpret_cast<char*>(t.get());
    EXPECT_EQ(t->size, 17316u);
    EXPECT_EQ(t->cid, TRIGGERDATA);
    EXPECT_EQ((char*)t->getFilterSpec(0), base + 416);
    EXPECT_EQ((char*)t->getRetrieveSpec(0u), base + 1720);
    EXPECT_EQ((char*)t->getQuerySpec(0u), base + 4440);
    EXPECT_EQ((char*)t->getPostSpec(0u), base + 7584);
    EXPECT_EQ((char*)t->getPostSpec(1u), base + 12160);
    EXPECT_EQ((char*)t->getSignalSpec(0u), base + 16736);
    EXPECT_EQ((char*)t->getSignalSpec(1u), base + 17026);
    // An index at or past its count gives nullptr, not a pointer into the next kind's records.
    EXPECT_EQ(t->getFilterSpec(1), nullptr);
    EXPECT_EQ(t->getRetrieveSpec(1u), nullptr);
    EXPECT_EQ(t->getQuerySpec(1u), nullptr);
    EXPECT_EQ(t->getPostSpec(2u), nullptr);
    EXPECT_EQ(t->getSignalSpec(2u), nullptr);
    EXPECT_TRUE(TriggerSpec::Validate(reinterpret_cast<char*>(t.get()), t->size));
}

TEST(PackedTrigger, ResetKeepsSubRecords) {
    Block<TriggerSpec> t = SampleTrigger();
    t->id = 5;
    // reset(0) shrinks the record to a bare 416-byte head and clears id and counts. The bytes past
    // the head are left untouched.
    ASSERT_TRUE(t->reset(0));
    EXPECT_EQ(t->size, 416u);
    EXPECT_EQ(t->cid, TRIGGERDATA);
    EXPECT_EQ(t->id, 0u);
    EXPECT_EQ(t->filterCount + t->retrieveCount + t->queryCount + t->postCount + t->signalCount, 0);
    // t.get() + 1 is the first byte past the head, where the filter's key was written; reset
    // leaves it in place.
    EXPECT_STREQ(reinterpret_cast<FilterSpec*>(t.get() + 1)->key, "fk");
}

TEST(PackedTrigger, NameLookups) {
    Block<TriggerSpec> t = SampleTrigger();
    // Name lookups ignore case: "POSTA" finds "postA" and "SIGb" finds "sigB".
    EXPECT_EQ(t->getPostSpec("POSTA"), t->getPostSpec(0u));
    EXPECT_EQ(t->getPostSpec("postB"), t->getPostSpec(1u));
    EXPECT_EQ(t->getSignalSpec("SIGb"), t->getSignalSpec(1u));
    EXPECT_EQ(t->getRetrieveSpec("Ret1"), t->getRetrieveSpec(0u));
    EXPECT_EQ(t->getQuerySpec("QRY1"), t->getQuerySpec(0u));
    EXPECT_EQ(t->getPostSpec("nope"), nullptr);
    EXPECT_EQ(t->getPostSpec("post"), nullptr);  // whole-name comparison
    EXPECT_EQ(t->getPostSpec((const char*)nullptr), nullptr);
    EXPECT_EQ(t->getSignalSpec((const char*)nullptr), nullptr);
    EXPECT_EQ(t->getRetrieveSpec(""), nullptr);
    EXPECT_EQ(t->getQuerySpec(""), nullptr);

    // An empty name is an ordinary name for posts and signals.
    EXPECT_EQ(t->getPostSpec(""), nullptr);
    // Blanking post 1's name makes it the one record that getPostSpec("") finds.
    t->getPostSpec(1u)->name[0] = 0;
    EXPECT_EQ(t->getPostSpec(""), t->getPostSpec(1u));

    // The list form treats a null or empty name as "every post". After the blanking, "" still
    // yields both posts, not only the blank one.
    EXPECT_EQ(ListSize(t->getPostSpecs((const char*)nullptr)), 2u);
    EXPECT_EQ(ListSize(t->getPostSpecs("")), 2u);
    // The returned list belongs to the caller and is deleted after the checks below.
    std::list<PostSpec*>* named = t->getPostSpecs("posta");
    ASSERT_EQ(named->size(), 1u);
    EXPECT_EQ(named->front(), t->getPostSpec(0u));
    delete named;
}

TEST(PackedTrigger, TypeLookups) {
    Block<TriggerSpec> t = SampleTrigger();
    // Exact types find their own post, and type 9.9 matches none.
    EXPECT_EQ(t->getPostSpec(T(1, 2)), t->getPostSpec(0u));
    EXPECT_EQ(t->getPostSpec(T(1, 3)), t->getPostSpec(1u));
    EXPECT_EQ(t->getPostSpec(T(9, 9)), nullptr);
    EXPECT_EQ(t->getSignalSpec(T(4, 6)), t->getSignalSpec(1u));
    // A 0xFFFF level in the search type acts as a wildcard: 1.0xFFFF matches both 1.2 and 1.3,
    // while 1.4 matches neither.
    EXPECT_EQ(ListSize(t->getPostSpecs(T(1, 0xFFFF))), 2u);
    EXPECT_EQ(ListSize(t->getPostSpecs(T(1, 4))), 0u);

    // An invalid type finds nothing, even a post typed NOTYPE.
    t->getPostSpec(0u)->type = NOTYPE;
    EXPECT_EQ(t->getPostSpec(NOTYPE), nullptr);
    EXPECT_EQ(ListSize(t->getPostSpecs(NOTYPE)), 0u);
    // A wildcard level on the record's side matches too.
    t->getPostSpec(1u)->type = T(1, 0xFFFF);
    EXPECT_EQ(t->getPostSpec(T(1, 77)), t->getPostSpec(1u));
}

// Counts that claim more records than the block holds: lookups stay inside
// the block (the allocation is exact, so a read past shows under ASan).
TEST(PackedTrigger, CountsBeyondSizeStayInside) {
    // The block is exactly the 416-byte head plus one 4576-byte post, 4992 bytes, with no other
    // sub-records.
    Block<TriggerSpec> t = NewTrigger(0, 0, 0, 1, 0);
    std::strcpy(t->getPostSpec(0u)->name, "p");
    t->getPostSpec(0u)->type = T(1, 2);
    // postCount and signalCount now claim records that do not fit. Lookups must check each
    // record's end against size rather than trust the counts.
    t->postCount = 3;
    t->signalCount = 40;
    // 0xFFFF retrieves of 2720 bytes each would place the posts far past the 4992-byte block, so
    // the post lookup gives nullptr.
    t->retrieveCount = 0xFFFF;
    EXPECT_EQ(t->getPostSpec(0u), nullptr);  // retrieves now claim the space
    t->retrieveCount = 0;
    EXPECT_NE(t->getPostSpec(0u), nullptr);
    // Post 1 would start at 4992, the block's end, so it is refused though postCount says 3.
    EXPECT_EQ(t->getPostSpec(1u), nullptr);
    EXPECT_EQ(t->getSignalSpec(0u), nullptr);
    EXPECT_EQ(t->getPostSpec("zzz"), nullptr);
    EXPECT_EQ(t->getSignalSpec("zzz"), nullptr);
    EXPECT_EQ(t->getSignalSpec(T(1)), nullptr);
    // The list form and toXML likewise see only the one post that fits.
    EXPECT_EQ(ListSize(t->getPostSpecs((const char*)nullptr)), 1u);
    EXPECT_NE(t->toXML().find("name=\"p\""), std::string::npos);
    // Validate still rejects the record because the counts do not add up to its size.
    EXPECT_FALSE(TriggerSpec::Validate(reinterpret_cast<char*>(t.get()), t->size));
}

TEST(PackedTrigger, UnterminatedNamesAreBounded) {
    Block<TriggerSpec> t = NewTrigger(0, 0, 0, 1, 1);
    // Every text field is filled to its last byte with no terminator, so each lookup and writer
    // below has to stop at the field's length.
    std::memset(t->name, 'n', sizeof(t->name));
    std::memset(t->getPostSpec(0u)->name, 'a', sizeof(PostSpec::name));
    std::memset(t->getPostSpec(0u)->content, 'c', sizeof(PostSpec::content));
    t->getPostSpec(0u)->contentCount = 1;
    std::memset(t->getSignalSpec(0u)->name, 'b', sizeof(SignalSpec::name));  // ends the block
    std::string longA(sizeof(PostSpec::name), 'A');
    // A search string as long as the field, all 'A', matches the 'a'-filled name ignoring case. So
    // the comparison runs over the whole field and no further.
    EXPECT_EQ(t->getPostSpec(longA.c_str()), t->getPostSpec(0u));
    // The signal's name runs to the block's end; a short name must not match, and the compare must
    // stay inside the block.
    EXPECT_EQ(t->getSignalSpec("b"), nullptr);
    std::string xml = t->toXML();
    EXPECT_NE(xml.find(std::string(257, 'n') + "\""), std::string::npos);
    DataMessage msg(CTRL_TEST, 0);
    // Unterminated content holds no usable triple, so nothing is added and the result is 0.
    EXPECT_EQ(t->getPostSpec(0u)->addContentToMsg(&msg), 0u);
}

TEST(PackedTrigger, ValidateTable) {
    Block<TriggerSpec> good = SampleTrigger();
    const char* raw = reinterpret_cast<const char*>(good.get());
    const uint32_t full = good->size;
    struct Case {
        const char* what;
        void (*spoil)(TriggerSpec*);
        uint64_t available;  // 0: the record's own size
        bool expected;
    };
    // Each case spoils a fresh copy of the sample. Validate is expected to need the right cid, a
    // size between the head and the bytes given, and counts whose records fill size exactly.
    const Case cases[] = {
        {"whole record", [](TriggerSpec*) {}, 0, true},
        {"more bytes than the record", [](TriggerSpec*) {}, 20000, true},
        {"truncated", [](TriggerSpec*) {}, 17315, false},
        {"shorter than a head", [](TriggerSpec*) {}, 100, false},
        {"wrong cid", [](TriggerSpec* t) { t->cid = TRIGGERGROUPDATA; }, 0, false},
        {"size below head", [](TriggerSpec* t) { t->size = 100; }, 0, false},
        {"size past the bytes", [](TriggerSpec* t) { t->size += 4; }, 0, false},
        {"count too large", [](TriggerSpec* t) { t->postCount = 3; }, 0, false},
        {"count too small", [](TriggerSpec* t) { t->signalCount = 1; }, 0, false},
        {"huge count", [](TriggerSpec* t) { t->queryCount = 0xFFFF; }, 0, false},
    };
    // "count too small" drops one 290-byte signal, leaving unclaimed bytes inside size. Validate
    // rejects that just as it rejects counts that overflow.
    for (const Case& c : cases) {
        std::vector<char> copy(raw, raw + full);
        // Padding the copy to 20000 zero bytes lets the "more bytes" case hand Validate real
        // memory beyond the record.
        copy.resize(20000, 0);
        c.spoil(reinterpret_cast<TriggerSpec*>(copy.data()));
        // available 0 stands for the record's own 17316 bytes; "truncated" passes 17315, one
        // short.
        uint64_t avail = c.available ? c.available : full;
        EXPECT_EQ(TriggerSpec::Validate(copy.data(), avail), c.expected) << c.what;
    }
    EXPECT_FALSE(TriggerSpec::Validate(nullptr, 1000));
}

TEST(PackedTrigger, TriggerGroupRecords) {
    uint64_t size = TriggerGroupSpec::CalcSize(2);
    // A group is a 312-byte head plus 268 bytes per member: 312 + 2 * 268 = 848.
    EXPECT_EQ(size, 312u + 2 * 268u);
    Block<TriggerGroupSpec> g(static_cast<TriggerGroupSpec*>(std::calloc(1, size)));
    // reset on the calloc'd block stamps the TRIGGERGROUPDATA cid that Validate checks.
    ASSERT_TRUE(g->reset(uint32_t(size)));
    EXPECT_EQ(g->cid, TRIGGERGROUPDATA);
    g->memberCount = 2;
    std::strcpy(g->getMemberSpec(0u)->name, "first");
    std::strcpy(g->getMemberSpec(1u)->name, "second");
    // Member lookup by name also ignores case.
    EXPECT_EQ(g->getMemberSpec("SECOND"), g->getMemberSpec(1u));
    EXPECT_EQ(g->getMemberSpec("third"), nullptr);
    EXPECT_EQ(g->getMemberSpec((const char*)nullptr), nullptr);
    EXPECT_EQ(g->getMemberSpec(2u), nullptr);
    EXPECT_TRUE(TriggerGroupSpec::Validate(reinterpret_cast<char*>(g.get()), size));
    // One byte short of size fails, as for triggers.
    EXPECT_FALSE(TriggerGroupSpec::Validate(reinterpret_cast<char*>(g.get()), size - 1));
    g->memberCount = 9;  // claims more than the block holds
    // With 9 members claimed, member 2 would start at 848, the block's end, so it is still
    // refused.
    EXPECT_EQ(g->getMemberSpec(2u), nullptr);
    EXPECT_FALSE(TriggerGroupSpec::Validate(reinterpret_cast<char*>(g.get()), size));
    // reset(0) brings size back to the bare 312-byte head.
    g->reset(0);
    EXPECT_EQ(g->size, 312u);
}

TEST(PackedTrigger, ComponentSpecOwnsItsRecords) {
    // Constructing a ComponentSpec allocates a setup record of 1052992 bytes stamped
    // COMPONENTSETUPDATA.
    ComponentSpec subRec;
    ASSERT_NE(subRec.setup, nullptr);
    EXPECT_EQ(subRec.setup->size, 1052992u);
    EXPECT_EQ(subRec.setup->cid, COMPONENTSETUPDATA);
    // release() moves the trigger out of its Block so subRec is its only owner; with both owning
    // it, it would be freed twice.
    subRec.triggers.push_back(SampleTrigger().release());
    // The group block is a bare zeroed 312-byte head, owned by subRec from here on.
    subRec.triggerGroups.push_back(static_cast<TriggerGroupSpec*>(std::calloc(1, 312)));
    // released by the destructor (the leak checker would report otherwise)
}

// ---------------------------------------------------------------------------
// Post content

TEST(PostContent, AddToMessageTable) {
    // Content is a run of "||letter||key||value" triples. addContentToMsg returns the triple count
    // when the whole run is usable, and 0 otherwise.
    struct Case {
        const char* content;
        uint32_t count;
        uint32_t expected;
    };
    // With three triples, a contentCount of 2 or 0 gives 0, so the count must match exactly. An
    // empty key voids all three triples. An unknown letter is counted but stores nothing.
    const Case cases[] = {
        {"||S||s_key||s_val||I||i_key||42||F||f_key||1.5", 3, 3},
        {"S||s_key||s_val||I||i_key||42||F||f_key||1.5", 3, 3},  // no leading separator
        {"||S||s_key||s_val||I||i_key||42||F||f_key||1.5", 2, 0},
        {"||S||s_key||s_val||I||i_key||42||F||f_key||1.5", 0, 0},
        {"||S||||s_val||I||i_key||42||F||f_key||1.5", 3, 0},   // empty key
        {"||X||s_key||s_val||I||i_key||42||F||f_key||1.5", 3, 3},  // unknown letter counted
    };
    for (const Case& c : cases) {
        PostSpec* p = static_cast<PostSpec*>(std::calloc(1, sizeof(PostSpec)));
        std::strcpy(p->content, c.content);
        p->contentCount = c.count;
        DataMessage msg(CTRL_TEST, 0);
        EXPECT_EQ(p->addContentToMsg(&msg), c.expected) << c.content << " / " << c.count;
        int64_t iv = 0;
        // i_key is present exactly when the call succeeded, so a 0 result means no entry was
        // stored at all.
        EXPECT_EQ(msg.getInt("i_key", iv), c.expected != 0) << c.content;
        bool hasText = msg.getString("s_key") != nullptr;
        // s_key is expected only when the run was accepted and its first triple has the S letter;
        // the X case counts that triple without storing it.
        bool textExpected = c.expected != 0 && std::strstr(c.content, "S||s_key") != nullptr;
        EXPECT_EQ(hasText, textExpected) << c.content;
        std::free(p);
    }
    // A null message adds nothing and returns 0.
    EXPECT_EQ(PostSpec().addContentToMsg(nullptr), 0u);
}

TEST(PostContent, ValuesAreTrimmedAndTyped) {
    PostSpec* p = static_cast<PostSpec*>(std::calloc(1, sizeof(PostSpec)));
    // Spaces around every piece are dropped before parsing. " -17 " reads as -17, and a value of
    // only spaces becomes an empty string that is still stored.
    std::strcpy(p->content, "|| S || name || some text ||I||n|| -17 ||F||f||2.25||S||blank||   ");
    p->contentCount = 4;
    DataMessage msg(CTRL_TEST, 0);
    EXPECT_EQ(p->addContentToMsg(&msg), 4u);
    EXPECT_STREQ(msg.getString("name"), "some text");
    int64_t n = 0;
    EXPECT_TRUE(msg.getInt("n", n));
    EXPECT_EQ(n, -17);
    double f = 0;
    EXPECT_TRUE(msg.getDouble("f", f));
    EXPECT_DOUBLE_EQ(f, 2.25);
    ASSERT_NE(msg.getString("blank"), nullptr);
    EXPECT_STREQ(msg.getString("blank"), "");
    std::free(p);
}

// A key or value keeps every byte but the spaces around it: multibyte
// characters at its ends, bytes from 0x80 up that are no character, and the
// control characters the XML writer gives as references.
TEST(PostContent, KeysAndValuesKeepTheirBytes) {
    struct Case {
        const char* content;
        const char* key;
        const char* value;
    } cases[] = {
        {"||S||city||caf\xc3\xa9", "city", "caf\xc3\xa9"},
        {"||S||\xc3\xa9t\xc3\xa9||\xe6\x97\xa5\xe6\x9c\xac", "\xc3\xa9t\xc3\xa9",
         "\xe6\x97\xa5\xe6\x9c\xac"},
        {"|| S || \xe6\x97\xa5 ||  \xc3\xa9  ", "\xe6\x97\xa5", "\xc3\xa9"},
        {"||S||latin||caf\xe9", "latin", "caf\xe9"},
        {"||S||cut||\xe6\x97", "cut", "\xe6\x97"},
        {"||S||tab||v\t", "tab", "v\t"},
        {"||S||cr||v\r", "cr", "v\r"},
        {"||S||lines|| \nv\r\n ", "lines", "\nv\r\n"},
        {"||S||\tk||v", "\tk", "v"},
    };
    // Only spaces are trimmed. A tab, CR or LF at either end stays, and a multibyte or cut
    // sequence at an end is kept byte for byte.
    for (const Case& c : cases) {
        Block<PostSpec> p(static_cast<PostSpec*>(std::calloc(1, sizeof(PostSpec))));
        std::strcpy(p->content, c.content);
        p->contentCount = 1;
        DataMessage msg(CTRL_TEST, 0);
        EXPECT_EQ(p->addContentToMsg(&msg), 1u) << c.content;
        ASSERT_NE(msg.getString(c.key), nullptr) << c.content;
        EXPECT_STREQ(msg.getString(c.key), c.value) << c.content;
    }
    // A key that was cut to "t" before: "\xc3\xa9t\xc3\xa9" and "t" are two keys.
    Block<PostSpec> p(static_cast<PostSpec*>(std::calloc(1, sizeof(PostSpec))));
    std::strcpy(p->content, "||S||t||plain||S||\xc3\xa9t\xc3\xa9||accented");
    p->contentCount = 2;
    DataMessage msg(CTRL_TEST, 0);
    EXPECT_EQ(p->addContentToMsg(&msg), 2u);
    EXPECT_STREQ(msg.getString("t"), "plain");
    EXPECT_STREQ(msg.getString("\xc3\xa9t\xc3\xa9"), "accented");
}

// Keys the message key rule refuses are left out, still counted, and named
// in a log line with their post, once per post and key however often the
// post runs.
TEST(PostContent, RefusedKeysAreCountedAndLoggedOnce) {
    Block<PostSpec> p(static_cast<PostSpec*>(std::calloc(1, sizeof(PostSpec))));
    std::strcpy(p->name, "refusing post");
    // Seven triples, two of them sharing the key q]-_, with four distinct refused keys in all.
    std::strcpy(p->content,
                "||S||a_-|01|-_||x||I||a_-|+1|-_||1||F||m]-_-[x]-_||2.5||S||q]-_||w"
                "||S||a_-|2|-_||element||S||q]-_||again||S||ok||v");
    p->contentCount = 7;
    const std::vector<std::string> refused = {"a_-|01|-_", "a_-|+1|-_", "m]-_-[x]-_", "q]-_"};
    // refusedContentKeys lists each refused key once, in content order, without running the post.
    EXPECT_EQ(p->refusedContentKeys(), refused);

    LogCollector log;
    // The same post runs three times. Each run counts all seven triples and stores the accepted
    // ones, while the log checks below allow only one line per key.
    for (int round = 0; round < 3; round++) {
        DataMessage msg(CTRL_TEST, 0);
        EXPECT_EQ(p->addContentToMsg(&msg), 7u) << round;
        EXPECT_STREQ(msg.getString("ok"), "v");
        EXPECT_STREQ(msg.getString("a_-|2|-_"), "element");  // one element's key: stored
        for (const std::string& key : refused)
            EXPECT_FALSE(msg.hasKey(key.c_str())) << key;
    }
    for (const std::string& key : refused)
        EXPECT_EQ(log.count("Post 'refusing post': content key '" + key + "' is refused"), 1)
            << key;
    // Four lines in all, one per distinct refused key, despite the repeated q]-_ and the three
    // runs.
    EXPECT_EQ(log.lines.size(), refused.size());

    // Another post with one of those keys is named too.
    std::strcpy(p->name, "second post");
    // Same key, new post name: the once-only rule is per post and key, so a fresh line appears.
    std::strcpy(p->content, "||S||q]-_||w");
    p->contentCount = 1;
    DataMessage msg(CTRL_TEST, 0);
    EXPECT_EQ(p->addContentToMsg(&msg), 1u);
    EXPECT_EQ(log.count("Post 'second post': content key 'q]-_' is refused"), 1);

    // Content that is not usable adds nothing and names nothing.
    p->contentCount = 2;
    EXPECT_TRUE(p->refusedContentKeys().empty());
}

// ---------------------------------------------------------------------------
// XML forms

namespace {
template <typename R>
Block<R> Zeroed() {
    // calloc zeroes the padding and the unused tail of every text field, which lets the round-trip
    // tests compare whole records with memcmp.
    return Block<R>(static_cast<R*>(std::calloc(1, sizeof(R))));
}
}  // namespace

TEST(SubscriptionXML, FilterAndSignalRoundTrip) {
    auto f = Zeroed<FilterSpec>();
    f->filter = TRIGGERFILTER_EQUALS;
    f->time = 123;
    std::strcpy(f->key, "fkey");
    std::strcpy(f->value, "fval");
    // TRIGGERFILTER_EQUALS is written as its number, 2, and time as a plain integer.
    EXPECT_EQ(f->toXML(), "\t<filter filter=\"2\" time=\"123\" key=\"fkey\" value=\"fval\" />\n");
    auto f2 = Zeroed<FilterSpec>();
    ASSERT_TRUE(f2->fromXML(f->toXML().c_str()));
    // Reading the text back into a zeroed record reproduces every byte, padding included.
    EXPECT_EQ(std::memcmp(f.get(), f2.get(), sizeof(FilterSpec)), 0);

    auto s = Zeroed<SignalSpec>();
    s->type = T(3, 4);
    std::strcpy(s->name, "sig");
    // A type is written as its levels joined by dots, with the zero third level left out: T(3, 4)
    // gives "3.4".
    EXPECT_EQ(s->toXML(), "\t<signal type=\"3.4\" name=\"sig\" />\n");
    auto s2 = Zeroed<SignalSpec>();
    ASSERT_TRUE(s2->fromXML(s->toXML().c_str()));
    EXPECT_EQ(std::memcmp(s.get(), s2.get(), sizeof(SignalSpec)), 0);
}

TEST(SubscriptionXML, RetrieveRoundTripAndUnsetBounds) {
    auto r = Zeroed<RetrieveSpec>();
    r->source = 3;
    r->origin = 4;
    // 5000000000 is above 2^32, so the round trip checks that maxage keeps all 64 bits.
    r->maxage = 5000000000ULL;
    r->maxcount = 7;
    r->type = T(1, 2);
    r->context = C(5, 6);
    r->tag = 8;
    std::strcpy(r->name, "ret");
    std::strcpy(r->key, "Temperature");
    r->keytype = INDEX_FLOAT;
    r->from = 11;
    r->to = 12;
    r->startTime = 1000;
    r->endTime = 2000;
    // Unset bounds use the INT64_NOVALUE and FLOAT64_NOVALUE markers, which must read back as
    // those markers.
    r->startInt = INT64_NOVALUE;
    r->endInt = -5;
    r->startFloat = FLOAT64_NOVALUE;
    r->endFloat = 2.5;
    std::strcpy(r->startString, "a");
    std::strcpy(r->endString, "z");
    std::string xml = r->toXML();
    // Six decimals where they give the number back, every digit otherwise.
    EXPECT_NE(xml.find("endfloat=\"2.500000\""), std::string::npos) << xml;
    // The FLOAT64_NOVALUE marker does not survive six decimals, so it is written with all its
    // digits. 2.5 does survive and keeps the short form.
    EXPECT_NE(xml.find("startfloat=\"0.12345678912345678\""), std::string::npos) << xml;
    auto r2 = Zeroed<RetrieveSpec>();
    ASSERT_TRUE(r2->fromXML(xml.c_str()));
    EXPECT_EQ(r2->startInt, INT64_NOVALUE);
    EXPECT_EQ(r2->endInt, -5);
    EXPECT_EQ(r2->startFloat, FLOAT64_NOVALUE);
    EXPECT_EQ(std::memcmp(r.get(), r2.get(), sizeof(RetrieveSpec)), 0);
}

TEST(SubscriptionXML, QueryRoundTrip) {
    auto q = Zeroed<QuerySpec>();
    q->source = 1;
    q->origin = 2;
    q->maxage = 3;
    q->maxcount = 4;
    q->context = C(7, 8);
    q->binary = true;
    // Every field is set to something other than zero, so a dropped attribute would show in the
    // memcmp.
    q->ipHost = 0x0100007F;
    q->ipPort = 10001;
    std::strcpy(q->sourceName, "Catalog");
    std::strcpy(q->hostName, "otherhost");
    std::strcpy(q->name, "q");
    std::strcpy(q->key, "k");
    std::strcpy(q->value, "v");
    std::strcpy(q->type, "image");
    std::strcpy(q->subdir, "sub");
    std::strcpy(q->ext, "png");
    std::strcpy(q->operation, "list");
    auto q2 = Zeroed<QuerySpec>();
    ASSERT_TRUE(q2->fromXML(q->toXML().c_str()));
    EXPECT_EQ(std::memcmp(q.get(), q2.get(), sizeof(QuerySpec)), 0);
}

TEST(SubscriptionXML, PostRoundTripWithContent) {
    auto p = Zeroed<PostSpec>();
    p->to = 7;
    p->type = T(1, 2, 3);
    p->context = C(1);
    p->contextchange = C(2, 1);
    p->tag = 9;
    p->ttl = 5000000;
    p->policy = MESSAGE_NON_GUARANTEED;
    std::strcpy(p->name, "post1");
    std::strcpy(p->content, "||S||s key||a<b>&\"c\"||I||i_key||42||F||f_key||1.5||Q||q||x");
    p->contentCount = 4;
    std::string xml = p->toXML();
    // Q is no known content letter, so its triple is left out of the text, and the count read back
    // drops from 4 to 3.
    EXPECT_EQ(xml.find("\"q\""), std::string::npos);  // unknown letter left out
    auto p2 = Zeroed<PostSpec>();
    ASSERT_TRUE(p2->fromXML(xml.c_str())) << xml;
    EXPECT_EQ(p2->contentCount, 3u);
    // The markup in the string value comes back unchanged after escaping and unescaping.
    EXPECT_STREQ(p2->content, "||S||s key||a<b>&\"c\"||I||i_key||42||F||f_key||1.5");
    EXPECT_EQ(p2->to, 7u);
    EXPECT_EQ(p2->contextchange, p->contextchange);
    EXPECT_EQ(p2->ttl, 5000000u);

    // Reading again into the same record appends.
    ASSERT_TRUE(p2->fromXML(xml.c_str()));
    EXPECT_EQ(p2->contentCount, 6u);

    // Content that does not split into whole triples gives an empty body.
    p->contentCount = 5;
    // With five triples claimed against four, the element keeps its open and close tags with
    // nothing between them.
    EXPECT_NE(p->toXML().find("name=\"post1\">\n</post>\n"), std::string::npos);
    p->contentCount = 0;
    // With no content the post is a single self-closing element.
    EXPECT_NE(p->toXML().find("name=\"post1\" />\n"), std::string::npos);

}

// Content children read into the record's content; texts written before
// UTF-8 characters were written as their bytes (every byte from 0x80 up as a
// reference with an escaped "&") read back as well.
TEST(SubscriptionXML, ContentElements) {
    // The shared start of a post element; each case supplies its own extra attributes, children
    // and end.
    const std::string head =
        "<post to=\"0\" type=\"1\" context=\"1\" contextchange=\"1\" tag=\"0\" ttl=\"0\" "
        "policy=\"0\" name=\"p\"";
    // In the first case, the post's contentkey and content attributes become the first string
    // entry, and type names ignore case. A content attribute wins over value. Children with an
    // empty key or no value are skipped, and '+' in a key reads as a space, giving "a b".
    struct Case {
        std::string body;  // after the head
        uint32_t count;
        const char* content;
    } cases[] = {
        {" contentkey=\"ck\" content=\"cv\">"
         "<content type=\"DOUBLE\" key=\"d\" value=\"2.5\" />"
         "<content key=\"s\" content=\"from content\" value=\"ignored\" />"
         "<content type=\"integer\" key=\"\" value=\"1\" />"
         "<content type=\"integer\" key=\"novalue\" />"
         "<content type=\"Integer\" key=\"a+b\" value=\"3\" />"
         "</post>",
         4, "||S||ck||cv||F||d||2.5||S||s||from content||I||a b||3"},
        {">"
         "<content type=\"string\" key=\"city\" value=\"caf&amp;#xc3;&amp;#xa9;\" />"
         "<content type=\"string\" key=\"&amp;#xc3;&amp;#xa9;t&amp;#xc3;&amp;#xa9;\" "
         "value=\"\xe6\x97\xa5\xe6\x9c\xac\" />"
         "</post>",
         2, "||S||city||caf\xc3\xa9||S||\xc3\xa9t\xc3\xa9||\xe6\x97\xa5\xe6\x9c\xac"},
    };
    // In the second case, "&amp;#xc3;" unescapes to a numeric reference, which the content reader
    // then turns into that single byte.
    for (const Case& c : cases) {
        auto p = Zeroed<PostSpec>();
        ASSERT_TRUE(p->fromXML((head + c.body).c_str())) << c.body;
        EXPECT_EQ(p->contentCount, c.count) << c.body;
        EXPECT_STREQ(p->content, c.content) << c.body;
    }
}

TEST(SubscriptionXML, ContentStopsAtCapacity) {
    auto p = Zeroed<PostSpec>();
    // Each big value is 4000 bytes, so only one fits. The small third entry is still added after
    // the skipped second one, so reading goes on past an entry that does not fit.
    std::string big(4000, 'v');
    std::string xml = "<post to=\"0\" type=\"1\" context=\"1\" contextchange=\"1\" tag=\"0\" "
                      "ttl=\"0\" policy=\"0\" name=\"p\"><content key=\"a\" value=\"" + big +
                      "\" /><content key=\"b\" value=\"" + big + "\" /><content key=\"c\" "
                      "value=\"small\" /></post>";
    ASSERT_TRUE(p->fromXML(xml.c_str()));
    EXPECT_EQ(p->contentCount, 2u);  // the second big entry does not fit
    EXPECT_LE(std::strlen(p->content), 4195u);
    EXPECT_NE(std::string(p->content).find("||S||c||small"), std::string::npos);
}

// A field keeps 256 bytes of a name and 1024 of a value: a text that fills
// it reads back whole; a longer one is cut before a UTF-8 character that
// would not fit whole, never inside one, and the cut is logged.
TEST(SubscriptionXML, LongTextsAreCutAtACharacter) {
    // Each unit appended to sun is three bytes and each unit in e is two, so sun holds 300 bytes
    // and e 1200.
    std::string sun, e;
    for (int i = 0; i < 100; i++) sun += "\xe6\x97\xa5";
    for (int i = 0; i < 600; i++) e += "\xc3\xa9";
    const struct {
        std::string key, value, keyBack, valueBack;
    } cases[] = {
        {std::string(256, 'k'), std::string(1024, 'v'), std::string(256, 'k'),
         std::string(1024, 'v')},
        {std::string(300, 'k'), std::string(2000, 'v'), std::string(256, 'k'),
         std::string(1024, 'v')},
        {"a" + sun, e, "a" + sun.substr(0, 255), e.substr(0, 1024)},
        {"ab" + sun, "x" + e, "ab" + sun.substr(0, 252), "x" + e.substr(0, 1022)},
        // Bytes that are no UTF-8 are cut where the field ends.
        {std::string(300, '\x97'), "v", std::string(256, '\x97'), "v"},
    };
    // "a" + sun keeps 1 + 255 bytes (85 whole units), exactly 256. "ab" + sun keeps only 2 + 252,
    // since 255 more would split a unit. "x" + e keeps 1 + 1022 of 1024 for the same reason.
    for (const auto& c : cases) {
        auto f = Zeroed<FilterSpec>();
        std::string xml = "<filter filter=\"258\" time=\"1\" key=\"" + c.key + "\" value=\"" +
                          c.value + "\" />";
        ASSERT_TRUE(f->fromXML(xml.c_str())) << c.keyBack;
        EXPECT_EQ(f->filter, 2);  // low 8 bits
        EXPECT_EQ(std::string(f->key), c.keyBack);
        EXPECT_EQ(std::string(f->value), c.valueBack);
    }
    // The cut is logged, a text that fits is not. Each run's texts start
    // with their own letters: the log holds back a line it has just written.
    static int run = 0;
    // The static counter gives each repetition of the test in one process a new tag: run 0 gives
    // "run", run 1 "runb", run 26 "runab".
    std::string tag = "run";
    for (int n = run++; n; n /= 26) tag += static_cast<char>('a' + n % 26);
    for (size_t len : {257u, 256u}) {
        LogCollector log;
        // The key starts with the tag and the length, so the log search matches only this case's
        // line; substr cuts it back to exactly len bytes.
        const std::string key = tag + "-" + std::to_string(len) + std::string(len, 'k');
        const std::string xml = "<filter filter=\"1\" time=\"1\" key=\"" +
                                key.substr(0, len) + "\" value=\"v\" />";
        ASSERT_TRUE(Zeroed<FilterSpec>()->fromXML(xml.c_str()));
        // 257 bytes is one past the 256-byte field, so only that case logs a cut.
        EXPECT_EQ(log.count("'" + tag + "-" + std::to_string(len)), len > 256 ? 1 : 0)
            << ::testing::PrintToString(log.lines);
    }
    // A name that fills its field comes back whole through the record's own
    // text.
    auto s = Zeroed<SignalSpec>();
    // The name fills its field with no terminator. toXML must write all 256 bytes and fromXML must
    // take them all back.
    std::memset(s->name, 'n', 256);
    const std::string xml = s->toXML();
    auto back = Zeroed<SignalSpec>();
    ASSERT_TRUE(back->fromXML(xml.c_str())) << xml;
    EXPECT_EQ(std::string(back->name), std::string(256, 'n'));
}

// Tab, line feed and carriage return stand in attributes as references,
// which every XML reader gives back as they were.
TEST(SubscriptionXML, LineBreaksInAttributesAreReferences) {
    auto f = Zeroed<FilterSpec>();
    f->filter = TRIGGERFILTER_EQUALS;
    std::strcpy(f->key, "a\tb");
    std::strcpy(f->value, "caf\xc3\xa9\r\n<&\">");
    // Tab, CR and LF become decimal references, while <, &, " and > use named entities. The
    // multibyte bytes pass through unchanged.
    EXPECT_EQ(f->toXML(), "\t<filter filter=\"2\" time=\"0\" key=\"a&#9;b\" "
                          "value=\"caf\xc3\xa9&#13;&#10;&lt;&amp;&quot;&gt;\" />\n");
}

TEST(SubscriptionXML, MalformedTextsFail) {
    struct Case {
        const char* what;
        const char* xml;
    };
    // Each filter case lacks something fromXML needs: any text, parseable XML, a closed element, a
    // filter element, or the value or filter attribute.
    const Case filters[] = {
        {"null", nullptr},
        {"empty", ""},
        {"not xml", "garbage < >"},
        {"unclosed", "<filter filter=\"2\" time=\"1\" key=\"k\" value=\"v\""},
        {"other element", "<signal type=\"1\" name=\"s\" />"},
        {"missing value", "<filter filter=\"2\" time=\"1\" key=\"k\" />"},
        {"missing kind", "<filter time=\"1\" key=\"k\" value=\"v\" />"},
    };
    for (const Case& c : filters)
        EXPECT_FALSE(Zeroed<FilterSpec>()->fromXML(c.xml)) << c.what;

    const Case signals[] = {
        {"zero type", "<signal type=\"0.4\" name=\"s\" />"},
        {"missing name", "<signal type=\"1.2\" />"},
    };
    for (const Case& c : signals)
        EXPECT_FALSE(Zeroed<SignalSpec>()->fromXML(c.xml)) << c.what;

    EXPECT_FALSE(Zeroed<QuerySpec>()->fromXML(
        "<query source=\"1\" origin=\"0\" maxage=\"0\" maxcount=\"0\" context=\"0.1\" "
        "binary=\"no\" name=\"\" key=\"\" value=\"\" type=\"\" subdir=\"\" ext=\"\" "
        "operation=\"\" sourcename=\"\" hostname=\"\" iphost=\"0\" ipport=\"0\" />"));
    // Posts and retrieves missing most attributes are refused, and so is an empty XMLNode.
    EXPECT_FALSE(Zeroed<PostSpec>()->fromXML("<post to=\"1\" type=\"1\" />"));
    EXPECT_FALSE(Zeroed<RetrieveSpec>()->fromXML("<retrieve source=\"1\" />"));
    EXPECT_FALSE(Zeroed<FilterSpec>()->fromXML(XMLNode()));

    // The element may also be the first such child of the top element.
    EXPECT_TRUE(Zeroed<SignalSpec>()->fromXML(
        "<trigger><signal type=\"1.2\" name=\"inner\" /></trigger>"));
}

namespace {

// A case label paired with a function that fills a zeroed record.
template <typename R>
using Fill = std::pair<const char*, std::function<void(R&)>>;

// Every record written by toXML reads back through fromXML into a zeroed
// record byte for byte.
template <typename R>
void ExpectRoundTrips(const std::vector<Fill<R>>& cases) {
    // Each case is written, read back into a second zeroed record and compared whole, so any field
    // the text drops or alters fails the memcmp.
    for (const Fill<R>& c : cases) {
        // SCOPED_TRACE adds the case label to every failure inside this iteration.
        SCOPED_TRACE(c.first);
        auto rec = Zeroed<R>();
        c.second(*rec);
        std::string xml = rec->toXML();
        auto back = Zeroed<R>();
        // A failed ASSERT returns from this helper only. The remaining cases of this vector are
        // skipped, but the test goes on to the next record kind.
        ASSERT_TRUE(back->fromXML(xml.c_str())) << xml;
        EXPECT_EQ(std::memcmp(rec.get(), back.get(), sizeof(R)), 0) << xml;
    }
}

template <size_t N>
void Set(char (&field)[N], const std::string& text) {
    // The text must be shorter than the field so a terminator fits. A failed ASSERT returns from
    // Set only, and the filling lambda goes on.
    ASSERT_LT(text.size(), N);
    // Zeroing the whole field first keeps every byte after the text at zero for the memcmp.
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

// Mixes XML markup with an already escaped "&amp;", so writing must escape it again and reading
// must decode it only once.
const std::string kMarkup = "a\"b<c>&d'e&amp;f";

}  // namespace

TEST(SubscriptionXML, EveryRecordKindRoundTrips) {
    ExpectRoundTrips<FilterSpec>({
        {"plain", [](FilterSpec& f) { f.filter = 3; f.time = 9; Set(f.key, "k"); Set(f.value, "v"); }},
        {"markup in texts", [](FilterSpec& f) { Set(f.key, kMarkup); Set(f.value, kMarkup); }},
        {"tab and line end in texts", [](FilterSpec& f) { Set(f.key, "a\tb"); Set(f.value, "x\ny"); }},
        {"longest texts", [](FilterSpec& f) {
            // Set needs the text to be shorter than its field, so 255 and 1023 are the longest
            // texts a 256-byte key and 1024-byte value accept.
            Set(f.key, std::string(255, 'k')); Set(f.value, std::string(1023, 'v')); }},
    });
    ExpectRoundTrips<RetrieveSpec>({
        {"any type, any context, unset bounds", [](RetrieveSpec& r) {
            // Type and context are NOTYPE and NOCONTEXT, and all four bounds hold their unset
            // markers together.
            r.type = NOTYPE; r.context = NOCONTEXT; Set(r.name, "r");
            r.startInt = INT64_NOVALUE; r.endInt = INT64_NOVALUE;
            r.startFloat = FLOAT64_NOVALUE; r.endFloat = FLOAT64_NOVALUE; }},
        {"every field", [](RetrieveSpec& r) {
            // The extremes of each integer width check that the text keeps every digit.
            r.source = 1; r.origin = 2; r.maxage = UINT64_MAX; r.maxcount = UINT32_MAX;
            r.type = T(1, 2, 3); r.context = C(4, 5); r.tag = 6; Set(r.name, kMarkup);
            Set(r.key, "key"); r.keytype = 255; r.from = 7; r.to = 8; r.startTime = 9;
            r.endTime = 10; r.startInt = INT64_MIN; r.endInt = INT64_MAX;
            r.startFloat = -2.75; r.endFloat = 1e-9; Set(r.startString, "a b");
            Set(r.endString, kMarkup); }},
        {"float needing every digit", [](RetrieveSpec& r) {
            // 0.1 and 1/3 do not survive six decimals, so they need the full-digit form to read
            // back equal.
            r.type = T(1); r.startFloat = 0.1; r.endFloat = 1.0 / 3.0; }},
    });
    ExpectRoundTrips<QuerySpec>({
        {"no context", [](QuerySpec& q) { q.context = NOCONTEXT; Set(q.name, "q"); }},
        {"every field", [](QuerySpec& q) {
            q.source = 1; q.origin = 2; q.maxage = 3; q.maxcount = 4; q.context = C(7, 8);
            q.binary = true; q.ipHost = 0xFFFFFFFF; q.ipPort = 65535; Set(q.sourceName, "s");
            Set(q.hostName, "h"); Set(q.name, kMarkup); Set(q.key, "k"); Set(q.value, kMarkup);
            Set(q.type, "t"); Set(q.subdir, "d"); Set(q.ext, "e"); Set(q.operation, "o"); }},
    });
    ExpectRoundTrips<PostSpec>({
        {"no context change", [](PostSpec& p) {
            p.type = T(1, 2); p.context = C(3); p.contextchange = NOCONTEXT; Set(p.name, "p"); }},
        {"nothing set", [](PostSpec&) {}},
        {"every field, markup name", [](PostSpec& p) {
            p.to = 7; p.type = T(1, 2, 3); p.context = C(1); p.contextchange = C(2, 1);
            p.tag = 9; p.ttl = UINT64_MAX; p.policy = 255; Set(p.name, kMarkup); }},
        {"tab in content", [](PostSpec& p) {
            p.type = T(1); Set(p.content, "||S||a||c\td"); p.contentCount = 1; }},
        {"plus, percent and references in content", [](PostSpec& p) {
            p.type = T(1);
            // '+', percent sequences and references in content must come back as written, not
            // decoded.
            Set(p.content, "||S||a+b||1+1=2||S||%41%||50%20off||S||&amp;||&#x41;;&nbsp;");
            p.contentCount = 3; }},
        // (Content pieces lose the spaces around them, and no other byte.)
        {"line ends, quotes and high bytes in content", [](PostSpec& p) {
            p.type = T(1);
            // The literal is split after "\x01" because "\x01b" would be read as a single hex
            // escape.
            Set(p.content, "||S||k\"<>||l1\r\nl2||I||i||-42||F||f||2.5e-3||S||x\xc3\xa9y||a\xff\x01" "b");
            p.contentCount = 4; }},
        {"UTF-8 at the ends of keys and values", [](PostSpec& p) {
            p.type = T(1);
            Set(p.content, "||S||city||caf\xc3\xa9||S||\xc3\xa9t\xc3\xa9||\xe6\x97\xa5\xe6\x9c\xac"
                           "||S||\xf0\x9f\x98\x80||\xe2\x82\xac");
            p.contentCount = 3; }},
        {"bytes that are no UTF-8 character", [](PostSpec& p) {
            p.type = T(1);
            // Byte runs that are not valid UTF-8 must also survive byte for byte.
            Set(p.content, "||S||latin1||caf\xe9||S||cut||\xe6\x97||S||\xff||\x80"
                           "||S||overlong||\xc0\xaf||S||surrogate||\xed\xa0\x80"
                           "||S||nonchar||\xef\xbf\xbf");
            p.contentCount = 6; }},
        {"tab and carriage return at the ends", [](PostSpec& p) {
            p.type = T(1);
            // Tab, CR and LF at the ends of keys and values are not trimmed, so they must survive
            // the trip.
            Set(p.content, "||S||\tk\r||v\t||S||r||\rv\r||S||n||v\n");
            p.contentCount = 3; }},
    });
    ExpectRoundTrips<SignalSpec>({
        {"any type", [](SignalSpec& s) { s.type = NOTYPE; Set(s.name, "s"); }},
        {"markup name", [](SignalSpec& s) { s.type = T(3, 4); Set(s.name, kMarkup); }},
    });
}

TEST(SubscriptionXML, ContentFormsKeepTheirPlainShape) {
    // Letters, digits, blanks and "!" stay as they are; other characters are
    // HTML references; those the reader would resolve before HTML-decoding
    // carry an escaped "&".
    auto p = Zeroed<PostSpec>();
    p->type = T(1);
    std::strcpy(p->name, "n");
    std::strcpy(p->content, "||S||Key 1!||a<b\tc+d||I||n||5");
    p->contentCount = 2;
    // '<' becomes "&#x3c;" and tab "&#x9;", but '+' becomes "&amp;#x2b;". ContentElements shows
    // that a raw '+' reads back as a space. The zeroed context and contextchange are written as
    // empty attributes.
    EXPECT_EQ(p->toXML(),
              "\t<post to=\"0\" type=\"1\" context=\"\" contextchange=\"\" tag=\"0\" ttl=\"0\" "
              "policy=\"0\" name=\"n\">\n"
              "\t\t<content type=\"string\" key=\"Key 1!\" value=\"a&#x3c;b&#x9;c&amp;#x2b;d\" />\n"
              "\t\t<content type=\"integer\" key=\"n\" value=\"5\" />\n"
              "</post>\n");

    // UTF-8 characters are written as their bytes, as any XML reader takes
    // them; a byte from 0x80 up that is no character carries an escaped "&".
    std::strcpy(p->content, "||S||\xc3\xa9t\xc3\xa9||\xe6\x97\xa5\xe6\x9c\xac||S||city||caf\xe9 caf\xc3\xa9");
    p->contentCount = 2;
    std::string xml = p->toXML();
    EXPECT_NE(xml.find("<content type=\"string\" key=\"\xc3\xa9t\xc3\xa9\" "
                       "value=\"\xe6\x97\xa5\xe6\x9c\xac\" />"),
              std::string::npos)
        << xml;
    // The lone high byte becomes "&amp;#xe9;", while the valid sequence after the space is written
    // raw.
    EXPECT_NE(xml.find("<content type=\"string\" key=\"city\" value=\"caf&amp;#xe9; caf\xc3\xa9\" />"),
              std::string::npos)
        << xml;
}

TEST(SubscriptionXML, TriggerText) {
    // A trigger with no sub-records is one self-closing element; its filter, signal and post
    // counts are still written as attributes.
    Block<TriggerSpec> bare = NewTrigger(0, 0, 0, 0, 0);
    std::strcpy(bare->name, "t");
    bare->type = T(2);
    bare->componentID = 6;
    EXPECT_EQ(bare->toXML(),
              "<trigger name=\"t\" type=\"2\" compid=\"6\" interval=\"0\" delay=\"0\" from=\"0\" "
              "to=\"0\" tag=\"0\" filtercount=\"0\" signalcount=\"0\" postcount=\"0\" "
              "context=\"\" triggercontext=\"\" />\n");

    Block<TriggerSpec> t = SampleTrigger();
    std::string xml = t->toXML();
    // Children are written filter, retrieve, signal, query, post. That differs from the order in
    // memory, where queries and posts come before signals.
    size_t filter = xml.find("<filter"), retrieve = xml.find("<retrieve"),
           signal = xml.find("<signal"), query = xml.find("<query"), post = xml.find("<post");
    ASSERT_NE(post, std::string::npos);
    EXPECT_LT(filter, retrieve);
    EXPECT_LT(retrieve, signal);
    EXPECT_LT(signal, query);
    EXPECT_LT(query, post);
    EXPECT_NE(xml.find("filtercount=\"1\" signalcount=\"2\" postcount=\"2\""), std::string::npos);
    // "</trigger>\n" is 11 characters, so this checks that the closing tag ends the text.
    EXPECT_EQ(xml.substr(xml.size() - 11), "</trigger>\n");

    // The trigger text parses, and its children read back.
    XMLResults res;
    // parseString looks for a top element named trigger and fills res with the parse result.
    XMLNode top = XMLNode::parseString(xml.c_str(), "trigger", &res);
    ASSERT_FALSE(top.isEmpty());
    EXPECT_EQ(top.nChildNode("post"), 2);
    auto s = Zeroed<SignalSpec>();
    // getChildNode("signal", 1) is the second signal child, so reading it yields sigB.
    ASSERT_TRUE(s->fromXML(top.getChildNode("signal", 1)));
    EXPECT_STREQ(s->name, "sigB");
}
