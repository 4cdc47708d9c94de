// XML reader and writer: parser edge cases, lookups, editing, round trips,
// encodings, file reading and the Base64 tool.
#include <zulta/xml_parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>

using namespace tevaku;

namespace {

// Shared sample document: a library root with two book children, used by the lookup, round-trip
// and timing tests. It has no white space between tags, so the compact write of its parse can be
// compared byte for byte with it.
const char* kDoc =
    "<library name=\"central\" open=\"true\"><book id=\"b1\" lang=\"en\"><title>Hello "
    "World</title><author>Ixo</author></book><book id=\"b2\" lang=\"fr\"><title>Bonjour</"
    "title></book></library>";

// Maps a null C string to the marker "(null)", so names can be compared as std::string without a
// separate null check. The parse table relies on this: its "" rootName is compared against
// "(null)".
std::string Str(const char* s) { return s ? s : "(null)"; }

// Serializes through createXMLString, copies exactly size bytes, then releases the buffer with
// freeXMLString. fmt is passed straight through: 0 gives the compact form and 1 the indented one
// in the tests below. A null buffer becomes an empty string.
std::string Write(const XMLNode& n, int fmt) {
    // Starts at -1 so that a call which never sets it is easy to see; it is read only when t is
    // non-null.
    int size = -1;
    char* t = n.createXMLString(fmt, &size);
    std::string r = t ? std::string(t, (size_t)size) : std::string();
    freeXMLString(t);
    return r;
}

// Restores the module-wide options whatever a test changed.
struct OptionsGuard {
    // The three arguments are the encoding, the wide-text guess flag and the white-space dropping
    // flag, as OptionsAndGuess reads back. This call turns both flags back on with UTF-8, so tests
    // that change the options do not leak them into later tests.
    ~OptionsGuard() { XMLNode::setGlobalOptions(XMLNode::encoding_UTF8, 1, 1); }
};

// Scratch file under /tmp that is filled once and unlinked on destruction. read reopens the file
// on every call, so one TempFile can be rewritten by writeToFile several times and checked after
// each write.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& contents) {
        // mkstemp rewrites the XXXXXX in place, so the template must be a writable array; path is
        // copied after the call to keep the generated name.
        char tmpl[] = "/tmp/zulta_xml_XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        // If mkstemp fails, fd is negative and nothing is written; path then holds the template,
        // and read returns an empty string.
        if (fd >= 0) {
            // Empty contents skip the write and leave a zero-length file. That file serves as the
            // eXMLErrorEmpty input and as a target for writeToFile.
            if (!contents.empty()) {
                // A short write is reported as a test failure, not retried.
                EXPECT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());
            }
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
    // Binary mode returns BOM and NUL bytes unchanged. A file that cannot be opened yields an
    // empty string.
    std::string read() const {
        std::string r;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return r;
        // Reads in 4096-byte chunks until fread returns 0, appending only the n bytes actually
        // read each time.
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) r.append(b, n);
        fclose(f);
        return r;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Parser: results of parseString for a table of documents.

struct ParseCase {
    // Label shown through SCOPED_TRACE when a row fails.
    const char* name;
    // Input text, which may be null.
    const char* xml;
    // Tag passed to parseString; null asks for the whole document.
    const char* tag;
    // Expected value of r.error after the parse.
    XMLError error;
    int line, column;     // checked when error != none (-1: don't care)
    bool empty;           // the result is the empty node
    const char* rootName; // expected name of the result ("" = unnamed)
};

// Each row parses one input and checks four things: the error code, the position (when line is not
// -1), whether the node is empty, and its name. The tag changes the outcome: empty text with no
// tag gives NoXMLTagFound at 1,1 and a non-empty unnamed node, while the same text with tag "a"
// gives FirstTagNotFound and an empty node. In "inner end tag missing", the input is 10 characters
// long, so column 11 is just past its end.
TEST(XmlParse, TopLevelRulesAndErrors) {
    const ParseCase cases[] = {
        {"null text", nullptr, nullptr, eXMLErrorNoElements, 0, 0, true, nullptr},
        {"empty text with tag", "", "a", eXMLErrorFirstTagNotFound, 0, 0, true, nullptr},
        {"empty text", "", nullptr, eXMLErrorNoXMLTagFound, 1, 1, false, ""},
        {"text only", "just words", nullptr, eXMLErrorNoXMLTagFound, -1, -1, false, ""},
        {"single element", "<a/>", nullptr, eXMLErrorNone, 0, 0, false, "a"},
        {"inner end tag missing", "<a><b></a>", "a", eXMLErrorMissingEndTag, 1, 11, false, "a"},
        {"wrong end tag", "<a></b>", nullptr, eXMLErrorUnmatchedEndTag, -1, -1, true, nullptr},
        {"end tag case", "<a><b></B></a>", nullptr, eXMLErrorNone, 0, 0, false, "a"},
        {"end tag prefix", "<book></bookx>", nullptr, eXMLErrorUnmatchedEndTag, -1, -1, true,
         nullptr},
        {"never closed", "<a>\n<b/>", nullptr, eXMLErrorMissingEndTag, 2, 5, false, "a"},
        {"stray end tag", "<a/></x><b/>", nullptr, eXMLErrorMissingEndTag, -1, -1, false, "a"},
        {"missing tag name", "<a>< ></a>", nullptr, eXMLErrorMissingTagName, -1, -1, true,
         nullptr},
        {"missing end tag name", "<a></ ></a>", nullptr, eXMLErrorMissingEndTagName, -1, -1, true,
         nullptr},
        {"unexpected token in tag", "<a x=></a>", nullptr, eXMLErrorUnexpectedToken, 1, 7, true,
         nullptr},
        {"truncated start tag", "<a x=\"1\"", nullptr, eXMLErrorUnexpectedToken, -1, -1, true,
         nullptr},
        {"unterminated comment", "<a><!-- c</a>", nullptr, eXMLErrorUnmatchedEndClearTag, -1, -1,
         true, nullptr},
        {"unknown entity", "<a>&nbsp;</a>", nullptr, eXMLErrorUnknownCharacterEntity, -1, -1, true,
         nullptr},
        {"reference without ;", "<a>&#65</a>", nullptr, eXMLErrorUnknownCharacterEntity, -1, -1,
         true, nullptr},
        {"bad digit", "<a>&#x4G;</a>", nullptr, eXMLErrorUnknownCharacterEntity, -1, -1, true,
         nullptr},
        {"comment beside element", "<!-- c --><a/>", nullptr, eXMLErrorNone, 0, 0, false, ""},
        {"comment beside element, tag", "<!-- c --><a/>", "a", eXMLErrorNone, 0, 0, false, "a"},
        {"declaration then element", "<?xml version=\"1.0\"?><setup/>", nullptr, eXMLErrorNone,
         0, 0, false, "xml"},
        {"declaration then element, tag", "<?xml version=\"1.0\"?><setup/>", "setup",
         eXMLErrorNone, 0, 0, false, "setup"},
        {"tag not found", "<a><b/></a>", "c", eXMLErrorFirstTagNotFound, 0, 0, true, nullptr},
        {"tag found below root", "<!--x--><a/><b/>", "B", eXMLErrorNone, 0, 0, false, "b"},
        {"lone lead byte at end", "<a>x\xE0", nullptr, eXMLErrorMissingEndTag, -1, -1, false, "a"},
        {"lead byte before NUL in tag", "<a x=\"\xF0", nullptr, eXMLErrorUnexpectedToken, -1, -1,
         true, nullptr},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        XMLResults r;
        // r.error starts at -1, which is no valid code, so a parse that leaves it untouched fails
        // the check. The position starts at 0, so the rows that expect 0,0 accept a parser that
        // either sets those values to 0 or leaves them alone.
        r.error = (XMLError)-1;
        r.nLine = r.nColumn = 0;
        XMLNode n = XMLNode::parseString(c.xml, c.tag, &r);
        EXPECT_EQ(r.error, c.error) << XMLNode::getError(r.error);
        if (c.line >= 0) {
            EXPECT_EQ(r.nLine, c.line);
            EXPECT_EQ(r.nColumn, c.column);
        }
        // Every non-empty result must be a root with no parent. An unnamed result arises when
        // several top-level items share a wrapper, as with "comment beside element" without a tag.
        EXPECT_EQ(n.isEmpty(), c.empty);
        if (!c.empty) {
            EXPECT_EQ(Str(n.getName()), c.rootName[0] ? c.rootName : "(null)");
            EXPECT_TRUE(n.getParentNode().isEmpty());
        }
    }
}

// Attribute names are matched without regard to case, so "X" finds x. A bare flag counts as one of
// the four attributes: it has a null value, yet isAttributeSet reports it as present.
TEST(XmlParse, AttributesTextsAndEntities) {
    XMLNode a = XMLNode::parseString("<a x=\"1\" y='2' z=3 flag/>");
    ASSERT_EQ(a.nAttribute(), 4);
    EXPECT_EQ(a.getAttribute("flag"), nullptr);
    EXPECT_TRUE(a.isAttributeSet("FLAG"));
    EXPECT_STREQ(a.getAttribute("X"), "1");
    EXPECT_STREQ(a.getAttribute("y"), "2");
    EXPECT_STREQ(a.getAttribute("z"), "3");

    // Named entities match regardless of case (&AMP;). Numeric references accept decimal, and hex
    // with either x or X.
    XMLNode t = XMLNode::parseString("<a>&lt;b&gt; &#65;&#x42;&AMP;&#321;&#X4a;</a>");
    EXPECT_STREQ(t.getText(0), "<b> AB&\xc5\x81J");  // 321 is L with stroke, in UTF-8

    XMLNode v = XMLNode::parseString("<a v=\"&quot;q&apos;\"/>");
    EXPECT_STREQ(v.getAttribute("v"), "\"q'");

    // An unmatched quote starts a plain text token that ends before ">".
    XMLResults r;
    // The value keeps the opening quote. <b/> still becomes a child, and the error is
    // MissingEndTag because a is never closed.
    XMLNode u = XMLNode::parseString("<a x='1><b/>", nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorMissingEndTag);
    EXPECT_STREQ(u.getAttribute("x"), "'1");
    EXPECT_EQ(u.nChildNode("b"), 1);

    // A repeated attribute name gives a second attribute.
    XMLNode rep = XMLNode::parseString("<a k=1 k=2/>");
    // Duplicate names are not merged: index 1 selects the second k.
    EXPECT_STREQ(rep.getAttribute("k", 1), "2");
}

// Numeric character references in a UTF-8 document give their character's
// UTF-8 bytes (1 to 127 one byte, 128 to 255 two, like a literal character);
// one that names no character XML holds is refused with the line it stands
// on, in texts and in attribute values.
TEST(XmlParse, CharacterReferences) {
    // ref is the reference text inserted into the document; bytes is the expected replacement
    // between the x and y markers.
    struct Case {
        const char* ref;
        const char* bytes;  // null: refused
    };
    const Case cases[] = {
        {"&#1;", "\x01"},
        {"&#65;", "A"},
        {"&#127;", "\x7f"},
        {"&#128;", "\xc2\x80"},
        {"&#xe9;", "\xc3\xa9"},
        {"&#233;&#x4E2D;", "\xc3\xa9\xe4\xb8\xad"},
        {"&#255;", "\xc3\xbf"},
        {"&#256;", "\xc4\x80"},
        {"&#321;", "\xc5\x81"},
        {"&#x7FF;", "\xdf\xbf"},
        {"&#x800;", "\xe0\xa0\x80"},
        {"&#X65E5;", "\xe6\x97\xa5"},
        {"&#xD7FF;", "\xed\x9f\xbf"},
        {"&#xE000;", "\xee\x80\x80"},
        {"&#xFFFD;", "\xef\xbf\xbd"},
        {"&#x10000;", "\xf0\x90\x80\x80"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        {"&#1114111;", "\xf4\x8f\xbf\xbf"},
        {"&#x000000041;", "A"},
        {"&#0;", nullptr},
        {"&#x0;", nullptr},
        {"&#;", nullptr},
        {"&#x;", nullptr},
        {"&#xD800;", nullptr},
        {"&#xDFFF;", nullptr},
        {"&#xFFFE;", nullptr},
        {"&#xFFFF;", nullptr},
        {"&#x110000;", nullptr},
        {"&#1114112;", nullptr},
        {"&#4294967361;", nullptr},  // 2^32 + 65: was 'A' after wrapping
        {"&#x100000041;", nullptr},
        {"&#99999999999999999999;", nullptr},
    };
    // Each reference is tried twice, once in an attribute value and once in the element text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        for (int inAttr = 0; inAttr < 2; inAttr++) {
            // The reference once in an attribute value (line 2), once in
            // the text (line 4).
            std::string doc = std::string("<s>\n<a v=\"x") + (inAttr ? c.ref : "") + "y\">\n\nx" +
                              (inAttr ? "" : c.ref) + "y</a></s>";
            XMLResults r;
            XMLNode s = XMLNode::parseString(doc.c_str(), "s", &r);
            // The x and y around the reference show that it was replaced in place without
            // consuming either neighbour.
            if (c.bytes) {
                ASSERT_EQ(r.error, eXMLErrorNone);
                XMLNode a = s.getChildNode("a");
                std::string want = std::string("x") + c.bytes + "y";
                EXPECT_EQ(std::string(inAttr ? a.getAttribute("v") : a.getText(0)), want);
            } else {
                // A refused reference empties the whole result, not just the element that holds
                // it.
                EXPECT_EQ(r.error, eXMLErrorUnknownCharacterEntity);
                EXPECT_TRUE(s.isEmpty());
                EXPECT_EQ(r.nLine, inAttr ? 2 : 4) << doc;
            }
        }
    }

    // A document read as ASCII cannot hold a character past 255.
    XMLNode::setGlobalOptions(XMLNode::encoding_ascii);
    // This test has no OptionsGuard, so UTF-8 is restored by hand at the end. The ASSERT_EQ
    // earlier returns only inside the loop, before the switch to ASCII, and the EXPECT checks here
    // do not return, so the restore always runs once the switch has been made.
    XMLResults r;
    XMLNode n = XMLNode::parseString("<a>&#233;</a>", "a", &r);
    EXPECT_EQ(r.error, eXMLErrorNone);
    // Read as ASCII, reference 233 is stored as the single byte 233 rather than a UTF-8 pair.
    EXPECT_STREQ(n.getText(0), "\xe9");
    XMLNode::parseString("<a>&#321;</a>", "a", &r);
    EXPECT_EQ(r.error, eXMLErrorUnknownCharacterEntity);
    XMLNode::setGlobalOptions(XMLNode::encoding_UTF8);
}

TEST(XmlParse, WhiteSpaceAndDocumentOrder) {
    // Restores the options after the switch below turns white-space dropping off.
    OptionsGuard g;
    // With dropping on, "  x  " is trimmed to "x". enumContents then yields text, child, text in
    // document order, and eNodeNULL past the end.
    XMLNode a = XMLNode::parseString("<a>  x  <b/>  y  </a>");
    ASSERT_EQ(a.nText(), 2);
    EXPECT_STREQ(a.getText(0), "x");
    EXPECT_STREQ(a.getText(1), "y");
    EXPECT_EQ(a.enumContents(0).type, eNodeText);
    EXPECT_EQ(a.enumContents(1).type, eNodeChild);
    EXPECT_EQ(a.enumContents(2).type, eNodeText);
    EXPECT_EQ(a.enumContents(3).type, eNodeNULL);

    // The third argument, 0, keeps white space. nText is 1 here, which shows that no zero-length
    // text is recorded after <b/>.
    XMLNode::setGlobalOptions(XMLNode::encoding_UTF8, 1, 0);
    XMLNode k = XMLNode::parseString("<a>  x  <b/></a>");
    EXPECT_STREQ(k.getName(), "a");  // no zero-length texts beside it
    EXPECT_STREQ(k.getText(0), "  x  ");
    EXPECT_EQ(k.nText(), 1);
}

TEST(XmlParse, ClearSections) {
    // Comments, DOCTYPE and CDATA are kept as clear entries: an opening tag, the value and a
    // closing tag. A top-level comment lands on the returned node.
    XMLNode root = XMLNode::parseString("<!-- c --><a/>");
    ASSERT_EQ(root.nClear(), 1);
    XMLClear c = root.getClear(0);
    EXPECT_STREQ(c.lpszValue, " c ");
    EXPECT_STREQ(c.lpszOpenTag, "<!--");
    EXPECT_STREQ(c.lpszCloseTag, "-->");

    // A DOCTYPE with an internal subset closes at "]>", so the brackets' contents stay in the
    // value. Without a subset it closes at ">".
    XMLNode d = XMLNode::parseString("<!DOCTYPE x [ <!ENTITY e \"v\"> ]><a/>");
    ASSERT_EQ(d.nClear(), 1);
    EXPECT_STREQ(d.getClear(0).lpszValue, " x [ <!ENTITY e \"v\"> ");
    EXPECT_STREQ(d.getClear(0).lpszCloseTag, "]>");
    XMLNode d2 = XMLNode::parseString("<!DOCTYPE html><a/>");
    EXPECT_STREQ(d2.getClear(0).lpszValue, " html");
    EXPECT_STREQ(d2.getClear(0).lpszCloseTag, ">");

    // CDATA text is stored raw and written back unchanged, with no escaping of < or &.
    XMLNode cd = XMLNode::parseString("<a><![CDATA[<&>]]></a>");
    EXPECT_STREQ(cd.getClear(0).lpszValue, "<&>");
    EXPECT_EQ(Write(cd, 0), "<a><![CDATA[<&>]]></a>");

    // Only the exact case of the table's openers makes a clear section.
    XMLNode pre = XMLNode::parseString("<a><pre>x</pre><PRE>y</PRE></a>");
    // One of the two spellings becomes an element and the other a clear section, so each count is
    // 1.
    EXPECT_EQ(pre.nChildNode("pre"), 1);
    EXPECT_EQ(pre.nClear(), 1);
}

TEST(XmlParse, Declarations) {
    // With nothing between "xml" and "?>", the "?" stays in the name. The node is still flagged as
    // a declaration, with no attributes.
    XMLNode x = XMLNode::parseString("<?xml?><a/>");
    EXPECT_STREQ(x.getName(), "xml?");
    EXPECT_TRUE(x.isDeclaration());
    EXPECT_EQ(x.nAttribute(), 0);

    // An unquoted value stops before "?>". The element that follows becomes a child of the
    // declaration node.
    XMLNode v = XMLNode::parseString("<?xml version=1.0?><a/>");
    EXPECT_STREQ(v.getAttribute("version"), "1.0");
    EXPECT_EQ(v.nChildNode("a"), 1);
}

// Each parsed element knows the line of its start tag, counted across
// comments, CDATA, texts and attribute values that span lines, and carriage
// returns; elements that were built, not parsed, have none.
TEST(XmlParse, ElementLines) {
    const char* doc =
        "<?xml version=\"1.0\"?>\n"               // 1
        "<!-- a comment\n over two lines -->\n"  // 2, 3
        "<root a=\"x\">\r\n"                     // 4
        "  <one/><two\n"                         // 5
        "    b=\"multi\nline\"/>\n"              // 6, 7
        "  <![CDATA[\n\n]]>\n"                   // 8, 9, 10
        "  text\nmore text\n"                    // 11, 12
        "  <three>\n"                            // 13
        "    <four/>\n"                          // 14
        "  </three>\n"                           // 15
        "</root>\n";
    // Without a tag, the result is the declaration node, and root is its child.
    XMLNode decl = XMLNode::parseString(doc);
    XMLNode root = decl.getChildNode("root");
    ASSERT_FALSE(root.isEmpty());
    struct Case {
        XMLNode n;
        int32_t line;
    } cases[] = {
        {root, 4},
        {root.getChildNode("one"), 5},
        {root.getChildNode("two"), 5},
        {root.getChildNode("three"), 13},
        {root.getChildNode("three").getChildNode("four"), 14},
        {decl, 1},
        {XMLNode(), 0},
        {XMLNode::createXMLTopNode("made"), 0},
        {root.getChildNode("three").addChild("added"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.n.getLineNumber(), c.line) << Str(c.n.getName());
    // A single line, and lines counted afresh for every document.
    EXPECT_EQ(XMLNode::parseString("<a><b/></a>").getChildNode("b").getLineNumber(), 1);
    EXPECT_EQ(XMLNode::parseString("\n\n<a/>").getLineNumber(), 3);
}

TEST(XmlParse, NestingCapAndDeepRelease) {
    // Builds depth opening tags followed by as many closing ones, so the document is fully
    // balanced.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; i++) s += "<a>";
        for (int i = 0; i < depth; i++) s += "</a>";
        return s;
    };
    XMLResults r;
    // Exactly XML_MAX_NESTING_DEPTH levels is accepted; one more level is refused below.
    XMLNode ok = XMLNode::parseString(nested(XML_MAX_NESTING_DEPTH).c_str(), nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorNone);
    EXPECT_FALSE(ok.isEmpty());
    ok = XMLNode();  // releasing a 10,000-deep tree must not exhaust the stack

    XMLNode deep = XMLNode::parseString(nested(XML_MAX_NESTING_DEPTH + 1).c_str(), nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorTooDeep);
    EXPECT_STREQ(XMLNode::getError(r.error), "> Error: Elements nested too deeply");
    EXPECT_EQ(r.nLine, 1);
    // Each "<a>" takes 3 columns. With a cap of 2, for example, the third "<a" sits at columns 7
    // and 8, so the error falls at 9, which is 3*2+3.
    EXPECT_EQ(r.nColumn, 3 * XML_MAX_NESTING_DEPTH + 3);  // just after the name that goes too deep
    EXPECT_TRUE(deep.isEmpty());

    // Unclosed start tags only.
    std::string open(200000, 'x');
    // 200000 is not a multiple of 3. The last replace starts at 199998, where only 2 characters
    // remain; replace clamps the count and appends "<a>" anyway. The result is 66667 start tags
    // and no end tags.
    for (size_t i = 0; i < open.size(); i += 3) open.replace(i, 3, "<a>");
    XMLNode o = XMLNode::parseString(open.c_str(), nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorTooDeep);
    EXPECT_TRUE(o.isEmpty());

    // A deep tree built through the editing interface is released iteratively.
    XMLNode top = XMLNode::createXMLTopNode("t");
    // cur walks down a 200000-level chain of addChild results. Dropping cur and then top releases
    // the whole chain.
    XMLNode cur = top;
    for (int i = 0; i < 200000; i++) cur = cur.addChild("c");
    cur = XMLNode();
    top = XMLNode();
}

// CPU time of this thread, in nanoseconds.
int64_t ThreadCpuNs() {
    // Measures per-thread CPU time, so other threads and time spent waiting are not counted.
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// The least thread CPU time of a few batches of parses of a small document:
// the cost of the parse itself, without the noise of a busy machine.
int64_t SmallParseCpuNs() {
    // Runs seven batches of 300 parses and keeps the cheapest batch. It returns -1 if any parse
    // came back empty, which the ASSERT_GT checks below catch.
    int64_t best = INT64_MAX;
    for (int batch = 0; batch < 7; batch++) {
        int64_t start = ThreadCpuNs();
        for (int i = 0; i < 300; i++) {
            XMLNode n = XMLNode::parseString(kDoc, nullptr, nullptr);
            if (n.isEmpty()) return -1;
        }
        best = std::min(best, ThreadCpuNs() - start);
    }
    return best;
}

// The first parse document is 20000 unclosed tags, past the cap and refused. The second is 9000
// levels, balanced and accepted. The small-parse cost measured after both must stay under three
// times the cost measured before.
TEST(XmlParse, DeepDocumentDoesNotSlowLaterParses) {
    // On a fresh thread, so that what earlier tests parsed does not count.
    int64_t before = 0, after = 0;
    // Results leave the thread through these variables and are checked on the main thread after
    // join.
    bool deepRefused = false, deepAccepted = false;
    // Captures by reference; join below makes the writes visible before they are read.
    std::thread t([&] {
        before = SmallParseCpuNs();
        std::string refused, accepted;
        for (int i = 0; i < 20000; i++) refused += "<d>";
        for (int i = 0; i < 9000; i++) accepted += "<d>";
        for (int i = 0; i < 9000; i++) accepted += "</d>";
        XMLResults r;
        deepRefused = XMLNode::parseString(refused.c_str(), nullptr, &r).isEmpty();
        deepAccepted = !XMLNode::parseString(accepted.c_str(), nullptr, &r).isEmpty() &&
                       r.error == eXMLErrorNone;
        after = SmallParseCpuNs();
    });
    t.join();
    EXPECT_TRUE(deepRefused);
    EXPECT_TRUE(deepAccepted);
    ASSERT_GT(before, 0);
    ASSERT_GT(after, 0);
    // Clearing what the deep documents left behind on every parse made the
    // small parse about 25 times dearer.
    EXPECT_LT(after, 3 * before) << "before " << before << " ns, after " << after << " ns";
}

// Each input ends just after a lead byte, or a lead byte with too few following bytes. The parse
// must stop at the terminator; its result is ignored.
TEST(XmlParse, MultiByteStepsStopAtNul) {
    // Lead bytes whose announced length runs over the terminator.
    const char* docs[] = {"<a>\xF0", "<a x='\xE0", "<a>\xC3", "<!--\xF0", "<\xE0",
                          "<a>&#\xF0", "<a></a\xF0", "\"\xE0"};
    // Only the absence of a crash or an overread is checked for these inputs.
    for (const char* d : docs) {
        XMLResults r;
        XMLNode n = XMLNode::parseString(d, nullptr, &r);
        (void)n;  // no crash, no read past the buffer (checked under ASan)
    }
    XMLNode a = XMLNode::parseString("<a>\xC3\xA9t\xC3\xA9</a>");
    EXPECT_STREQ(a.getText(0), "\xC3\xA9t\xC3\xA9");
    XMLResults r;
    XMLNode::parseString("<a>\xC3\xA9\xC3\xA9</b>", nullptr, &r);
    // "<a>", two two-byte characters and "</b>" make 9 characters (13 bytes). The error column is
    // therefore 10, one past them, where counting bytes would give 14.
    EXPECT_EQ(r.nColumn, 10);  // columns count characters, not bytes
}

TEST(XmlParse, StrayLeadBytesAreOneCharacter) {
    // A byte that announces a longer UTF-8 character, followed by bytes
    // that are not of it, is one character: the quote, markup or NUL after
    // it keeps its meaning.
    struct Case {
        // Input document, parsed with tag "a".
        const char* doc;
        const char* x;     // attribute x of a, or null
        const char* text;  // first text of a, or null
        // Expected number of child elements of a.
        int children;
    } cases[] = {
        {"<a x=\"\xC3\" y=\"2\"/>", "\xC3", nullptr, 0},
        {"<a x='\xF0'><b/></a>", "\xF0", nullptr, 1},
        {"<a x=\"\xE2\x82\"><b/></a>", "\xE2\x82", nullptr, 1},
        {"<a>\xE0<b/>\xF4</a>", nullptr, "\xE0", 1},
        {"<a x=\"\xC3\xA9\"/>", "\xC3\xA9", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        XMLResults r;
        // Every row must parse without error. The stray byte is kept as a one-byte character, and
        // the quote or < after it still ends the value or starts a tag.
        XMLNode a = XMLNode::parseString(c.doc, "a", &r);
        EXPECT_EQ(r.error, eXMLErrorNone);
        ASSERT_FALSE(a.isEmpty());
        EXPECT_STREQ(a.getAttribute("x"), c.x);
        if (c.text) {
            EXPECT_STREQ(a.getText(0), c.text);
        }
        EXPECT_EQ(a.nChildNode(), c.children);
    }
    // The attribute after a stray lead byte is still read, so the closing quote before it was
    // honoured.
    XMLNode a = XMLNode::parseString("<a x=\"\xC3\" y=\"2\"/>", "a");
    EXPECT_STREQ(a.getAttribute("y"), "2");
}

// ---------------------------------------------------------------------------
// Lookups and handles

TEST(XmlNode, LookupsAndHandles) {
    // "BOOK" finds both book elements: child lookups ignore case.
    XMLNode root = XMLNode::parseString(kDoc);
    EXPECT_EQ(root.nChildNode("BOOK"), 2);
    EXPECT_TRUE(root.getChildNode("book", 5).isEmpty());
    EXPECT_STREQ(root.getChildNode("BOOK", 1).getAttribute("id"), "b2");
    // The int* form resumes from j and leaves j just past the match. After the last match, j stays
    // at 2 and an empty node comes back.
    int j = 0;
    EXPECT_STREQ(root.getChildNode("book", &j).getAttribute("id"), "b1");
    EXPECT_STREQ(root.getChildNode("book", &j).getAttribute("id"), "b2");
    EXPECT_EQ(j, 2);
    EXPECT_TRUE(root.getChildNode("book", &j).isEmpty());
    EXPECT_EQ(j, 2);

    // Attribute name and value are both matched without regard to case. k ends at 2, one past the
    // second book. With no value given, the first book that has id at all matches.
    int k = 0;
    XMLNode fr = root.getChildNodeWithAttribute("book", "LANG", "FR", &k);
    EXPECT_STREQ(fr.getAttribute("id"), "b2");
    EXPECT_EQ(k, 2);
    EXPECT_TRUE(root.getChildNodeWithAttribute("book", "lang", "de").isEmpty());
    EXPECT_STREQ(root.getChildNodeWithAttribute("book", "id").getAttribute("id"), "b1");

    // "open" is the second attribute, so ja ends at 2.
    int ja = 0;
    EXPECT_STREQ(root.getAttribute("open", &ja), "true");
    EXPECT_EQ(ja, 2);

    // A child handle keeps its subtree alive after the tree is released.
    XMLNode title = root.getChildNode("book").getChildNode("title");
    // Releasing the root leaves title holding its own subtree: its text stays readable, but its
    // parent link is gone.
    root = XMLNode();
    EXPECT_TRUE(title.getParentNode().isEmpty());
    EXPECT_STREQ(title.getText(), "Hello World");

    // Every query on a default-constructed node returns null, 0 or another empty node, so calls
    // can be chained without checks.
    XMLNode empty;
    EXPECT_EQ(empty.getName(), nullptr);
    EXPECT_EQ(empty.nElement(), 0);
    EXPECT_TRUE(empty.getChildNode("x").getChildNode(0).isEmpty());
    EXPECT_EQ(empty.getAttribute("x"), nullptr);
    EXPECT_EQ(empty.getClear().lpszValue, nullptr);
    EXPECT_EQ(empty.enumContents(0).type, eNodeNULL);
    // 22 and -1 lie outside the message table, so both give "Unknown".
    EXPECT_STREQ(XMLNode::getError((XMLError)22), "Unknown");
    EXPECT_STREQ(XMLNode::getError((XMLError)-1), "Unknown");
    EXPECT_STREQ(XMLNode::getVersion(), "v2.30");
}

// ---------------------------------------------------------------------------
// Writing and editing

TEST(XmlWrite, RoundTrip) {
    // Compact writing reproduces kDoc exactly.
    XMLNode root = XMLNode::parseString(kDoc);
    EXPECT_EQ(Write(root, 0), kDoc);

    // The indented form parses back to kDoc because the default dropping of white space discards
    // the added tabs and line breaks.
    std::string formatted = Write(root, 1);
    XMLNode again = XMLNode::parseString(formatted.c_str());
    EXPECT_EQ(Write(again, 0), kDoc);

    // "<" in a value is escaped as &lt;. An attribute with a null value is written bare, as
    // "flag". In format 1, each child and text goes on its own line, indented with one tab per
    // level.
    XMLNode a = XMLNode::createXMLTopNode("a");
    a.addAttribute("x", "1 < 2");
    a.addAttribute("flag", nullptr);
    a.addText("t");
    a.addChild("b");
    EXPECT_EQ(Write(a, 0), "<a x=\"1 &lt; 2\" flag>t<b/></a>");
    EXPECT_EQ(Write(a, 1), "<a x=\"1 &lt; 2\" flag>\n\tt\n\t<b/>\n</a>\n");

    // Writing escapes an apostrophe in a value as &apos; and & in a text as &amp;.
    XMLNode e = XMLNode::createXMLTopNode("e");
    e.addText("a&b");
    e.addAttribute("q", "it's");
    EXPECT_EQ(Write(e, 0), "<e q=\"it&apos;s\">a&amp;b</e>");

    // In the unnamed top node, a comment is written with a tab and the element without one. A
    // declaration with its element is written one per line.
    XMLNode top = XMLNode::parseString("<!--c--><a/>");
    EXPECT_EQ(Write(top, 1), "\t<!--c-->\n<a/>\n");
    XMLNode decl = XMLNode::parseString("<?xml version=\"1.0\"?><a/>");
    EXPECT_EQ(Write(decl, 1), "<?xml version=\"1.0\"?>\n<a/>\n");

    // With white space kept, format 1 writes the same bytes as format 0, since the added
    // indentation would otherwise come back as new texts.
    OptionsGuard g;
    XMLNode::setGlobalOptions(XMLNode::encoding_UTF8, 1, 0);
    EXPECT_EQ(Write(a, 1), Write(a, 0));
    // An empty node produces a null string, and a null size pointer is accepted.
    EXPECT_EQ(XMLNode().createXMLString(1, nullptr), nullptr);
}

// Tab, line feed and carriage return in an attribute value are written as
// references, which every reader gives back; in a text they stay as they are.
TEST(XmlWrite, LineBreaksInAttributesAreReferences) {
    // The value mixes UTF-8, a tab, markup characters, both quotes and CR LF; the text holds a tab
    // that stays literal.
    XMLNode a = XMLNode::createXMLTopNode("a");
    a.addAttribute("v", "caf\xc3\xa9\t<&\"'>\r\n");
    a.addText("x\ty");
    std::string xml = Write(a, 0);
    EXPECT_EQ(xml, "<a v=\"caf\xc3\xa9&#9;&lt;&amp;&quot;&apos;&gt;&#13;&#10;\">x\ty</a>");
    // Parsing the written form gives back the original value byte for byte.
    XMLNode back = XMLNode::parseString(xml.c_str());
    EXPECT_EQ(Str(back.getAttribute("v")), "caf\xc3\xa9\t<&\"'>\r\n");
}

// The text form for any bytes: markup and line breaks escaped, what XML
// cannot hold replaced by U+FFFD.
TEST(XmlWrite, TextsForUTF8Documents) {
    // in is the raw byte string; out is what toXMLStringUTF8 must return for it.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\t\r\n<&\"'>", "&#9;&#13;&#10;&lt;&amp;&quot;&apos;&gt;"},
        {"e\xcc\x81 \xe6\x97\xa5 \xf0\x9f\x98\x80 \x7f", "e\xcc\x81 \xe6\x97\xa5 \xf0\x9f\x98\x80 \x7f"},
        {std::string("a\x01\x1f\0b", 5), "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b"},
        {"caf\xe9!", "caf\xef\xbf\xbd!"},                           // Latin-1
        {"\xe6\x97", "\xef\xbf\xbd\xef\xbf\xbd"},                    // cut character
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                    // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},      // surrogate
        {"\xef\xbf\xbe\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},  // U+FFFE
        {"", ""},
    };
    // Invalid sequences are replaced once per byte in the cut, overlong and surrogate rows, giving
    // two, two and three replacements. The U+FFFE row's three bytes give one replacement, and the
    // valid character after them is kept. The string with 5 bytes includes a NUL, which is
    // replaced like the controls.
    for (const Case& c : cases) EXPECT_EQ(toXMLStringUTF8(c.in), c.out) << c.in;
}

TEST(XmlWrite, OrderMaintenance) {
    // Position 0 puts the new text before the child, and Write follows that order.
    XMLNode n = XMLNode::parseString("<n><c/>t0</n>");
    n.addText("x", 0);
    ASSERT_EQ(n.nText(), 2);
    EXPECT_STREQ(n.getText(0), "x");
    EXPECT_STREQ(n.getText(1), "t0");
    EXPECT_EQ(Write(n, 0), "<n>x<c/>t0</n>");

    // Positions count texts and children together. c at 1 splits a from b, and 99 is past the end,
    // so z is appended.
    XMLNode m = XMLNode::createXMLTopNode("m");
    m.addText("a");
    m.addText("b");
    m.addChild("c", false, 1);
    m.addText("z", 99);
    EXPECT_EQ(Write(m, 0), "<m>a<c/>bz</m>");
    // The second argument indexes the c children; there is no third one, so -1 comes back.
    EXPECT_EQ(m.positionOfChildNode("c", 0), 1);
    EXPECT_EQ(m.positionOfChildNode("c", 2), -1);
    // An out-of-range text index gives the position of the last text, z at 3. A node with no texts
    // gives -1.
    EXPECT_EQ(m.positionOfText(10), 3);
    EXPECT_EQ(XMLNode::createXMLTopNode("q").positionOfText(0), -1);

    // Deleting a text shifts the later ones down, so b becomes text 0 at position 1.
    m.deleteText(0);
    EXPECT_STREQ(m.getText(0), "b");
    EXPECT_EQ(m.positionOfText(0), 1);
    EXPECT_EQ(Write(m, 0), "<m><c/>bz</m>");
    // A text can be deleted by its pointer as well as by its index. Once the last one goes, pText
    // reads null.
    m.deleteText(m.getText(1));
    m.deleteText(0);
    EXPECT_EQ(m.nText(), 0);
    EXPECT_EQ(m.d->pText, nullptr);

    // Here updateAttribute takes the new value and then the new name, and adds the attribute when
    // the old name is missing. "missing" therefore becomes attribute 2 with value v.
    XMLNode at = XMLNode::createXMLTopNode("at");
    at.addAttribute("a", "1");
    at.addAttribute("b", "2");
    at.updateAttribute("v", nullptr, "missing");
    EXPECT_STREQ(at.getAttributeName(2), "missing");
    EXPECT_STREQ(at.getAttribute("missing"), "v");
    // Index 5 is past the end, so n is added rather than replaced.
    at.updateAttribute("w", "n", 5);
    EXPECT_STREQ(at.getAttribute("n"), "w");
    // Renaming keeps the attribute's place at index 0, and lookup by "a2" ignores case.
    at.updateAttribute("9", "A2", "a");
    EXPECT_STREQ(at.getAttributeName(0), "A2");
    EXPECT_STREQ(at.getAttribute("a2"), "9");
    // A negative index changes nothing and returns null. After b is deleted, A2, missing and n
    // remain.
    EXPECT_EQ(at.updateAttribute("x", "y", -1), nullptr);
    at.deleteAttribute("b");
    EXPECT_FALSE(at.isAttributeSet("b"));
    EXPECT_EQ(at.nAttribute(), 3);

    // addClear without tags defaults to a CDATA section; update and delete both work by index.
    XMLNode cl = XMLNode::createXMLTopNode("cl");
    XMLClear* c0 = cl.addClear("v");
    EXPECT_STREQ(c0->lpszOpenTag, "<![CDATA[");
    cl.updateClear("w", 0);
    EXPECT_STREQ(cl.getClear(0).lpszValue, "w");
    cl.deleteClear(0);
    EXPECT_EQ(cl.nClear(), 0);
}

TEST(XmlWrite, MovingNodesAndCycles) {
    // Moving a node inside its own parent removes it first.
    XMLNode p = XMLNode::parseString("<p><a/><b/><c/></p>");
    XMLNode a = p.getChildNode("a");
    // Position 2 is c's index while a is still present, so a lands before c.
    p.addChild(a, 2);  // before c, counted before the move
    EXPECT_EQ(Write(p, 0), "<p><b/><a/><c/></p>");
    p.addChild(p.getChildNode("c"), 0);
    EXPECT_EQ(Write(p, 0), "<p><c/><b/><a/></p>");

    // Adding a node that already has a parent detaches it from p and sets q as its parent.
    XMLNode q = XMLNode::createXMLTopNode("q");
    q.addChild(a);
    EXPECT_EQ(Write(p, 0), "<p><c/><b/></p>");
    EXPECT_EQ(Write(q, 0), "<q><a/></q>");
    EXPECT_STREQ(a.getParentNode().getName(), "q");

    // A node cannot go under itself or one of its descendants.
    XMLNode inner = a.addChild("inner");
    // Both cases return an empty node and leave q unchanged.
    EXPECT_TRUE(inner.addChild(q).isEmpty());
    EXPECT_TRUE(q.addChild(q).isEmpty());
    EXPECT_EQ(Write(q, 0), "<q><a><inner/></a></q>");

    // Forced emptying leaves other handles valid but empty.
    a.deleteNodeContent();
    // Emptying a clears inner through every handle, including its name, its contents and its
    // parent link.
    EXPECT_EQ(Write(q, 0), "<q/>");
    EXPECT_EQ(inner.getName(), nullptr);
    EXPECT_EQ(inner.nElement(), 0);
    EXPECT_TRUE(inner.getParentNode().isEmpty());
}

// A UTF-8 file starts with a BOM. Without a declaration, one naming utf-8 is added on its own
// line; an existing declaration is written as it is.
TEST(XmlWrite, WriteToFile) {
    OptionsGuard g;
    TempFile f("");
    XMLNode a = XMLNode::parseString("<a/>");
    ASSERT_EQ(a.writeToFile(f.path.c_str(), nullptr, 0), eXMLErrorNone);
    EXPECT_EQ(f.read(), "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a/>");

    XMLNode decl = XMLNode::parseString("<?xml version=\"1.0\"?><a/>");
    ASSERT_EQ(decl.writeToFile(f.path.c_str(), nullptr, 0), eXMLErrorNone);
    EXPECT_EQ(f.read(), "\xEF\xBB\xBF<?xml version=\"1.0\"?><a/>");

    // In ASCII mode no BOM is written and the added declaration names ISO-8859-1.
    XMLNode::setGlobalOptions(XMLNode::encoding_ascii, 1, 1);
    ASSERT_EQ(a.writeToFile(f.path.c_str(), nullptr, 0), eXMLErrorNone);
    EXPECT_EQ(f.read(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a/>");

    // A path in a missing directory fails to open, but an empty node reports no error for the same
    // path.
    EXPECT_EQ(a.writeToFile("/nonexistent-dir/x.xml"), eXMLErrorCannotOpenWriteFile);
    EXPECT_EQ(XMLNode().writeToFile("/nonexistent-dir/x.xml"), eXMLErrorNone);
}

// ---------------------------------------------------------------------------
// Encodings, options and files

TEST(XmlEncoding, OptionsAndGuess) {
    // Encoding 0 makes the call return 1 and leaves UTF-8 in effect; the two flags are still set
    // off as passed. Shift-JIS is accepted with a return of 0.
    OptionsGuard g;
    EXPECT_EQ(XMLNode::setGlobalOptions((XMLNode::XMLCharEncoding)0, 0, 0), 1);
    EXPECT_EQ(characterEncoding, XMLNode::encoding_UTF8);
    EXPECT_FALSE(guessWideCharChars);
    EXPECT_FALSE(dropWhiteSpace);
    EXPECT_EQ(XMLNode::setGlobalOptions(XMLNode::encoding_ShiftJIS, 1, 1), 0);
    // 0x81 starts a 2-byte character, so the '<' after it is part of it.
    XMLNode s = XMLNode::parseString("<a>\x81<</a>");
    // In Shift-JIS mode, 0x81 starts a two-byte character, so the "<" after it is text; it is also
    // written back unescaped.
    EXPECT_STREQ(s.getText(0), "\x81<");
    EXPECT_EQ(Write(s, 0), "<a>\x81<</a>");
    XMLNode::setGlobalOptions(XMLNode::encoding_UTF8, 1, 1);

    // The table maps declared names: "Shift_JIS" and "latin1" give ascii, "sjis" gives ShiftJIS.
    // An undeclared ASCII body and a BOM give UTF-8. A utf-8 declaration with a byte that is not
    // valid UTF-8, and text too short to judge, both give 0.
    struct G {
        std::string text;
        int expected;
    } guesses[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>", XMLNode::encoding_UTF8},
        {"<?xml version=\"1.0\"?><a>plain ascii text</a>", XMLNode::encoding_UTF8},
        {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><a/>", XMLNode::encoding_ascii},
        {"<?xml version=\"1.0\" encoding = 'sjis'?><a/>", XMLNode::encoding_ShiftJIS},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3(</a>", 0},
        {"<?xml version=\"1.0\" encoding=\"latin1\"?><a/>", XMLNode::encoding_ascii},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><a>xxxx</a>", XMLNode::encoding_UTF8},
        {"short", 0},
    };
    for (auto& c : guesses) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ((int)XMLNode::guessCharEncoding((void*)c.text.data(), (int)c.text.size(), 1),
                  c.expected);
    }
    // The same undecidable body gives ascii when the third argument is 0.
    std::string bad = "<?xml version=\"1.0\"?><a>\xC3(</a>";
    EXPECT_EQ(XMLNode::guessCharEncoding((void*)bad.data(), (int)bad.size(), 0),
              XMLNode::encoding_ascii);
}

TEST(XmlEncoding, WideTextTest) {
    wchar_t w[] = L"<a>hello wide</a>";
    // The length is in bytes; a wchar_t string counts as wide text.
    EXPECT_TRUE(myIsTextWideChar(w, (int)(wcslen(w) * sizeof(wchar_t))));
    // Negative units do not count towards wide text.
    int32_t neg[8];
    // Eight negative 32-bit units are refused.
    for (int i = 0; i < 8; i++) neg[i] = -5 - i;
    EXPECT_FALSE(myIsTextWideChar(neg, sizeof neg));
    // Lengths that are not whole units are refused.
    EXPECT_FALSE(myIsTextWideChar(w, 10));
    // 24 bytes of plain ASCII do not look like wide text.
    EXPECT_FALSE(myIsTextWideChar(w, 3));
    const char* ascii = "<a>some plain text here</a>";
    EXPECT_FALSE(myIsTextWideChar(ascii, 24));
}

TEST(XmlEncoding, ParseFile) {
    OptionsGuard g;
    XMLResults r;
    {
        // With the wide-text guess on, the UTF-8 BOM is skipped.
        TempFile f("\xEF\xBB\xBF<a/>");
        XMLNode n = XMLNode::parseFile(f.path.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, eXMLErrorNone);
        EXPECT_STREQ(n.getName(), "a");

        XMLNode::setGlobalOptions(XMLNode::encoding_UTF8, 0, 1);
        XMLNode m = XMLNode::parseFile(f.path.c_str(), nullptr, &r);
        EXPECT_EQ(m.getName(), nullptr);
        EXPECT_STREQ(m.getText(0), "\xEF\xBB\xBF");
        EXPECT_EQ(m.nChildNode("a"), 1);
        XMLNode::setGlobalOptions(XMLNode::encoding_UTF8, 1, 1);
    }
    {
        // A wide file with its own BOM is converted to bytes before parsing.
        wchar_t w[] = L"\xFEFF<a x=\"1\">w</a>";
        TempFile f(std::string((const char*)w, wcslen(w) * sizeof(wchar_t)));
        XMLNode n = XMLNode::parseFile(f.path.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, eXMLErrorNone);
        EXPECT_STREQ(n.getAttribute("x"), "1");
        EXPECT_STREQ(n.getText(), "w");
    }
    {
        // Odd-length block with many zero bytes: not treated as wide text.
        std::string odd("<a>b</a>\0\0\0\0\0", 13);
        // 13 bytes, not a whole number of wide units, so the file is parsed as ordinary bytes.
        TempFile f(odd);
        XMLNode n = XMLNode::parseFile(f.path.c_str(), nullptr, &r);
        EXPECT_STREQ(n.getName(), "a");
    }
    {
        // A NUL followed by more text hides that text from the parse: the
        // file is refused, where the same junk without the NUL is noticed.
        TempFile f(std::string("<a/>\n<b/>\0junk</c>", 19));
        XMLNode n = XMLNode::parseFile(f.path.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, eXMLErrorNulCharacter);
        EXPECT_EQ(r.nLine, 2);
        EXPECT_EQ(r.nColumn, 5);
        EXPECT_TRUE(n.isEmpty());
    }
    {
        // References in a file read as UTF-8 give the same bytes as the
        // literal character beside them.
        TempFile f("<a v=\"&#233;&#x4E2D;\">&#xE9;\xc3\xa9</a>");
        XMLNode n = XMLNode::parseFile(f.path.c_str(), "a", &r);
        EXPECT_EQ(r.error, eXMLErrorNone);
        EXPECT_STREQ(n.getAttribute("v"), "\xc3\xa9\xe4\xb8\xad");
        EXPECT_STREQ(n.getText(), "\xc3\xa9\xc3\xa9");
    }
    {
        // A zero-length file gives eXMLErrorEmpty, not a missing-tag error.
        TempFile f("");
        XMLNode n = XMLNode::parseFile(f.path.c_str(), nullptr, &r);
        EXPECT_EQ(r.error, eXMLErrorEmpty);
        EXPECT_TRUE(n.isEmpty());
    }
    // A path that cannot be opened gives eXMLErrorFileNotFound and an empty node.
    XMLNode missing = XMLNode::parseFile("/nonexistent-dir/none.xml", nullptr, &r);
    EXPECT_EQ(r.error, eXMLErrorFileNotFound);
    EXPECT_TRUE(missing.isEmpty());
}

TEST(XmlEncoding, OpenFileHelperEndsProcessOnError) {
    // On success the element with the requested tag is returned.
    TempFile good("<?xml version=\"1.0\" encoding=\"utf-8\"?><setup a=\"1\"/>");
    XMLNode n = XMLNode::openFileHelper(good.path.c_str(), "setup");
    EXPECT_STREQ(n.getAttribute("a"), "1");

    TempFile bad("<a><b></a>");
    // Both a parse error and a tag missing from a valid file end the process with code 255, run in
    // a death-test child. The empty pattern matches any output.
    EXPECT_EXIT(XMLNode::openFileHelper(bad.path.c_str(), "a"), ::testing::ExitedWithCode(255),
                "");
    EXPECT_EXIT(XMLNode::openFileHelper(good.path.c_str(), "other"),
                ::testing::ExitedWithCode(255), "");
}

// ---------------------------------------------------------------------------
// Base64 tool

TEST(XmlBase64Tool, EncodeAndSizes) {
    // One and two trailing bytes are padded to four characters with "==" and "=".
    XMLParserBase64Tool t;
    EXPECT_STREQ(t.encode((unsigned char*)"Man", 3), "TWFu");
    EXPECT_STREQ(t.encode((unsigned char*)"M", 1), "TQ==");
    EXPECT_STREQ(t.encode((unsigned char*)"Ma", 2), "TWE=");
    // In the line-broken form, 54 bytes make 18 groups of 4, or 72 characters; '\n' goes at index
    // 72, for 73 in all. encodeLength reports 74.
    EXPECT_EQ(XMLParserBase64Tool::encodeLength(0), 5);
    unsigned char in[54];
    memset(in, 'x', sizeof in);
    EXPECT_EQ(XMLParserBase64Tool::encodeLength(54, 1), 74);
    std::string f = t.encode(in, 54, 1);
    EXPECT_EQ(f.size(), 73u);
    EXPECT_EQ(f[72], '\n');

    // text is the Base64 input, size the value decodeSize returns, and err the error it sets.
    struct S {
        const char* text;
        unsigned size;
        XMLError err;
    } sizes[] = {{"TWFu", 3, eXMLErrorNone},
                 {"TQ==", 1, eXMLErrorNone},
                 {"TQ==\n", 3, eXMLErrorNone},
                 {"TW!u", 0, eXMLErrorBase64DecodeIllegalCharacter},
                 {"TWF", 2, eXMLErrorBase64DataSizeIsNotMultipleOf4}};
    // decodeSize is an estimate: "TQ==\n" reports 3 where 1 byte decodes. An illegal character
    // gives 0. A length that is not a multiple of 4 still gives a size, with the error set.
    for (auto& s : sizes) {
        SCOPED_TRACE(s.text);
        XMLError e;
        EXPECT_EQ(XMLParserBase64Tool::decodeSize(s.text, &e), s.size);
        EXPECT_EQ(e, s.err);
    }
}

TEST(XmlBase64Tool, Decode) {
    unsigned char b[4] = {0, 0, 0, 0};
    XMLError e;
    // In these calls, decode returns 2 for a complete decode, 0 when the buffer is too small, and
    // 1 for truncated data.
    EXPECT_EQ(XMLParserBase64Tool::decode("TQ==", b, 1, &e), 2);
    EXPECT_EQ(b[0], 'M');
    EXPECT_EQ(XMLParserBase64Tool::decode("TWFu", b, 2, &e), 0);
    EXPECT_EQ(e, eXMLErrorBase64DecodeBufferTooSmall);
    // b[0] is cleared so that the 'M' read back proves truncated data still writes the bytes it
    // could decode.
    b[0] = 0;
    EXPECT_EQ(XMLParserBase64Tool::decode("TQ", b, 1, &e), 1);
    EXPECT_EQ(e, eXMLErrorBase64DecodeTruncatedData);
    EXPECT_EQ(b[0], 'M');
    // Spaces, tabs and line breaks between characters are skipped.
    EXPECT_EQ(XMLParserBase64Tool::decode("T W\nF\tu", b, 3, &e), 2);
    EXPECT_EQ(memcmp(b, "Man", 3), 0);

    // The instance form allocates the output and reports in len the bytes actually written.
    XMLParserBase64Tool t;
    int len = -1;
    unsigned char* r = t.decode("TWFu", &len, &e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(memcmp(r, "Man", 3), 0);
    // The reported length is what was written, not the size estimate.
    r = t.decode("TQ==\n", &len, &e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(r[0], 'M');
    // An illegal character gives a null buffer, with the error set.
    EXPECT_EQ(t.decode("TW!u", &len, &e), nullptr);
    EXPECT_EQ(e, eXMLErrorBase64DecodeIllegalCharacter);

    // Binary round trip with zero bytes.
    unsigned char bin[256];
    // The bytes run from 255 down to 0, so the data includes a zero byte.
    for (int i = 0; i < 256; i++) bin[i] = (unsigned char)(255 - i);
    XMLParserBase64Tool enc;
    // The input is encoded with line breaks (third argument 1), and decode skips them, giving back
    // all 256 bytes.
    r = t.decode(enc.encode(bin, sizeof bin, 1), &len, &e);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(len, 256);
    EXPECT_EQ(memcmp(r, bin, sizeof bin), 0);
}
