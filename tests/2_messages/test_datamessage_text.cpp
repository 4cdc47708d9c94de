// Text forms of DataMessage: header JSON/XML, entry listing, CSV, message
// JSON/XML. Times are printed in UTC so the expected texts are fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <zulta/Base64.h>
#include <zulta/DataMessage.h>
#include <zulta/MyrTime.h>
#include <zulta/ObjectIDs.h>
#include <zulta/Types.h>
#include <zulta/xml_parser.h>

using namespace tevaku;

namespace {

// 2001-09-09 01:46:40.123456 UTC on the kit's epoch.
const uint64_t T = USEC_YEAR_0_TO_1970 + 1000000000ULL * 1000000ULL + 123456ULL;
// TS is the text every form prints for T: the date, then the time with milliseconds and
// microseconds each after a dot. Because the zone is forced to UTC, this string stays fixed on any
// machine.
const char* TS = "09/09/2001 01:46:40.123.456";
// TN is T in decimal, exactly as the JSON and XML forms quote the time field. The sendtime cases
// show T + 1 as the same digits ending in 7.
const char* TN = "63167305600123456";

// Sets TZ to UTC and calls tzset before the first test, so every time rendered by the text forms
// matches TS regardless of the host's zone.
struct UtcEnvironment : ::testing::Environment {
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// The namespace-scope initializer registers the environment before main runs. gtest takes
// ownership of it and calls SetUp once, before any test.
const ::testing::Environment* const utcEnv =
    ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// These are the name tables the text forms accept: level names for type and context levels,
// component names for from and to. Passing a null pointer means no table, and that prints numbers
// where a table would print names.
typedef std::map<uint16_t, std::string> LevelNames;
typedef std::map<uint32_t, std::string> CompNames;

// Exposes the entry writer so that tests can store the value kinds that only
// drafts and foreign buffers carry.
struct TestMessage : DataMessage {
    // The fifth constructor argument is T, which every expected text shows as the message time.
    // The remaining arguments are zero.
    TestMessage() : DataMessage(CTRL_TEST, 0, 0, 0, T, 0, 0) {}
    // Reaches the protected setRawData to write an entry of any cid from raw bytes, returning the
    // writer's success flag. This is how tests plant info, draft, odd-cid and wrongly named
    // entries that the public setters do not produce.
    bool raw(const char* key, const void* value, uint32_t size, uint32_t cid) {
        return setRawData(key, (const char*)value, size, cid);
    }
    // Stores the 8 native-order bytes of value. The info and draft kinds show this number as a
    // size or count: raw64("si", 40, CONSTCHARINFOID) lists as "(string of size 40)".
    bool raw64(const char* key, uint64_t value, uint32_t cid) {
        return raw(key, &value, sizeof(value), cid);
    }
};

// Each table-driven case fills a fresh TestMessage through one of these callables.
typedef std::function<void(TestMessage&)> Builder;

// The entry lines of an XML message text: between the opening element's line
// and the closing element.
std::string xmlBody(const std::string& xml) {
    // The opening element ends its line with ">\n". rfind picks the last closing tag, so the
    // closing tags of nested attached messages stay inside the returned body.
    size_t start = xml.find(">\n");
    size_t end = xml.rfind("</datamessage>\n");
    // Returns "?" when a marker is missing or the two overlap, so a malformed text fails the
    // comparison instead of substr throwing. Example: "<datamessage a=\"1\">\n<data
    // />\n</datamessage>\n" gives "<data />\n".
    if (start == std::string::npos || end == std::string::npos || end < start + 2) return "?";
    return xml.substr(start + 2, end - start - 2);
}

// Views a hand-made buffer through a message and restores the message.
struct BufferView {
    // A default-constructed message whose data pointer is replaced by buf for as long as the view
    // lives.
    DataMessage msg;
    const char* saved;
    char* buf;
    explicit BufferView(const std::vector<char>& bytes) {
        buf = (char*)malloc(bytes.size());
        memcpy(buf, bytes.data(), bytes.size());
        // swapMessageData hands back the pointer the message held before. It is kept so the
        // destructor can put it back.
        saved = msg.swapMessageData(buf);
    }
    ~BufferView() {
        // The saved pointer is restored before the copy is freed, so the message is never left
        // pointing at freed bytes and ends with its own data again.
        msg.swapMessageData(saved);
        free(buf);
    }
};

// Writes v in native byte order at offset at. The caller keeps at + 4 within b.
void put32(std::vector<char>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

// A current-format header of `size` bytes with `count` live entries claimed.
std::vector<char> rawMessage(uint32_t size, uint32_t userCount) {
    // The buffer is zero-filled, so every byte after the copied header, including the whole
    // claimed user area, reads as zero.
    std::vector<char> b(size, 0);
    DataMessageHeader h;
    memset(&h, 0, sizeof(h));
    h.size = size;
    h.cid = DATAMESSAGEID;
    h.cver = CURRENTDATAMESSAGEVERSION;
    h.userCount = userCount;
    // Claims everything after a 200-byte header as user data, so callers pass a size of at least
    // 200. rawMessage(200, 2) claims two entries in zero bytes; the tests then append blocks and
    // rewrite the leading size word to the grown length.
    h.userSize = size - 200;
    memcpy(b.data(), &h, sizeof(h));
    return b;
}

// Appends one entry block with the given value bytes.
void appendBlock(std::vector<char>& b, const char* key, uint32_t cid, const std::string& value) {
    // Block layout: size word, CONSTCHARID, key with terminator, value length plus 8, the value's
    // cid, then the value bytes. That is 4+4+(keyLen+1)+4+4, hence 17. For key "a" and an 8-byte
    // integer: 1+17+8 = 26 bytes, with the value-length word at block offset 10.
    uint32_t keyLen = (uint32_t)strlen(key);
    size_t at = b.size();
    uint32_t blockSize = keyLen + 17 + (uint32_t)value.size();
    b.resize(at + blockSize);
    put32(b, at, blockSize);
    put32(b, at + 4, CONSTCHARID);
    memcpy(&b[at + 8], key, keyLen + 1);
    put32(b, at + 9 + keyLen, (uint32_t)value.size() + 8);
    put32(b, at + 13 + keyLen, cid);
    memcpy(&b[at + 17 + keyLen], value.data(), value.size());
}

// Gives the 8 native-order bytes of v, used as the value of the INTID blocks built by hand.
std::string i64bytes(int64_t v) { return std::string((const char*)&v, 8); }

}  // namespace

// ------------------------------------------------------------ header forms

TEST(DataMessageHeaderText, ExactTexts) {
    // Only cid and size are set here, so every other field prints as 0 or as an empty text.
    DataMessageHeader zero;
    memset(&zero, 0, sizeof(zero));
    zero.cid = DATAMESSAGEID;
    zero.size = 200;

    // full starts as a copy of zero and gives each field a distinct value, so a field written
    // under the wrong name shows up in the comparison.
    DataMessageHeader full = zero;
    full.memid = 5;
    full.time = T;
    full.sendtime = T + 1;
    full.cyclecputime = 11;
    full.cyclewalltime = 12;
    full.chaincputime = 13;
    full.chainwalltime = 14;
    full.chaincount = 15;
    full.origin = 16;
    full.destination = 17;
    // ttl is in microseconds. 5000000 is 5 s, so eol__desc reads T plus 5 s: 01:46:45.123.456.
    full.ttl = 5000000;
    full.priority = 18;
    full.policy = 1;
    full.from = 7;
    full.type = CTRL_TEST;
    full.tag = 3;
    full.status = 3;
    full.reference = 19;
    full.serial = 20;
    // Context levels 2 and 5 print as "2.5". With the contexts table {5: "Five"} the text becomes
    // "2.Five".
    full.contextchange.setLevel(0, 2);
    full.contextchange.setLevel(1, 5);
    full.userCount = 21;
    full.userSize = 22;

    // Only 10001 is named. The type prints as "1.10001" without the table and as "1.Test" with it.
    LevelNames types = {{10001, "Test"}};
    LevelNames contexts = {{5, "Five"}};
    CompNames comps = {{7, "Seven"}};
    CompNames noComps;

    struct Case {
        const char* label;
        const DataMessageHeader* h;
        const LevelNames* types;
        const LevelNames* contexts;
        const CompNames* comps;
        std::string json;
        std::string xml;
    };
    // The header JSON writes cyclecputime and cyclewalltime under "modulecputime" and
    // "modulewalltime". It quotes memid, the times, ttl, tag, reference and serial, and leaves the
    // other counts bare.
    const std::string fullJsonHead =
        std::string("{ \"size\": 200, \"memid\": \"5\", \"time\": \"") + TN +
        "\", \"time__desc\": \"" + TS + "\", \"sendtime\": \"63167305600123457\", "
        "\"sendtime__desc\": \"09/09/2001 01:46:40.123.457\", \"recvtime\": \"0\", "
        "\"recvtime__desc\": \"\", \"modulecputime\": 11, \"modulewalltime\": 12, "
        "\"chaincputime\": 13, \"chainwalltime\": 14, \"chaincount\": 15, \"origin\": 16, "
        "\"destination\": 17, \"ttl\": \"5000000\", \"eol__desc\": \"09/09/2001 01:46:45.123.456\", "
        "\"priority\": 18, \"policy\": 1, ";
    const std::string fullXmlHead =
        std::string("<datamessage size=\"200\" memid=\"5\" time=\"") + TN + "\" timetext=\"" + TS +
        "\" sendtime=\"63167305600123457\" sendtimetext=\"09/09/2001 01:46:40.123.457\" "
        "recvtime=\"0\" recvtimetext=\"\" modulecputime=\"11\" modulewalltime=\"12\" "
        "chaincputime=\"13\" chainwalltime=\"14\" chaincount=\"15\" origin=\"16\" "
        "destination=\"17\" ttl=\"5000000\" eoltext=\"09/09/2001 01:46:45.123.456\" "
        "priority=\"18\" policy=\"1\" ";
    // A zero time gives empty text fields rather than a date at the epoch, and no end of life is
    // printed without a ttl.
    const std::string zeroJsonHead =
        "{ \"size\": 200, \"memid\": \"0\", \"time\": \"0\", \"time__desc\": \"\", "
        "\"sendtime\": \"0\", \"sendtime__desc\": \"\", \"recvtime\": \"0\", \"recvtime__desc\": "
        "\"\", \"modulecputime\": 0, \"modulewalltime\": 0, \"chaincputime\": 0, "
        "\"chainwalltime\": 0, \"chaincount\": 0, \"origin\": 0, \"destination\": 0, \"ttl\": "
        "\"0\", \"eol__desc\": \"\", \"priority\": 0, \"policy\": 0, ";
    const std::string zeroJsonTail =
        "\"type\": \"\", \"tag\": \"0\", \"status\": 0, \"reference\": \"0\", \"serial\": \"0\", "
        "\"contextchange\": \"\", \"userdatacount\": 0, \"userdatasize\": 0 }";
    const std::string zeroXmlHead =
        "<datamessage size=\"200\" memid=\"0\" time=\"0\" timetext=\"\" sendtime=\"0\" "
        "sendtimetext=\"\" recvtime=\"0\" recvtimetext=\"\" modulecputime=\"0\" "
        "modulewalltime=\"0\" chaincputime=\"0\" chainwalltime=\"0\" chaincount=\"0\" "
        "origin=\"0\" destination=\"0\" ttl=\"0\" eoltext=\"\" priority=\"0\" policy=\"0\" ";
    const std::string zeroXmlTail =
        "type=\"\" tag=\"0\" status=\"0\" reference=\"0\" serial=\"0\" contextchange=\"\" "
        "userdatacount=\"0\" userdatasize=\"0\" />\n";

    // Without a component table, from and to print as numbers. With a table, even an empty one, id
    // 0 prints as an empty text.
    const Case cases[] = {
        {"zero, no tables", &zero, nullptr, nullptr, nullptr,
         zeroJsonHead + "\"from\": 0, \"to\": 0, " + zeroJsonTail,
         zeroXmlHead + "from=\"0\" to=\"0\" " + zeroXmlTail},
        {"zero, empty component table", &zero, nullptr, nullptr, &noComps,
         zeroJsonHead + "\"from\": \"\", \"to\": \"\", " + zeroJsonTail,
         zeroXmlHead + "from=\"\" to=\"\" " + zeroXmlTail},
        {"full, no tables", &full, nullptr, nullptr, nullptr,
         fullJsonHead +
             "\"from\": 7, \"to\": 0, \"type\": \"1.10001\", \"tag\": \"3\", \"status\": 3, "
             "\"reference\": \"19\", \"serial\": \"20\", \"contextchange\": \"2.5\", "
             "\"userdatacount\": 21, \"userdatasize\": 22 }",
         fullXmlHead +
             "from=\"7\" to=\"0\" type=\"1.10001\" tag=\"3\" status=\"3\" reference=\"19\" "
             "serial=\"20\" contextchange=\"2.5\" userdatacount=\"21\" userdatasize=\"22\" />\n"},
        {"full, all tables", &full, &types, &contexts, &comps,
         fullJsonHead +
             "\"from\": \"Seven\", \"to\": \"\", \"type\": \"1.Test\", \"tag\": \"3\", "
             "\"status\": 3, \"reference\": \"19\", \"serial\": \"20\", \"contextchange\": "
             "\"2.Five\", \"userdatacount\": 21, \"userdatasize\": 22 }",
         fullXmlHead +
             "from=\"Seven\" to=\"\" type=\"1.Test\" tag=\"3\" status=\"3\" reference=\"19\" "
             "serial=\"20\" contextchange=\"2.Five\" userdatacount=\"21\" userdatasize=\"22\" />\n"},
    };
    // Each case checks both forms on the same header and tables, so JSON and XML must agree field
    // by field.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.h->toJSON(c.types, c.contexts, c.comps), c.json);
        EXPECT_EQ(c.h->toXML(c.types, c.contexts, c.comps), c.xml);
    }
}

// Shows how ids resolve to names: an id missing from the table, or named by an empty text, becomes
// "Component <id>". Names are escaped for each form, and names that are not UTF-8 move to
// from_base64 and to_base64.
TEST(DataMessageHeaderText, SenderAndReceiverNames) {
    DataMessageHeader h;
    memset(&h, 0, sizeof(h));
    h.cid = DATAMESSAGEID;
    h.size = 200;
    h.from = 7;
    h.to = 9;
    CompNames lacking = {{8, "Eight"}};
    CompNames emptyName = {{7, ""}};
    // The first name holds a quote, a less-than sign and an ampersand, which JSON and XML escape
    // differently.
    CompNames quoting = {{7, "a\"<&b"}, {9, "Nine"}};
    CompNames notUTF8 = {{7, "\xff"}, {9, "caf\xe9"}};
    // A type table with no component table still leaves from and to as "Component <id>" once any
    // table is given.
    LevelNames types = {{1, "One"}};

    struct Case {
        const char* label;
        const LevelNames* types;
        const CompNames* comps;
        const char* json;
        const char* xml;
    } cases[] = {
        {"table lacks id", nullptr, &lacking, "\"from\": \"Component 7\", \"to\": \"Component 9\"",
         "from=\"Component 7\" to=\"Component 9\""},
        {"empty name", nullptr, &emptyName, "\"from\": \"Component 7\", \"to\": \"Component 9\"",
         "from=\"Component 7\" to=\"Component 9\""},
        {"names escaped in JSON and XML", nullptr, &quoting,
         "\"from\": \"a\\\"<&b\", \"to\": \"Nine\"", "from=\"a&quot;&lt;&amp;b\" to=\"Nine\""},
        {"names that are not UTF-8 in Base64", nullptr, &notUTF8,
         "\"from_base64\": \"/w==\", \"to_base64\": \"Y2Fm6Q==\"",
         "from_base64=\"/w==\" to_base64=\"Y2Fm6Q==\""},
        {"only type names", &types, nullptr, "\"from\": \"Component 7\", \"to\": \"Component 9\"",
         "from=\"Component 7\" to=\"Component 9\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The assertion only requires the pair to appear somewhere in the output, so the
        // surrounding fields may vary.
        EXPECT_NE(h.toJSON(c.types, nullptr, c.comps).find(c.json), std::string::npos);
        EXPECT_NE(h.toXML(c.types, nullptr, c.comps).find(c.xml), std::string::npos);
    }
    // Lookups never add entries.
    EXPECT_EQ(lacking.size(), 1u);
    EXPECT_EQ(emptyName.size(), 1u);

    // Tag is quoted, status bare; no end of life without a ttl; no line feed
    // after the JSON, exactly one after the XML.
    h.tag = 3;
    h.status = 3;
    h.time = T;
    // Called with no tables, so from and to print as bare numbers.
    std::string json = h.toJSON();
    EXPECT_NE(json.find("\"tag\": \"3\", \"status\": 3,"), std::string::npos);
    EXPECT_NE(json.find("\"eol__desc\": \"\""), std::string::npos);
    EXPECT_EQ(json.substr(json.size() - 2), " }");
    std::string xml = h.toXML();
    EXPECT_EQ(xml.substr(xml.size() - 4), " />\n");
    // The only line feed in the XML is its last character.
    EXPECT_EQ(xml.find('\n'), xml.size() - 1);

    // Without DATAMESSAGEID the header yields empty texts in both forms, whatever tables are
    // passed.
    h.cid = 0;
    EXPECT_EQ(h.toJSON(), "");
    EXPECT_EQ(h.toXML(nullptr, nullptr, &quoting), "");
}

// ----------------------------------------------------------------- listing

TEST(DataMessageText, EntryListing) {
    // Each case builds a message, compares its entry listing, and checks the listing left the raw
    // bytes untouched.
    struct Case {
        const char* label;
        Builder build;
        std::string listing;
    };
    // Listing lines read "'key' : value (kind)". Array and map elements follow their group line,
    // each nesting level adding " -" in front.
    const Case cases[] = {
        {"no entries", [](TestMessage&) {}, ""},
        {"one string", [](TestMessage& m) { m.setString("foo", "bar"); }, "'foo' : 'bar' (string)\n"},
        {"single kinds",
         [](TestMessage& m) {
             m.setTime("t", T);
             // Time 0 prints as an empty text, leaving two spaces after the colon.
             m.setTime("z", 0);
             m.setData("b", "xyz", 3);
             m.setInt("i", -7);
             m.setDouble("d", 1.5);
             m.raw64("si", 40, CONSTCHARINFOID);
             m.raw64("bi", 10000, CHARDATAINFOID);
             m.raw64("mi", 300, DATAMESSAGEINFOID);
             // The draft entry and the entry of unknown cid 0x999 do not appear in the expected
             // listing.
             m.raw64("OS", 5000, DATAMESSAGEDRAFTID);
             m.raw64("odd", 1, 0x999);
         },
         std::string("'t' : ") + TS +
             " (time)\n'z' :  (time)\n'b' : size 3 (binary)\n'i' : -7 (integer)\n"
             "'d' : 1.500000 (float)\n'si' : (string of size 40)\n'bi' : (binary of size 10000)\n"
             "'mi' : (message of size 300)\n"},
        {"array keeps buffer order",
         [](TestMessage& m) {
             // Indexes set in the order 2, 0, 1 are listed in that same order, not sorted by
             // index.
             m.setInt(2, "v", 20);
             m.setInt(0, "v", 0);
             m.setString(1, "v", "ten");
         },
         "'v' : (array)\n -2 : 20 (integer)\n -0 : 0 (integer)\n -1 : 'ten' (string)\n"},
        {"arrays by case-sensitive name, then maps; singles first",
         [](TestMessage& m) {
             // A std::string first argument makes a map element; an integer first argument makes
             // an array element.
             m.setString(std::string("k1"), "m", "v1");
             m.setInt(1, "arr", 2);
             m.setInt(0, "Arr", 1);
             m.setInt("single", 3);
         },
         "'single' : 3 (integer)\n'Arr' : (array)\n -0 : 1 (integer)\n'arr' : (array)\n"
         " -1 : 2 (integer)\n'm' : (map)\n -'k1' : 'v1' (string)\n"},
        {"odd element keys",
         [](TestMessage& m) {
             // Keys the writers refuse, as a buffer made by hand holds them.
             m.raw64("x|-_y_-|3", 1, INTID);  // closing marker first: a single entry
             // Markers in the wrong order are not taken as a group, so this key too is listed
             // whole as a single entry.
             m.raw64("p]-_q_-[r", 2, INTID);
             // The negative index prints as "-5" after the element prefix " -", giving "--5".
             m.setInt(-5, "neg", 3);
             m.setInt("e_-[]-_", 4);     // empty element name
         },
         "'x|-_y_-|3' : 1 (integer)\n'p]-_q_-[r' : 2 (integer)\n'neg' : (array)\n"
         " --5 : 3 (integer)\n'e' : (map)\n -'' : 4 (integer)\n"},
        {"attached messages",
         [](TestMessage& m) {
             // An attached message lists its own entries one level deeper, followed by an empty
             // line. An empty attached message lists only that empty line.
             DataMessage inner(CTRL_TEST, 0);
             inner.setInt("i", 5);
             DataMessage empty(CTRL_TEST, 0);
             m.setAttachedMessage("att", &inner);
             m.setAttachedMessage("e", &empty);
             m.setAttachedMessage(0, "ma", &inner);
         },
         "'att' : (message)\n -'i' : 5 (integer)\n\n'e' : (message)\n\n'ma' : (array)\n"
         " -0 : (message)\n - -'i' : 5 (integer)\n -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestMessage m;
        c.build(m);
        // Byte copy taken before listing, compared afterwards, so a listing that writes into the
        // buffer fails.
        std::vector<char> before(m.getRawData(), m.getRawData() + m.getSize());
        EXPECT_EQ(m.getUserEntriesAsString(), c.listing);
        EXPECT_EQ(std::vector<char>(m.getRawData(), m.getRawData() + m.getSize()), before);
    }
}

// --------------------------------------------------------------------- CSV

TEST(DataMessageText, CsvRows) {
    // Size 224 is the 200-byte header plus the 24 bytes of user data for "foo"; the 1 and 24 are
    // the count and size. The listing's line feed is marked "||".
    const std::string fooRow = std::string("1.10001,") + TS +
                               ",,,0,0,0,0,0,224,0,0,,,0,0,,1,24,'foo' : 'bar' (string)||\n";
    // 63 characters is the longest separator kept; the 70-character one checks the cut.
    std::string sep63(63, '#');
    std::string sep70(70, '#');
    LevelNames types = {{10001, "Test"}};
    CompNames comps = {{12, "Twelve"}};

    struct Case {
        const char* label;
        Builder build;
        const char* sep;
        const char* pre;
        const LevelNames* types;
        const CompNames* comps;
        std::string row;
    };
    // A null or empty separator means a comma. A preamble goes first, followed by one separator.
    const Case cases[] = {
        {"one string", [](TestMessage& m) { m.setString("foo", "bar"); }, nullptr, nullptr,
         nullptr, nullptr, fooRow},
        {"empty separator", [](TestMessage& m) { m.setString("foo", "bar"); }, "", "", nullptr,
         nullptr, fooRow},
        {"preamble", [](TestMessage& m) { m.setString("foo", "bar"); }, ",", "7,trig", nullptr,
         nullptr, "7,trig," + fooRow},
        {"no entries", [](TestMessage&) {}, nullptr, nullptr, nullptr, nullptr,
         std::string("1.10001,") + TS + ",,,0,0,0,0,0,200,0,0,,,0,0,,0,0,\n"},
        {"comma in value",
         [](TestMessage& m) {
             // In user data the separator ',' becomes '*' while ';' is left alone. In the
             // semicolon case below, the roles swap.
             m.setString("s", "a,b;c");
             m.setInt("n", 1);
         },
         nullptr, nullptr, nullptr, nullptr,
         std::string("1.10001,") + TS +
             ",,,0,0,0,0,0,250,0,0,,,0,0,,2,50,'s' : 'a*b;c' (string)||'n' : 1 (integer)||\n"},
        {"semicolon separator", [](TestMessage& m) { m.setString("s", "a,b;c"); }, ";", "x,y",
         nullptr, nullptr,
         std::string("x,y;1.10001;") + TS + ";;;0;0;0;0;0;224;0;0;;;0;0;;1;24;'s' : 'a,b*c' (string)||\n"},
        {"names and header fields",
         [](TestMessage& m) {
             // With the tables, 12 becomes "Twelve" and the unnamed 13 becomes "Component 13".
             // addTimeUsage(1,2,3,4,5) shows up as the columns 1,2,4,6,5, and priority and ttl as
             // 2,8.
             m.setFrom(12);
             m.setTo(13);
             m.setTag(4);
             m.setSerial(99);
             m.setTTL(8);
             m.setPriority(2);
             m.setSendTime(T);
             m.addTimeUsage(1, 2, 3, 4, 5);
         },
         nullptr, nullptr, &types, &comps,
         std::string("1.Test,") + TS + "," + TS + ",,1,2,4,6,5,200,2,8,Twelve,Component 13,4,99,,0,0,\n"},
        {"component numbers", [](TestMessage& m) { m.setFrom(12); }, nullptr, nullptr, nullptr,
         nullptr, std::string("1.10001,") + TS + ",,,0,0,0,0,0,200,0,0,Component 12,,0,0,,0,0,\n"},
        {"63-character separator", [](TestMessage&) {}, sep63.c_str(), nullptr, nullptr, nullptr,
         "1.10001" + sep63 + TS + sep63 + sep63 + sep63 + "0" + sep63 + "0" + sep63 + "0" +
             sep63 + "0" + sep63 + "0" + sep63 + "200" + sep63 + "0" + sep63 + "0" + sep63 +
             sep63 + sep63 + "0" + sep63 + "0" + sep63 + sep63 + "0" + sep63 + "0" + sep63 + "\n"},
        {"longer separator is cut to 63", [](TestMessage&) {}, sep70.c_str(), nullptr, nullptr,
         nullptr,
         "1.10001" + sep63 + TS + sep63 + sep63 + sep63 + "0" + sep63 + "0" + sep63 + "0" +
             sep63 + "0" + sep63 + "0" + sep63 + "200" + sep63 + "0" + sep63 + "0" + sep63 +
             sep63 + sep63 + "0" + sep63 + "0" + sep63 + sep63 + "0" + sep63 + "0" + sep63 + "\n"},
    };
    // Context names are always passed as null here, so contextchange stays empty in every row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestMessage m;
        c.build(m);
        EXPECT_EQ(m.toCSV(c.sep, c.pre, c.types, nullptr, c.comps), c.row);
    }
}

// The columns of a CSV row (without its line feed), split at each separator
// from left to right.
std::vector<std::string> csvColumns(const std::string& row, const std::string& sep) {
    // Expects a non-empty row ending in a line feed; the caller asserts non-emptiness first.
    std::vector<std::string> cols;
    std::string body = row.substr(0, row.size() - 1);
    size_t from = 0;
    // Splits from left to right. With separator "||", a text "|||" ends a column at its first two
    // bars.
    for (size_t at; (at = body.find(sep, from)) != std::string::npos; from = at + sep.size())
        cols.push_back(body.substr(from, at - from));
    cols.push_back(body.substr(from));
    return cols;
}

TEST(DataMessageText, CsvRowKeepsItsColumns) {
    // The component name holds a bar, comma, colon, CR and LF, so each separator case also meets
    // its own character in the from column.
    CompNames comps = {{12, "Tw|e,lv:e\r\n"}};
    struct Case {
        const char* sep;
        const char* value;
        const char* lastColumn;  // null: only the column count is checked
    } cases[] = {
        // Line feeds marked by "||" would form the separator again.
        {"|", "v", "'s' : 'v' (string)**"},
        {"|", "a|b\nc", "'s' : 'a*b**c' (string)**"},
        {"||", "a||b|c", "'s' : 'a*b|c' (string)*|"},
        // A carriage return is marked as a line feed is.
        {",", "a\rb", "'s' : 'a||b' (string)||"},
        {",", "a\r\nb,c", "'s' : 'a||||b*c' (string)||"},
        // The separator's own stand-in is no stand-in for it.
        {"*", "a*b", nullptr},
        {"|*", "a|*b|", nullptr},
        {":", "12:30", nullptr},
        {"\t", "a\tb\n", nullptr},
        {" ", "a b", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("separator '") + c.sep + "' value '" + c.value + "'");
        TestMessage m;
        m.setFrom(12);
        m.setString("s", c.value);
        // Each case runs without and with a preamble. The preamble adds one column: 21 instead of
        // 20.
        for (const char* pre : {"", "7"}) {
            std::string row = m.toCSV(c.sep, pre, nullptr, nullptr, &comps);
            ASSERT_FALSE(row.empty());
            EXPECT_EQ(row.back(), '\n');
            // The only CR or LF left in the row is its closing line feed; the ones in values and
            // names were marked.
            EXPECT_EQ(row.find_first_of("\r\n"), row.size() - 1) << row;
            std::vector<std::string> cols = csvColumns(row, c.sep);
            // A column count that matches for every separator shows no value or name text produced
            // an extra separator.
            EXPECT_EQ(cols.size(), *pre ? 21u : 20u) << row;
            if (c.lastColumn) {
                EXPECT_EQ(cols.back(), c.lastColumn);
            }
        }
    }
}

// A text column that begins with a double quote is quoted, its quotes
// doubled, so that a CSV reader takes it as one column holding that text; a
// quote later in a column, or in the user data, is left as it is.
TEST(DataMessageText, CsvColumnWithLeadingQuote) {
    struct Case {
        const char* name;
        const char* column;  // as the row holds it
    } cases[] = {
        {"\"", "\"\"\"\""},
        {"\"Tw\"o", "\"\"\"Tw\"\"o\""},
        {"\"a,b\nc", "\"\"\"a*b||c\""},
        {"T\"w\"o\"", "T\"w\"o\""},
        {" \"x", " \"x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompNames comps = {{12, c.name}};
        TestMessage m;
        m.setFrom(12);
        // Key and value also start with a quote, but they live in the user-data column, which
        // keeps them unquoted.
        m.setString("\"k", "\"v");
        std::string row = m.toCSV(",", nullptr, nullptr, nullptr, &comps);
        std::vector<std::string> cols = csvColumns(row, ",");
        ASSERT_EQ(cols.size(), 20u) << row;
        // Column 12 is "from" in the header's column order.
        EXPECT_EQ(cols[12], c.column);
        EXPECT_EQ(cols.back(), "'\"k' : '\"v' (string)||");
    }
}

// Lists the twenty column names. Preamble columns go in front, and the separator replaces every
// comma, including those inside the preamble.
TEST(DataMessageText, CsvHeader) {
    const std::string names =
        "type,created,sent,received,modulecputime,modulewalltime,chaincputime,chainwalltime,"
        "chaincount,size,priority,ttl,from,to,tag,serial,contextchange,userdatacount,"
        "userdatasize,userdata\n";
    EXPECT_EQ(DataMessage::GetCSVHeader(), names);
    EXPECT_EQ(DataMessage::GetCSVHeader("", ""), names);
    EXPECT_EQ(DataMessage::GetCSVHeader(",", "serial,triggername"), "serial,triggername," + names);
    std::string semi = "serial,triggername," + names;
    for (char& ch : semi)
        if (ch == ',') ch = ';';
    EXPECT_EQ(DataMessage::GetCSVHeader(";", "serial,triggername"), semi);
}

// ------------------------------------------------------------ entries JSON

TEST(DataMessageText, EntriesJson) {
    // The typed form wraps each value with its type. The plain form holds values only and drops
    // binaries, info kinds and drafts, but still writes their array or map as an empty "{}".
    struct Case {
        const char* label;
        Builder build;
        std::string typed;
        std::string plain;
    };
    const Case cases[] = {
        {"no entries", [](TestMessage&) {}, "{}", "{}"},
        {"one string", [](TestMessage& m) { m.setString("foo", "bar"); },
         "{\n\"foo\": {\"type\": \"text\", \"value\": \"bar\" }\n}\n", "{\n\"foo\": \"bar\"\n}\n"},
        {"two strings",
         [](TestMessage& m) {
             m.setString("a", "x");
             m.setString("b", "y");
         },
         "{\n\"a\": {\"type\": \"text\", \"value\": \"x\" }\n, \"b\": {\"type\": \"text\", "
         "\"value\": \"y\" }\n}\n",
         "{\n\"a\": \"x\"\n, \"b\": \"y\"\n}\n"},
        {"binary between strings",
         [](TestMessage& m) {
             m.setString("s1", "x");
             m.setData("bin", "\x01\x02\x03", 3);
             m.setString("s2", "y");
         },
         "{\n\"s1\": {\"type\": \"text\", \"value\": \"x\" }\n, \"bin\": {\"type\": \"binary\", "
         "\"size\": 3 }\n, \"s2\": {\"type\": \"text\", \"value\": \"y\" }\n}\n",
         "{\n\"s1\": \"x\"\n, \"s2\": \"y\"\n}\n"},
        {"time and integer",
         [](TestMessage& m) {
             m.setTime("t", T);
             // In the plain form a single integer is quoted, "-3", while integers inside arrays
             // stay bare.
             m.setInt("i", -3);
         },
         std::string("{\n\"t\": {\"type\": \"time\", \"value\": ") + TN + ", \"text\": \"" + TS +
             "\" }\n, \"i\": {\"type\": \"integer\", \"value\": -3 }\n}\n",
         std::string("{\n\"t\": \"") + TS + "\"\n, \"i\": \"-3\"\n}\n"},
        {"integer array",
         [](TestMessage& m) { m.setIntArray("v", {{0, 1}, {1, 2}}); },
         "{\n\"v\": {\"type\": \"array\", \"value\":\n{0: {\"type\": \"integer\", \"value\": 1 }\n"
         ", 1: {\"type\": \"integer\", \"value\": 2 }\n} }\n}\n",
         "{\n\"v\": {0: 1\n, 1: 2\n}\n}\n"},
        {"double elements",
         [](TestMessage& m) {
             m.setDouble(0, "da", 1.5);
             m.setDouble(std::string("x"), "dm", 1.5);
         },
         "{\n\"da\": {\"type\": \"array\", \"value\":\n{0: {\"type\": \"double\", \"value\": "
         "1.500000 }\n} }\n, \"dm\": {\"type\": \"map\", \"value\":\n{\"x\": {\"type\": "
         "\"double\", \"value\": 1.500000 }\n} }\n}\n",
         "{\n\"da\": {0: \"1.500000\"\n}\n, \"dm\": {\"x\": \"1.500000\"\n}\n}\n"},
        {"info kinds, draft and unknown entries",
         [](TestMessage& m) {
             // The draft and odd-cid entries appear in neither form. Keys with element markers
             // land in the "ia" array and "im" map.
             m.raw64("OS", 0, DATAMESSAGEDRAFTID);
             m.raw64("si", 40, CONSTCHARINFOID);
             m.raw64("ia_-|0|-_", 10000, CHARDATAINFOID);
             m.raw64("im_-[x]-_", 300, DATAMESSAGEINFOID);
             m.raw64("odd", 1, 0x999);
         },
         "{\n\"si\": {\"type\": \"textinfo\", \"size\": 40 }\n, \"ia\": {\"type\": \"array\", "
         "\"value\":\n{0: {\"type\": \"binary\", \"size\": 10000 }} }\n, \"im\": {\"type\": "
         "\"map\", \"value\":\n{\"x\": {\"type\": \"messageinfo\", \"size\": 300 }} }\n}\n",
         "{\n\"ia\": {}\n, \"im\": {}\n}\n"},
        // Texts are escaped for JSON readers; text without quotes,
        // backslashes or control characters stays as it is.
        {"quote in a value", [](TestMessage& m) { m.setString("k", "a\"b"); },
         "{\n\"k\": {\"type\": \"text\", \"value\": \"a\\\"b\" }\n}\n",
         "{\n\"k\": \"a\\\"b\"\n}\n"},
        {"crafted value adds no member",
         [](TestMessage& m) { m.setString("k", "x\" }, \"evil\": {\"type\": \"text"); },
         "{\n\"k\": {\"type\": \"text\", \"value\": \"x\\\" }, \\\"evil\\\": {\\\"type\\\": "
         "\\\"text\" }\n}\n",
         "{\n\"k\": \"x\\\" }, \\\"evil\\\": {\\\"type\\\": \\\"text\"\n}\n"},
        {"control characters and backslash in keys and values",
         [](TestMessage& m) { m.setString("k\b\\", "t\tn\n\x01/\x7f\xc3\xa9"); },
         "{\n\"k\\b\\\\\": {\"type\": \"text\", \"value\": \"t\\tn\\n\\u0001/\x7f\xc3\xa9\" }\n}\n",
         "{\n\"k\\b\\\\\": \"t\\tn\\n\\u0001/\x7f\xc3\xa9\"\n}\n"},
        {"map and array names and element names",
         [](TestMessage& m) {
             // Map and array names and element names are escaped just as values are.
             m.setString(std::string("e\"1"), "m\"", "v");
             m.setInt(0, "a\\", 5);
         },
         "{\n\"a\\\\\": {\"type\": \"array\", \"value\":\n{0: {\"type\": \"integer\", \"value\": "
         "5 }\n} }\n, \"m\\\"\": {\"type\": \"map\", \"value\":\n{\"e\\\"1\": {\"type\": "
         "\"text\", \"value\": \"v\" }\n} }\n}\n",
         "{\n\"a\\\\\": {0: 5\n}\n, \"m\\\"\": {\"e\\\"1\": \"v\"\n}\n}\n"},
        // Texts and names that are not UTF-8 go in Base64 under their
        // member name plus "_base64": a value as "value_base64", a plain
        // text under its name plus "_base64", a name as its Base64 plus
        // "_base64" (array indexes too are then quoted).
        {"text that is not UTF-8", [](TestMessage& m) { m.setString("k", "caf\xe9"); },
         "{\n\"k\": {\"type\": \"text\", \"value_base64\": \"Y2Fm6Q==\" }\n}\n",
         "{\n\"k_base64\": \"Y2Fm6Q==\"\n}\n"},
        {"names that are not UTF-8",
         [](TestMessage& m) {
             // Each of these byte sequences fails UTF-8 checks, so every name and value built from
             // them appears in Base64 in the expected texts.
             m.setString("\xff", "v");
             m.setString(std::string("\xc0\xaf"), "m", "\xf4\x90\x80\x80");
             m.setString(3, "a\xed\xa0\x80", "\xc3");
         },
         "{\n\"/w==_base64\": {\"type\": \"text\", \"value\": \"v\" }\n, \"Ye2ggA==_base64\": "
         "{\"type\": \"array\", \"value\":\n{3: {\"type\": \"text\", \"value_base64\": \"ww==\" "
         "}\n} }\n, \"m\": {\"type\": \"map\", \"value\":\n{\"wK8=_base64\": {\"type\": \"text\", "
         "\"value_base64\": \"9JCAgA==\" }\n} }\n}\n",
         "{\n\"/w==_base64\": \"v\"\n, \"Ye2ggA==_base64\": {\"3_base64\": \"ww==\"\n}\n, \"m\": "
         "{\"wK8=_base64_base64\": \"9JCAgA==\"\n}\n}\n"},
        // No object has two members of one name, and each name reads back:
        // a name of its own that ends in "_base64" is written in Base64; in
        // the plain form a text in Base64 under a name that is itself a
        // Base64 text has the name in Base64 too; an array or map that
        // shares its name with an entry or group before it is written under
        // its name and the element markers with nothing between them.
        {"a text in Base64 beside a name ending in _base64",
         [](TestMessage& m) {
             m.setString("k", "caf\xe9");
             // "k_base64" is a real name here. It is written in Base64 so it cannot clash with the
             // plain form's name for k's Base64 value.
             m.setString("k_base64", "v");
         },
         "{\n\"k\": {\"type\": \"text\", \"value_base64\": \"Y2Fm6Q==\" }\n, "
         "\"a19iYXNlNjQ=_base64\": {\"type\": \"text\", \"value\": \"v\" }\n}\n",
         "{\n\"k_base64\": \"Y2Fm6Q==\"\n, \"a19iYXNlNjQ=_base64\": \"v\"\n}\n"},
        {"a name in Base64 beside the same text as a name",
         [](TestMessage& m) {
             m.setString("\xff", "v");
             m.setString("/w==_base64", "w");
         },
         "{\n\"/w==_base64\": {\"type\": \"text\", \"value\": \"v\" }\n, "
         "\"L3c9PV9iYXNlNjQ=_base64\": {\"type\": \"text\", \"value\": \"w\" }\n}\n",
         "{\n\"/w==_base64\": \"v\"\n, \"L3c9PV9iYXNlNjQ=_base64\": \"w\"\n}\n"},
        {"a Base64 text as a name beside a name in Base64",
         [](TestMessage& m) {
             m.setString("/w==", "\xc3");
             m.setString("\xff", "v");
             // Same value under "/w==" and "ab". In the plain form the Base64-looking name "/w=="
             // is itself written in Base64, while "ab" just gains "_base64".
             m.setString("ab", "\xc3");
         },
         "{\n\"/w==\": {\"type\": \"text\", \"value_base64\": \"ww==\" }\n, \"/w==_base64\": "
         "{\"type\": \"text\", \"value\": \"v\" }\n, \"ab\": {\"type\": \"text\", "
         "\"value_base64\": \"ww==\" }\n}\n",
         "{\n\"L3c9PQ==_base64_base64\": \"ww==\"\n, \"/w==_base64\": \"v\"\n, \"ab_base64\": "
         "\"ww==\"\n}\n"},
        {"an entry, an array and a map of one name",
         [](TestMessage& m) {
             // x is a single, an array and a map, so the array goes under "x_-||-_" and the map
             // under "x_-[]-_". y has no single, so its array keeps "y" and only its map moves.
             m.setInt(1, "x", 7);
             m.setString(std::string("e"), "x", "v");
             m.setInt("x", 5);
             m.setInt(2, "y", 8);
             m.setString(std::string("f"), "y", "w");
         },
         "{\n\"x\": {\"type\": \"integer\", \"value\": 5 }\n, \"x_-||-_\": {\"type\": "
         "\"array\", \"value\":\n{1: {\"type\": \"integer\", \"value\": 7 }\n} }\n, \"y\": "
         "{\"type\": \"array\", \"value\":\n{2: {\"type\": \"integer\", \"value\": 8 }\n} }\n, "
         "\"x_-[]-_\": {\"type\": \"map\", \"value\":\n{\"e\": {\"type\": \"text\", "
         "\"value\": \"v\" }\n} }\n, \"y_-[]-_\": {\"type\": \"map\", \"value\":\n{\"f\": "
         "{\"type\": \"text\", \"value\": \"w\" }\n} }\n}\n",
         "{\n\"x\": \"5\"\n, \"x_-||-_\": {1: 7\n}\n, \"y\": {2: 8\n}\n, \"x_-[]-_\": "
         "{\"e\": \"v\"\n}\n, \"y_-[]-_\": {\"f\": \"w\"\n}\n}\n"},
        // In a buffer made by hand an array may hold the member that a map
        // of a taken name falls back to: the map takes the next free one.
        {"a group's fallback member taken by a hand-made array",
         [](TestMessage& m) {
             m.setInt("x", 5);
             // The hand-made arrays occupy "x_-[]-_" and "x_-[]-__-[]-_", so the map appends the
             // marker again until a free name is reached.
             m.raw64("x_-[]-__-|0|-_", 1, INTID);
             m.raw64("x_-[]-__-[]-__-|0|-_", 2, INTID);
             m.setInt(std::string("e"), "x", 3);
         },
         "{\n\"x\": {\"type\": \"integer\", \"value\": 5 }\n, \"x_-[]-_\": {\"type\": "
         "\"array\", \"value\":\n{0: {\"type\": \"integer\", \"value\": 1 }\n} }\n, "
         "\"x_-[]-__-[]-_\": {\"type\": \"array\", \"value\":\n{0: {\"type\": \"integer\", "
         "\"value\": 2 }\n} }\n, \"x_-[]-__-[]-__-[]-_\": {\"type\": \"map\", \"value\":\n"
         "{\"e\": {\"type\": \"integer\", \"value\": 3 }\n} }\n}\n",
         "{\n\"x\": \"5\"\n, \"x_-[]-_\": {0: 1\n}\n, \"x_-[]-__-[]-_\": {0: 2\n}\n, "
         "\"x_-[]-__-[]-__-[]-_\": {\"e\": \"3\"\n}\n}\n"},
        // Doubles keep their %f text when it reads back as the same double,
        // and are written in their shortest form otherwise.
        {"doubles",
         [](TestMessage& m) {
             // 0.5 and 1e20 read back from their %f text, so they keep it. 1.25e-7, 5e-324 and pi
             // would lose digits under %f and take their shortest form.
             m.setDouble("h", 0.5);
             m.setDouble("s", 1.25e-7);
             m.setDouble("d", 5e-324);
             m.setDouble("p", M_PI);
             m.setDouble("e", 1e20);
             m.setDouble(0, "a", 0.1 + 0.2);  // 0.300000 reads back as 0.3
         },
         "{\n\"h\": {\"type\": \"double\", \"value\": 0.500000 }\n, \"s\": {\"type\": "
         "\"double\", \"value\": 1.25e-07 }\n, \"d\": {\"type\": \"double\", \"value\": "
         "5e-324 }\n, \"p\": {\"type\": \"double\", \"value\": 3.141592653589793 }\n, \"e\": "
         "{\"type\": \"double\", \"value\": 100000000000000000000.000000 }\n, \"a\": {\"type\": "
         "\"array\", \"value\":\n{0: {\"type\": \"double\", \"value\": 0.30000000000000004 }\n} }\n}\n",
         "{\n\"h\": \"0.500000\"\n, \"s\": \"1.25e-07\"\n, \"d\": \"5e-324\"\n, \"p\": "
         "\"3.141592653589793\"\n, \"e\": \"100000000000000000000.000000\"\n, \"a\": {0: "
         "\"0.30000000000000004\"\n}\n}\n"},
        // JSON has no NaN or infinities.
        {"non-finite doubles",
         [](TestMessage& m) {
             // In both forms, NaN and both infinities print as null, including inside arrays.
             m.setDouble("n", std::nan(""));
             m.setDouble("i", -HUGE_VAL);
             m.setDouble(0, "a", HUGE_VAL);
         },
         "{\n\"n\": {\"type\": \"double\", \"value\": null }\n, \"i\": {\"type\": \"double\", "
         "\"value\": null }\n, \"a\": {\"type\": \"array\", \"value\":\n{0: {\"type\": "
         "\"double\", \"value\": null }\n} }\n}\n",
         "{\n\"n\": null\n, \"i\": null\n, \"a\": {0: null\n}\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestMessage m;
        c.build(m);
        // false yields the typed form, true the plain form.
        EXPECT_EQ(m.getUserEntriesAsJSON(false), c.typed);
        EXPECT_EQ(m.getUserEntriesAsJSON(true), c.plain);
    }
}

// ------------------------------------------------------- message JSON/XML

TEST(DataMessageText, MessageJsonAndXmlExact) {
    TestMessage m;
    m.setString("foo", "bar");
    LevelNames types = {{10001, "Test"}};
    CompNames comps = {{0, "Nobody"}};
    // The message JSON differs from the header JSON: "__text" replaces "__desc", the module and
    // chain time fields are absent, and "userdata" follows the header fields.
    const std::string json =
        std::string("{ \"size\": 224, \"memid\": \"0\", \"time\": \"") + TN +
        "\", \"time__text\": \"" + TS +
        "\", \"sendtime\": \"0\", \"sendtime__text\": \"\", \"recvtime\": \"0\", "
        "\"recvtime__text\": \"\", \"origin\": 0, \"destination\": 0, \"ttl\": \"0\", "
        "\"eol__text\": \"\", \"priority\": 0, \"policy\": 0, \"from\": 0, \"to\": 0, "
        "\"type\": \"1.10001\", \"tag\": \"0\", \"status\": 0, \"reference\": \"0\", "
        "\"serial\": \"0\", \"contextchange\": \"\", \"userdatacount\": 1, \"userdatasize\": 24, "
        "\"userdata\":\n{\n\"foo\": {\"type\": \"text\", \"value\": \"bar\" }\n}\n }\n";
    const std::string xml =
        std::string("<datamessage size=\"224\" memid=\"0\" time=\"") + TN + "\" timetext=\"" + TS +
        "\" sendtime=\"0\" sendtimetext=\"\" recvtime=\"0\" recvtimetext=\"\" origin=\"0\" "
        "destination=\"0\" ttl=\"0\" eoltext=\"\" priority=\"0\" policy=\"0\" from=\"0\" "
        "to=\"0\" type=\"1.10001\" tag=\"0\" status=\"0\" reference=\"0\" serial=\"0\" "
        "contextchange=\"\" userdatacount=\"1\" userdatasize=\"24\">\n"
        "<data name=\"foo\" type=\"text\" value=\"bar\" />\n</datamessage>\n";
    EXPECT_EQ(m.toJSON(), json);
    EXPECT_EQ(m.toXML(), xml);
    // Name tables do nothing once there are entries.
    EXPECT_EQ(m.toJSON(&types, &types, &comps), json);
    EXPECT_EQ(m.toXML(&types, &types, &comps), xml);
}

TEST(DataMessageText, MessageWithoutEntriesIsItsHeader) {
    TestMessage m;
    m.setFrom(7);
    LevelNames types = {{10001, "Test"}};
    CompNames comps = {{7, "Seven"}};
    // The message's raw bytes begin with its header, read here in place.
    const DataMessageHeader* h = (const DataMessageHeader*)m.getRawData();
    EXPECT_EQ(m.toJSON(), h->toJSON());
    EXPECT_EQ(m.toXML(), h->toXML());
    std::string named = m.toJSON(&types, nullptr, &comps);
    EXPECT_EQ(named, h->toJSON(&types, nullptr, &comps));
    EXPECT_NE(named.find("\"from\": \"Seven\""), std::string::npos);
    EXPECT_NE(named.find("\"type\": \"1.Test\""), std::string::npos);
    // Without entries the text has no userdata member at all.
    EXPECT_EQ(named.find("userdata\""), std::string::npos);
    EXPECT_EQ(m.toXML(&types, nullptr, &comps), h->toXML(&types, nullptr, &comps));
}

// Singles come first in the order they were set, then arrays, then maps. Doubles are typed
// "float", and NaN prints as "nan" where the JSON form writes null.
TEST(DataMessageText, XmlEntryLines) {
    TestMessage m;
    m.setString("s", "x");
    m.setInt(0, "a", 1);
    m.setTime("t", T);
    m.setData("b", "xyz", 3);
    // This raw key joins array "a" as element 1, although it was added after other singles.
    m.raw64("a_-|1|-_", 10000, CHARDATAINFOID);
    m.setInt("i", -3);
    m.setDouble("d", 1.5);
    m.setDouble("e", 1.25e-7);
    m.setDouble("f", std::nan(""));
    m.raw64("si", 40, CONSTCHARINFOID);
    m.raw64("m_-[x]-_", 300, DATAMESSAGEINFOID);
    m.raw64("OS", 0, DATAMESSAGEDRAFTID);
    m.raw64("odd", 1, 0x999);
    EXPECT_EQ(xmlBody(m.toXML()),
              std::string("<data name=\"s\" type=\"text\" value=\"x\" />\n"
                          "<data name=\"t\" type=\"time\" value=\"") +
                  TN + "\" text=\"" + TS +
                  "\" />\n"
                  "<data name=\"b\" type=\"binary\" size=\"3\" />\n"
                  "<data name=\"i\" type=\"integer\" value=\"-3\" />\n"
                  "<data name=\"d\" type=\"float\" value=\"1.500000\" />\n"
                  "<data name=\"e\" type=\"float\" value=\"1.25e-07\" />\n"
                  "<data name=\"f\" type=\"float\" value=\"nan\" />\n"
                  "<data name=\"si\" type=\"textinfo\" size=\"40\" />\n"
                  "<array name=\"a\">\n<data name=\"0\" type=\"integer\" value=\"1\" />\n"
                  "<data name=\"1\" type=\"binary\" size=\"10000\" />\n</array>\n"
                  "<map name=\"m\">\n<data name=\"x\" type=\"messageinfo\" size=\"300\" />\n"
                  "</map>\n");
    // Neither the draft entry nor the draft flag appears, because no draft entry carries a size.
    EXPECT_EQ(m.toXML().find("draft"), std::string::npos);
}

// The XML form holds hostile texts as texts: markup characters become
// entities, tab, line feed and carriage return character references, and a
// text that XML cannot hold (other control characters, bytes that are not
// UTF-8) goes in Base64 under the attribute name with "_base64". The kit's
// own XML reader gives every name and value back, and a value cannot add
// elements of its own.
TEST(DataMessageText, XmlFormKeepsHostileTextsInside) {
    struct Case {
        const char* what;
        std::string text;
        const char* attribute;  // as written, for the texts where it is fixed
    };
    const Case cases[] = {
        {"plain", "hello world", "\"hello world\""},
        {"injected element", "x\" /><data name=\"admin\" type=\"integer\" value=\"1",
         "\"x&quot; /&gt;&lt;data name=&quot;admin&quot; type=&quot;integer&quot; "
         "value=&quot;1\""},
        {"markup", "<a href='x'>&amp;</a>",
         "\"&lt;a href=&apos;x&apos;&gt;&amp;amp;&lt;/a&gt;\""},
        {"blanks XML would fold", "a\tb\nc\rd", "\"a&#9;b&#10;c&#13;d\""},
        {"UTF-8 letters", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\""},
        {"control character", "a\x01" "b", nullptr},
        {"escape and delete", "\x1b[0m\x7f", nullptr},
        {"byte that is not UTF-8", "caf\xe9", nullptr},
        {"lead byte before a quote", "\xc3\"", nullptr},
        {"encoded surrogate", "\xed\xa0\x80", nullptr},
        {"overlong slash", "\xc0\xaf", nullptr},
        {"U+FFFF", "\xef\xbf\xbf", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each text is used four ways: as part of a single key and its value, as a map element
        // name and value, as an array name and element value, followed by a plain entry.
        DataMessage m(CTRL_TEST, 1);
        std::string key = "k" + c.text;
        ASSERT_TRUE(m.setString(key.c_str(), c.text.c_str()));
        ASSERT_TRUE(m.setString(c.text, "map", c.text.c_str()));
        ASSERT_TRUE(m.setString(5, c.text.c_str(), c.text.c_str()));
        ASSERT_TRUE(m.setInt("after", 7));
        // All four entries must survive in one XML text that the kit's reader parses without
        // error.
        std::string xml = m.toXML();
        if (c.attribute) {
            EXPECT_NE(xml.find(std::string("value=") + c.attribute), std::string::npos) << xml;
        } else {
            EXPECT_NE(xml.find("value_base64=\"" + base64_encode(c.text) + "\""),
                      std::string::npos)
                << xml;
        }

        XMLResults r;
        XMLNode root = XMLNode::parseString(xml.c_str(), "datamessage", &r);
        ASSERT_EQ(r.error, eXMLErrorNone) << xml;
        // Reads an attribute directly, or else from its "_base64" twin decoded, and gives "(none)"
        // when neither is present.
        auto get = [](XMLNode n, const char* attr) {
            if (const char* v = n.getAttribute(attr)) return std::string(v);
            const char* b = n.getAttribute((std::string(attr) + "_base64").c_str());
            return b ? base64_decode(b) : std::string("(none)");
        };
        // Exactly four children, two of them data, shows that no value opened or closed an element
        // of its own.
        ASSERT_EQ(root.nChildNode(), 4) << xml;
        ASSERT_EQ(root.nChildNode("data"), 2) << xml;
        XMLNode single = root.getChildNode("data", 0);
        EXPECT_EQ(get(single, "name"), key);
        EXPECT_EQ(get(single, "value"), c.text);
        XMLNode after = root.getChildNode("data", 1);
        EXPECT_EQ(get(after, "name"), "after");
        EXPECT_EQ(get(after, "value"), "7");
        XMLNode array = root.getChildNode("array");
        EXPECT_EQ(get(array, "name"), c.text);
        ASSERT_EQ(array.nChildNode(), 1);
        EXPECT_EQ(get(array.getChildNode(0), "name"), "5");
        EXPECT_EQ(get(array.getChildNode(0), "value"), c.text);
        XMLNode map = root.getChildNode("map");
        EXPECT_EQ(get(map, "name"), "map");
        ASSERT_EQ(map.nChildNode(), 1);
        EXPECT_EQ(get(map.getChildNode(0), "name"), c.text);
        EXPECT_EQ(get(map.getChildNode(0), "value"), c.text);
    }
}

// The three draft entries supply the header's size 5000, userdatasize 4800 and userdatacount 12,
// together with the draft="yes" flag. They are themselves left out of userdata, the XML body and
// the listing.
TEST(DataMessageText, DraftInformation) {
    TestMessage m;
    m.raw64("OS", 5000, DATAMESSAGEDRAFTID);
    m.raw64("US", 4800, DATAMESSAGEDRAFTID);
    m.raw64("UC", 12, DATAMESSAGEDRAFTID);
    m.raw64("s", 40, CONSTCHARINFOID);
    m.raw64("b", 10000, CHARDATAINFOID);
    m.raw64("m", 300, DATAMESSAGEINFOID);

    std::string json = m.toJSON();
    EXPECT_EQ(json.rfind("{ \"draft\":\"yes\", \"size\": 5000, \"memid\"", 0), 0u) << json;
    EXPECT_NE(json.find("\"userdatacount\": 12, \"userdatasize\": 4800, \"userdata\":\n{\n"
                        "\"s\": {\"type\": \"textinfo\", \"size\": 40 }\n, \"b\": {\"type\": "
                        "\"binary\", \"size\": 10000 }\n, \"m\": {\"type\": \"messageinfo\", "
                        "\"size\": 300 }\n}\n }\n"),
              std::string::npos)
        << json;
    EXPECT_EQ(json.find("\"OS\""), std::string::npos);

    std::string xml = m.toXML();
    EXPECT_EQ(xml.rfind("<datamessage draft=\"yes\" size=\"5000\" memid=", 0), 0u) << xml;
    EXPECT_NE(xml.find("userdatacount=\"12\" userdatasize=\"4800\">\n"), std::string::npos);
    EXPECT_EQ(xmlBody(xml),
              "<data name=\"s\" type=\"textinfo\" size=\"40\" />\n"
              "<data name=\"b\" type=\"binary\" size=\"10000\" />\n"
              "<data name=\"m\" type=\"messageinfo\" size=\"300\" />\n");
    EXPECT_EQ(m.getUserEntriesAsString(),
              "'s' : (string of size 40)\n'b' : (binary of size 10000)\n"
              "'m' : (message of size 300)\n");

    // A draft made by the bounded copy shows the left-out binary by its size.
    DataMessage source(CTRL_TEST, 0);
    std::string big(10000, 'x');
    source.setData("blob", big.data(), (uint32_t)big.size());
    // Copy bounded to 1000 bytes. The 10000-byte blob is shown by its size, and the reported size
    // is the source's full size.
    DataMessage draft(source, 1000);
    std::string djson = draft.toJSON();
    EXPECT_EQ(djson.rfind("{ \"draft\":\"yes\", \"size\": " + std::to_string(source.getSize()), 0),
              0u)
        << djson;
    EXPECT_NE(djson.find("\"blob\": {\"type\": \"binary\", \"size\": 10000 }"), std::string::npos);
}

TEST(DataMessageText, AttachedMessages) {
    // Both are built with time T, so their own toJSON and toXML texts, embedded below, are fixed.
    DataMessage inner(CTRL_TEST, 0, 0, 0, T, 0, 0);
    inner.setInt("i", 5);
    DataMessage bare(CTRL_TEST, 0, 0, 0, T, 0, 0);

    TestMessage m;
    m.setAttachedMessage("att", &inner);
    m.setAttachedMessage(0, "ma", &inner);
    m.setAttachedMessage(std::string("e"), "mm", &bare);
    std::vector<char> before(m.getRawData(), m.getRawData() + m.getSize());

    EXPECT_EQ(m.getUserEntriesAsJSON(false),
              "{\n\"att\": {\"type\": \"message\", \"value\": " + inner.toJSON() +
                  " }\n, \"ma\": {\"type\": \"array\", \"value\":\n{0: {\"type\": \"message\", "
                  "\"value\": " + inner.toJSON() +
                  " }\n} }\n, \"mm\": {\"type\": \"map\", \"value\":\n{\"e\": {\"type\": "
                  "\"message\", \"value\": " + bare.toJSON() + " }\n} }\n}\n");
    // In the plain form an attached message gives its plain entries, and the empty one gives "{}".
    EXPECT_EQ(m.getUserEntriesAsJSON(true),
              "{\n\"att\": {\n\"i\": \"5\"\n}\n\n, \"ma\": {0: {\n\"i\": \"5\"\n}\n\n}\n"
              ", \"mm\": {\"e\": {}\n}\n}\n");
    // XML embeds each attached message's full text inside a data element. No line feed follows
    // "</data>" when an array or map closing tag comes next.
    EXPECT_EQ(xmlBody(m.toXML()),
              "<data name=\"att\" type=\"datamessage\">\n" + inner.toXML() +
                  "</data><array name=\"ma\">\n<data name=\"0\" type=\"datamessage\">\n" +
                  inner.toXML() + "</data></array>\n<map name=\"mm\">\n<data name=\"e\" "
                  "type=\"datamessage\">\n" + bare.toXML() + "</data></map>\n");
    // The text forms must leave the bytes of attached messages unchanged.
    EXPECT_EQ(std::vector<char>(m.getRawData(), m.getRawData() + m.getSize()), before);
}

TEST(DataMessageText, OlderFormatAttachedEntry) {
    // An older-format message holding the integer entry i = 5.
    std::vector<char> old(168, 0);
    // A 168-byte older header with its id at offset 4. The 26-byte block starts at 168, giving 194
    // bytes in all.
    put32(old, 4, DATAMESSAGEOLDID);
    appendBlock(old, "i", INTID, i64bytes(5));
    put32(old, 0, (uint32_t)old.size());
    put32(old, 160, 26);  // userSize
    put32(old, 164, 1);   // userCount

    TestMessage m;
    m.setString("s", "x");
    // Stored with cid DATAMESSAGEID although the bytes are in the older format.
    m.raw("old", old.data(), (uint32_t)old.size(), DATAMESSAGEID);
    // The listing converts it; JSON and XML leave a single entry of another
    // format out whole.
    EXPECT_EQ(m.getUserEntriesAsString(),
              "'s' : 'x' (string)\n'old' : (message)\n -'i' : 5 (integer)\n\n");
    EXPECT_EQ(m.getUserEntriesAsJSON(false),
              "{\n\"s\": {\"type\": \"text\", \"value\": \"x\" }\n}\n");
    EXPECT_EQ(xmlBody(m.toXML()), "<data name=\"s\" type=\"text\" value=\"x\" />\n");
    // As an array element it is read through the conversion.
    TestMessage a;
    // The same bytes as element 0 of array "arr".
    a.raw("arr_-|0|-_", old.data(), (uint32_t)old.size(), DATAMESSAGEID);
    EXPECT_NE(a.getUserEntriesAsJSON(false).find("\"i\": {\"type\": \"integer\", \"value\": 5 }"),
              std::string::npos);
}

// --------------------------------------------------- foreign and damaged

TEST(DataMessageText, NotAMessage) {
    // Zeroing the word at offset 4 removes the message id, so each form gives its empty result.
    std::vector<char> bytes = rawMessage(200, 0);
    put32(bytes, 4, 0);
    BufferView v(bytes);
    EXPECT_EQ(v.msg.getUserEntriesAsString(), "");
    EXPECT_EQ(v.msg.getUserEntriesAsJSON(false), "{}");
    EXPECT_EQ(v.msg.getUserEntriesAsJSON(true), "{}");
    EXPECT_EQ(v.msg.toJSON(), "");
    EXPECT_EQ(v.msg.toXML(), "");
}

TEST(DataMessageText, DamagedBuffersAreNotReadPast) {
    struct Case {
        const char* label;
        std::function<std::vector<char>()> make;
        std::string listing;
    };
    const Case cases[] = {
        {"block runs past the end",
         [] {
             // Blocks sit at 200 and 226, each 26 bytes. Claiming 1000 bytes for the second runs
             // past the 252-byte end, so only "a" is listed.
             std::vector<char> b = rawMessage(200, 2);
             appendBlock(b, "a", INTID, i64bytes(1));
             appendBlock(b, "b", INTID, i64bytes(2));
             put32(b, 226, 1000);  // second block's size
             put32(b, 0, (uint32_t)b.size());
             return b;
         },
         "'a' : 1 (integer)\n"},
        {"size word too large",
         [] {
             std::vector<char> b = rawMessage(200, 2);
             appendBlock(b, "a", INTID, i64bytes(1));
             // Offset 210 is block "a"'s value-length word: 200 plus 9 plus the 1-byte key. "a" is
             // skipped while "b" is still listed.
             put32(b, 210, 5000);  // size word of "a"
             appendBlock(b, "b", INTID, i64bytes(2));
             put32(b, 0, (uint32_t)b.size());
             return b;
         },
         "'b' : 2 (integer)\n"},
        {"key without terminator",
         [] {
             std::vector<char> b = rawMessage(200, 1);
             appendBlock(b, "abc", INTID, "");
             // Fills the key and everything after it with 'k' from block offset 8, so the key has
             // no terminator and nothing is listed.
             memset(&b[208], 'k', b.size() - 208);
             put32(b, 0, (uint32_t)b.size());
             return b;
         },
         ""},
        {"attached message larger than its entry",
         [] {
             std::vector<char> inner = rawMessage(200, 0);
             // The inner message claims 100000 bytes inside a 200-byte value, so both its single
             // and array uses list as empty messages.
             put32(inner, 0, 100000);
             std::vector<char> b = rawMessage(200, 2);
             appendBlock(b, "m", DATAMESSAGEID, std::string(inner.data(), inner.size()));
             appendBlock(b, "n_-|0|-_", DATAMESSAGEID, std::string(inner.data(), inner.size()));
             put32(b, 0, (uint32_t)b.size());
             return b;
         },
         "'m' : (message)\n\n'n' : (array)\n -0 : (message)\n -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A temporary vector is enough, since BufferView copies it into its own buffer.
        BufferView v(c.make());
        EXPECT_EQ(v.msg.getUserEntriesAsString(), c.listing);
        // Every other form completes on the same bytes.
        EXPECT_FALSE(v.msg.toJSON().empty());
        EXPECT_FALSE(v.msg.toXML().empty());
        EXPECT_FALSE(v.msg.toCSV().empty());
        EXPECT_FALSE(v.msg.getUserEntriesAsJSON(true).empty());
    }
}
