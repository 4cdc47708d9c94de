/*
 * Checks the 32-byte level types MyrType and MyrContext and the ID constants: text form in both
 * directions, index bounds, ordering, wildcard matching, context comparison, the class-ID table
 * and the data-type name lookups. The T and C helpers build a value from NOTYPE or NOCONTEXT by
 * setting levels 0, 1, 2 and so on in order, so any level not listed stays 0. Most cases are row
 * tables. Where a relation is symmetric, each row is checked in both directions. The value 65535
 * acts as a wildcard level in matching and comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <type_traits>

#include <zulta/ObjectIDs.h>
#include <zulta/Types.h>

using namespace tevaku;

namespace {

// Sets level i to the i-th listed value. An empty list leaves every level at zero, so the result
// equals NOTYPE, as PlainLayout checks.
MyrType T(std::initializer_list<uint16_t> lv) {
    MyrType t = NOTYPE;
    int i = 0;
    for (uint16_t v : lv)
        t.setLevel(i++, v);
    return t;
}

// Same as T for contexts. C({}) equals NOCONTEXT, which ContextMatching and ContextCompare use as
// the empty context.
MyrContext C(std::initializer_list<uint16_t> lv) {
    MyrContext c = NOCONTEXT;
    int i = 0;
    for (uint16_t v : lv)
        c.setLevel(i++, v);
    return c;
}

}  // namespace

// Pins the layout: 16 levels of 16 bits each give 32 bytes, and both types are trivially copyable.
// FromStringTable relies on this when it compares a context and a type with a 32-byte memcmp.
TEST(Types, PlainLayout) {
    static_assert(sizeof(MyrType) == 32, "MyrType is 32 bytes");
    static_assert(sizeof(MyrContext) == 32, "MyrContext is 32 bytes");
    static_assert(std::is_trivially_copyable<MyrType>::value, "copied byte for byte");
    static_assert(std::is_trivially_copyable<MyrContext>::value, "copied byte for byte");
    EXPECT_FALSE(NOTYPE.isValid());
    EXPECT_FALSE(NOCONTEXT.isValid());
    EXPECT_EQ(NOTYPE.toString(), "");
    EXPECT_TRUE(NOTYPE == T({}));
}

// toString joins the levels with dots and skips zero levels after the first. A zero first level
// makes the whole text empty and the value invalid, even when later levels are set.
TEST(Types, ToStringSkipsZeroLevels) {
    EXPECT_EQ(T({1, 10001}).toString(), "1.10001");
    EXPECT_EQ(T({1, 0, 3}).toString(), "1.3");
    EXPECT_EQ(T({0, 5, 6}).toString(), "");
    EXPECT_FALSE(T({0, 5, 6}).isValid());
    // Levels are unsigned 16-bit values, so the top value 65535 prints as itself.
    EXPECT_EQ(T({65535, 65535}).toString(), "65535.65535");
    // All sixteen levels set prints sixteen pieces, so no level is dropped at the end of the
    // array.
    MyrType full = NOTYPE;
    for (int i = 0; i < 16; i++)
        full.setLevel(i, static_cast<uint16_t>(i + 1));
    EXPECT_EQ(full.toString(), "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16");
    EXPECT_EQ(C({1, 0, 3}).toString(), "1.3");
}

// The names map is looked up by level value. A value without a name prints as its number, a
// nullptr map gives plain numbers, and the zero-first-level rule still empties the text.
TEST(Types, ToStringWithNames) {
    std::map<uint16_t, std::string> names = {{10001, "Test"}, {1, "Root"}};
    EXPECT_EQ(T({1, 10001}).toString(&names), "Root.Test");
    EXPECT_EQ(T({1, 10002}).toString(&names), "Root.10002");
    EXPECT_EQ(T({2, 1}).toString(&names), "2.Root");  // keyed by value, not position
    EXPECT_EQ(T({0, 10001}).toString(&names), "");
    EXPECT_EQ(T({1, 10001}).toString(nullptr), "1.10001");
    EXPECT_EQ(C({1, 10001}).toString(&names), "Root.Test");
}

// Each row gives a text, the levels fromString must leave and its return. Empty pieces are skipped
// ("1..2." gives 1,2). A piece without digits still takes a level with value 0 ("1.x.3" gives
// 1,0,3). Leading spaces and a plus sign are accepted, and characters after the digits are dropped
// ("12abc" gives 12). Values wrap modulo 65536: -1 gives 65535, and 70000 gives 70000 - 65536 =
// 4464. The return is false only when level 0 ends up zero.
TEST(Types, FromStringTable) {
    struct Case {
        const char* text;
        std::vector<uint16_t> levels;
        bool ok;
    } cases[] = {
        {"1.10001", {1, 10001}, true},
        {"1..2.", {1, 2}, true},
        {".5", {5}, true},
        {"0.5", {0, 5}, false},
        {"", {}, false},
        {"1.x.3", {1, 0, 3}, true},
        {"1.3", {1, 3}, true},
        {"1.65535.-1", {1, 65535, 65535}, true},
        {"1.70000", {1, 4464}, true},
        {" 7. +8", {7, 8}, true},
        {"1.12abc", {1, 12}, true},
        {"...", {}, false},
        // an over-long piece is read from its first 15 characters
        {"1.000000000000002999", {1, 2}, true},
    };
    // Each row starts from four levels of 9, so rows with fewer pieces prove that fromString
    // clears every level before it writes.
    for (const Case& c : cases) {
        MyrType t = T({9, 9, 9, 9});
        EXPECT_EQ(t.fromString(c.text), c.ok) << c.text;
        MyrType want = NOTYPE;
        for (size_t i = 0; i < c.levels.size(); i++)
            want.setLevel(static_cast<int>(i), c.levels[i]);
        EXPECT_TRUE(t == want) << c.text << " -> " << t.toString();

        // A context parses the same text to the same 32 bytes as a type, with the same return.
        MyrContext ctx = C({9, 9});
        EXPECT_EQ(ctx.fromString(c.text), c.ok) << c.text;
        EXPECT_EQ(std::memcmp(ctx.levels, want.levels, 32), 0) << c.text;
    }
}

// A null text returns false and leaves the levels as they were. An empty text, the "" row above,
// clears them instead.
TEST(Types, FromStringNullLeavesLevels) {
    MyrType t = T({4, 5});
    EXPECT_FALSE(t.fromString(nullptr));
    EXPECT_TRUE(t == T({4, 5}));
    MyrContext c = C({4, 5});
    EXPECT_FALSE(c.fromString(nullptr));
    EXPECT_TRUE(c == C({4, 5}));
}

// Seventeen pieces fill all sixteen levels and the seventeenth is ignored. The result is still
// true.
TEST(Types, FromStringSeventeenPieces) {
    std::string text;
    for (int i = 1; i <= 17; i++)
        text += std::to_string(i) + ".";
    MyrType t = NOTYPE;
    EXPECT_TRUE(t.fromString(text.c_str()));
    EXPECT_EQ(t.toString(), "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16");

    // The result is the validity of what was parsed, also when more than
    // sixteen pieces stop the reading early.
    std::string invalid = "0";
    // Builds "0.2.3...17", which fills all sixteen levels with a zero first level.
    for (int i = 2; i <= 17; i++)
        invalid += "." + std::to_string(i);
    // The reading stops after sixteen pieces but still writes them: level 0 is 0 and level 15 is
    // 16. Because level 0 is zero, the return is false.
    EXPECT_FALSE(t.fromString(invalid.c_str()));
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[15], 16);
    MyrContext c = NOCONTEXT;
    EXPECT_FALSE(c.fromString(invalid.c_str()));
    EXPECT_EQ(c[15], 16);
}

// The zero at level 1 is skipped by toString, giving "3.7.65535". Parsing that text packs the
// three values into levels 0 to 2.
TEST(Types, RoundTrip) {
    MyrType a = T({3, 0, 7, 65535});
    MyrType b = NOTYPE;
    ASSERT_TRUE(b.fromString(a.toString().c_str()));
    EXPECT_TRUE(b == T({3, 7, 65535}));  // a gap does not survive the text form
}

// operator[] returns 0 for an index outside 0 to 15. setLevel returns false there and changes
// nothing. Index 15 is the last writable level.
TEST(Types, IndexAndSetLevelBounds) {
    MyrType t = T({1, 2});
    EXPECT_EQ(t[16], 0);
    EXPECT_EQ(t[-1], 0);
    EXPECT_EQ(t[1], 2);
    MyrType before = t;
    EXPECT_FALSE(t.setLevel(16, 5));
    EXPECT_FALSE(t.setLevel(-1, 5));
    EXPECT_TRUE(t == before);
    EXPECT_TRUE(t.setLevel(15, 5));
    EXPECT_EQ(t[15], 5);

    MyrContext c = C({1});
    EXPECT_EQ(c[16], 0);
    EXPECT_FALSE(c.setLevel(16, 5));
    EXPECT_TRUE(c == C({1}));
}

// Ordering compares level by level as unsigned values, with a missing (zero) level below any set
// one. So {1} < {1,1}, and {2} > {1,65535} because level 0 decides first.
TEST(Types, OrderingLevelByLevel) {
    EXPECT_TRUE(T({1, 2}) < T({1, 3}));
    EXPECT_FALSE(T({1, 3}) < T({1, 2}));
    EXPECT_TRUE(T({1}) < T({1, 1}));
    EXPECT_FALSE(T({1, 65535}) > T({2}));
    EXPECT_TRUE(T({2}) > T({1, 65535}));
    EXPECT_FALSE(T({1, 2}) < T({1, 2}));
    EXPECT_FALSE(T({1, 2}) > T({1, 2}));
    // unsigned: 40000 is above 1 (would be negative as int16)
    EXPECT_TRUE(T({1}) < T({40000}));
    EXPECT_TRUE(T({1, 2}) != T({1, 3}));
    EXPECT_TRUE(C({1, 2}) < C({1, 3}));
    EXPECT_TRUE(C({2}) > C({1, 9}));

    // std::set orders by operator< and treats the two equal {1,2} keys as one, leaving three keys
    // from "1" up to "1.3".
    std::set<MyrType> keys = {T({1, 3}), T({1}), T({1, 2}), T({1, 2})};
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys.begin()->toString(), "1");
    EXPECT_EQ(keys.rbegin()->toString(), "1.3");
}

// For types, 65535 at a level matches any value there, but both sides must have the same depth.
// {1,65535} matches {1,5} but not {1,5,7}, and {1,5} does not match {1}.
TEST(Types, TypeMatching) {
    struct Case {
        MyrType a, b;
        bool match;
    } cases[] = {
        {T({1, 65535}), T({1, 5}), true},
        {T({1, 65535}), T({1, 65535}), true},
        {T({1, 65535}), T({1, 5, 7}), false},
        {T({1, 5}), T({1}), false},
        {T({65535}), T({9}), true},
        {T({1, 5}), T({1, 5}), true},
        {T({1, 5}), T({1, 6}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.matches(c.b), c.match) << c.a.toString() << " ~ " << c.b.toString();
        EXPECT_EQ(c.b.matches(c.a), c.match) << c.b.toString() << " ~ " << c.a.toString();
    }
}

// Contexts match when one is a prefix of the other. So {1,5} matches {1}, a wildcard level
// followed by extra levels still matches, and the empty context matches any context. A differing
// value at a shared level fails.
TEST(Types, ContextMatching) {
    struct Case {
        MyrContext a, b;
        bool match;
    } cases[] = {
        {C({1, 5}), C({1}), true},
        {C({1, 65535}), C({1, 5, 7}), true},
        {C({1, 5}), C({1, 6}), false},
        {C({1}), C({2}), false},
        {C({}), C({2, 3}), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.matches(c.b), c.match) << c.a.toString() << " ~ " << c.b.toString();
        EXPECT_EQ(c.b.matches(c.a), c.match) << c.b.toString() << " ~ " << c.a.toString();
    }
}

// The result is read from a's side. OTHER_ROOT means the first levels differ, or a is empty. EQUAL
// means same depth and values, with 65535 equal to anything. SUPERSEDES means a is deeper or
// differs at a later level; {65535,4} against {3} is deeper after a wildcard root. INCLUDED means
// a is a proper prefix of b.
TEST(Types, ContextCompare) {
    struct Case {
        MyrContext a, b;
        uint8_t result;
    } cases[] = {
        {C({1, 2}), C({1}), CONTEXT_SUPERSEDES},
        {C({1}), C({1, 2}), CONTEXT_INCLUDED},
        {C({1, 2}), C({1, 3}), CONTEXT_SUPERSEDES},
        {C({2}), C({1}), CONTEXT_OTHER_ROOT},
        {C({1, 2}), C({1, 2}), CONTEXT_EQUAL},
        {C({1, 65535}), C({1, 7}), CONTEXT_EQUAL},
        {C({65535, 4}), C({3}), CONTEXT_SUPERSEDES},
        {C({}), C({1}), CONTEXT_OTHER_ROOT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a.compare(c.b), c.result) << c.a.toString() << " vs " << c.b.toString();
    // Pins the numeric codes 0 to 3, since callers may store or compare them as plain numbers.
    EXPECT_EQ(CONTEXT_OTHER_ROOT, 0);
    EXPECT_EQ(CONTEXT_EQUAL, 1);
    EXPECT_EQ(CONTEXT_SUPERSEDES, 2);
    EXPECT_EQ(CONTEXT_INCLUDED, 3);
}

// Each class ID is its small number n times 65537, which puts n in both 16-bit halves. For
// example, 41 * 65537 = 2687017 for DATAMESSAGEID, and 22 gives 0x00160016 for LOGENTRYID.
TEST(ObjectIDs, CidTable) {
    struct Case {
        uint32_t cid;
        uint32_t n;
    } cases[] = {
        {UNUSEDID, 1},           {CONSTCHARID, 2},         {TIMEID, 3},
        {CHARDATAID, 4},         {INTID, 5},               {DOUBLEID, 6},
        {CONSTCHARINFOID, 7},    {CHARDATAINFOID, 8},      {MYRANTEXINDEXID, 10},
        {MYRANTEXMASTERID, 11},  {TEMPORALMEMORYID, 12},   {PROCESSMEMORYID, 13},
        {COMPONENTMEMORYID, 14}, {DATAMAPSMEMORYID, 15},   {DATAMESSAGEOLDID, 20},
        {CONTROLMESSAGEID, 21},  {LOGENTRYID, 22},         {TIMESYNCDATA, 23},
        {TRIGGERDATA, 24},       {RETRIEVEDATA, 25},       {POSTDATA, 26},
        {COMPONENTSETUPDATA, 27}, {IDRESERVATION, 28},     {TYPELEVELID, 29},
        {CONTEXTLEVELID, 30},    {CRANKID, 31},            {COMPONENTID, 32},
        {TAGID, 33},             {NODEINFOPACKID, 34},     {NODEMAPID, 35},
        {DATAMESSAGEINFOID, 36}, {DATAMESSAGEDRAFTID, 37}, {MEMORYREQUESTSERVERID, 38},
        {DYNAMICMEMORYID, 39},   {OBSERVATIONID, 40},      {DATAMESSAGEID, 41},
        {TRIGGERGROUPDATA, 42},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.cid, c.n * 65537u) << c.n;
    EXPECT_EQ(DATAMESSAGEID, 2687017u);
    EXPECT_EQ(LOGENTRYID, 0x160016u);
}

// Pins the no-value sentinels, the length limits and the shared-memory namespace text as fixed
// numbers.
TEST(ObjectIDs, SentinelsLimitsAndControlTypes) {
    EXPECT_EQ(INT32_NOVALUE, 305419896);
    EXPECT_EQ(static_cast<uint64_t>(INT64_NOVALUE), 0x123456789ABCDEF0ULL);
    // FLOAT64_NOVALUE equals a copy of itself, so it is not NaN, which would compare unequal.
    double d = FLOAT64_NOVALUE;
    EXPECT_TRUE(d == FLOAT64_NOVALUE);
    EXPECT_FALSE(0.1234567891234568 == FLOAT64_NOVALUE);
    EXPECT_EQ(MAXKEYNAMELEN, 256u);
    EXPECT_EQ(MAXVALUENAMELEN, 1024u);
    EXPECT_EQ(MAXCONTENTLEN, 4196u);
    EXPECT_EQ(MAXFILENAMELEN, 256u);
    EXPECT_EQ(MAXSCRIPTLEN, 10240u);
    EXPECT_STREQ(WINSHMEMSPACE, "Local");
    // The control message types sit under root 1 with consecutive second levels 10001 to 10004.
    EXPECT_EQ(CTRL_TEST.toString(), "1.10001");
    EXPECT_EQ(CTRL_LOGPRINT.toString(), "1.10002");
    EXPECT_EQ(CTRL_PING.toString(), "1.10003");
    EXPECT_EQ(CTRL_PING_REPLY.toString(), "1.10004");
}

// GetDataTypeName maps each data-kind ID to a display name. Zero, UNUSEDID and DATAMESSAGEDRAFTID
// all get "Unknown type".
TEST(ObjectIDs, DataTypeNames) {
    struct Case {
        uint32_t id;
        const char* name;
    } names[] = {
        {CONSTCHARID, "String"},
        {TIMEID, "Time"},
        {CHARDATAID, "Binary"},
        {INTID, "Integer"},
        {DOUBLEID, "Float"},
        {CONSTCHARINFOID, "String info"},
        {CHARDATAINFOID, "Binary info"},
        {DATAMESSAGEINFOID, "Message info"},
        {DATAMESSAGEID, "Message"},
        {0, "Unknown type"},
        {UNUSEDID, "Unknown type"},
        {DATAMESSAGEDRAFTID, "Unknown type"},
    };
    for (const Case& c : names) {
        EXPECT_EQ(GetDataTypeName(c.id), c.name);
        // the name leads back to the kind, except that "Time" names strings
        if (c.id != 0 && c.id != UNUSEDID && c.id != DATAMESSAGEDRAFTID) {
            // The name lookup is the inverse of the ID lookup for every named kind except TIMEID,
            // whose name "Time" resolves to CONSTCHARID.
            EXPECT_EQ(GetDataTypeID(c.name), c.id == TIMEID ? CONSTCHARID : c.id) << c.name;
        }
    }

    // Lookups ignore case and accept aliases such as "text", "int" and "float", but need the whole
    // word. A prefix ("strin"), a trailing space, an unknown word, an empty text and nullptr all
    // give 0.
    struct IdCase {
        const char* name;
        uint32_t id;
    } ids[] = {
        {"string", CONSTCHARID}, {"TEXT", CONSTCHARID}, {"Time", CONSTCHARID},
        {"INT", INTID},          {"integer", INTID},    {"Double", DOUBLEID},
        {"float", DOUBLEID},     {"binary", CHARDATAID}, {"message", DATAMESSAGEID},
        {"string INFO", CONSTCHARINFOID},
        {"bool", 0},             {"", 0},               {"strin", 0},
        {"string ", 0},
    };
    for (const IdCase& c : ids)
        EXPECT_EQ(GetDataTypeID(c.name), c.id) << c.name;
    EXPECT_EQ(GetDataTypeID(nullptr), 0u);
}
