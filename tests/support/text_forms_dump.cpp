// Writes the XML and JSON texts that the kit's text writers make for a set
// of hostile texts (text_forms_check.py reads them with Python's standard
// readers). One line per document: writer, input and document, the last two
// in hexadecimal.
//
//   text_forms_dump                      the fixed texts below
//   text_forms_dump --random SEED COUNT  COUNT random texts made from SEED
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <zulta/ComponentMemory.h>
#include <zulta/MemoryMaps.tpl>
#include <zulta/MovingAverage.h>
#include <zulta/Subscriptions.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>
#include <zulta/xml_parser.h>

using namespace tevaku;

namespace {

std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

void Put(const char* writer, const std::string& in, const std::string& doc) {
    printf("%s\t%s\t%s\n", writer, Hex(in).c_str(), Hex(doc).c_str());
}

template <typename T>
T* Zeroed() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Copies text into a fixed field, cut to fit.
void Set(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// A record R with the text in each of the given fields, cut to fit, as its
// toXML writes it.
template <typename R, typename... Fields>
void PutRecord(const char* writer, const std::string& t, Fields... fields) {
    R* r = Zeroed<R>();
    (Set(r->*fields, sizeof(r->*fields), t), ...);
    Put(writer, t, r->toXML());
    std::free(r);
}

// The log entry and the joined XML of a text.
void PutLogAndJoins(const std::string& t) {
    std::string logBlock(24 + t.size() + 1, '\0');
    utils::LogEntry* e = reinterpret_cast<utils::LogEntry*>(&logBlock[0]);
    e->size = static_cast<uint32_t>(logBlock.size());
    e->setText(const_cast<char*>(t.data()), static_cast<uint32_t>(t.size()));
    Put("log", t, e->toXML());
    Put("logjson", t, e->toJSON());
    std::map<std::string, std::string> values{{"k", t}};
    Put("joinxml", t, utils::TextJoinXML(values, "item", "list"));
    Put("joinjson", t, utils::TextJoinJSON(values));
    std::map<std::string, std::string> keys{{t, "v"}};
    Put("joinxmlkey", t, utils::TextJoinXML(keys, "item", "list"));
    Put("joinjsonkey", t, utils::TextJoinJSON(keys));
}

std::string ReadAll(const char* path) {
    std::string out;
    if (FILE* f = fopen(path, "rb")) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

// A temporary file of this run, removed when the object goes.
struct TempFile {
    char path[64] = "/tmp/zulta_text_forms_XXXXXX";
    int fd = mkstemp(path);
    ~TempFile() {
        if (fd >= 0) {
            close(fd);
            unlink(path);
        }
    }
};

// An element with the text as an attribute value and as its text, written
// by createXMLString and, with toFile, by writeToFile.
void PutXMLNode(const std::string& t, bool toFile) {
    XMLNode n = XMLNode::createXMLTopNode("a");
    n.addAttribute("v", t.c_str());
    n.addText(t.c_str());
    char* x = n.createXMLString(0, nullptr);
    Put("xmlnode", t, x);
    freeXMLString(x);
    if (toFile) {
        TempFile f;
        if (f.fd >= 0 && n.writeToFile(f.path, nullptr, 0) == eXMLErrorNone)
            Put("xmlfile", t, ReadAll(f.path));
    }
}

// Random texts: runs of ASCII, markup, every control character, UTF-8
// characters of one to four bytes (U+FFFE and U+FFFF among them), bytes that
// are no UTF-8 (lone continuation and lead bytes, cut, overlong and
// surrogate sequences), and lengths around the 255/256 and 1023/1024 field
// limits. No NUL: the writers take C texts. The generator's own output is
// used (not a library distribution), so a seed gives the same texts
// everywhere.
class Texts {
public:
    explicit Texts(uint32_t seed) : rng(seed) {}

    std::string next() {
        const uint32_t shape = pick(20);
        size_t len = shape == 0 ? 250 + pick(12) : shape == 1 ? 1018 + pick(12) : 1 + pick(40);
        std::string s;
        while (s.size() < len) addRun(s);
        if (shape <= 1 && s.size() > len) s.resize(len);  // may cut a character: on purpose
        return s;
    }
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

private:
    void utf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    void addRun(std::string& s) {
        static const char* markup[] = {"<", ">", "&", "\"", "'", "]]>", "&amp;", "&#9;",
                                       "<!--", "\\", "||", "xmlns", "/", "%", "+", " "};
        switch (pick(9)) {
        case 0:
        case 1: s += static_cast<char>(0x20 + pick(95)); break;
        case 2: s += markup[pick(sizeof(markup) / sizeof(markup[0]))]; break;
        case 3: s += static_cast<char>(1 + pick(31)); break;
        case 4: s += pick(4) ? '\x7f' : '\r'; break;
        case 5: utf8(s, 0x80 + pick(0x780)); break;
        case 6: {
            uint32_t cp = pick(8) ? 0x800 + pick(0xF800) : 0xFFFE + pick(2);
            if (cp >= 0xD800 && cp <= 0xDFFF) cp += 0x800;
            utf8(s, cp);
            break;
        }
        case 7: utf8(s, 0x10000 + pick(0x100000)); break;
        default: {
            static const char* bad[] = {"\x80", "\xbf", "\xc0\xaf", "\xc3", "\xe6\x97",
                                        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f",
                                        "\xfe", "\xff", "\xe9", "\xf8\x88\x80\x80\x80"};
            s += bad[pick(sizeof(bad) / sizeof(bad[0]))];
        }
        }
    }
    std::mt19937 rng;
};

// The content of a post with one entry of each text: no "|" and no blanks
// around it (the content's separators), and not empty.
std::string ContentEntryText(std::string t) {
    for (char& c : t)
        if (c == '|') c = '!';
    size_t a = t.find_first_not_of(' ');
    if (a == std::string::npos) return "x";
    t.erase(t.find_last_not_of(' ') + 1);
    return t.substr(a);
}

// The writers and readers that random texts go through.
void RandomText(const std::string& t, uint32_t index) {
    PutLogAndJoins(t);

    PutXMLNode(t, index % 10 == 0);

    PutRecord<FilterSpec>("filter", t, &FilterSpec::key, &FilterSpec::value);
    PutRecord<RetrieveSpec>("retrieve", t, &RetrieveSpec::name, &RetrieveSpec::startString);
    PutRecord<QuerySpec>("query", t, &QuerySpec::hostName, &QuerySpec::value);
    PutRecord<SignalSpec>("signal", t, &SignalSpec::name);
    PutRecord<TriggerSpec>("trigger", t, &TriggerSpec::name);

    // A post's content goes through its own encoding and comes back byte
    // for byte: "postcontent" is the content read back from the document.
    PostSpec* ps = Zeroed<PostSpec>();
    Set(ps->name, sizeof(ps->name), t);
    const std::string entry = ContentEntryText(t.substr(0, 600));
    const std::string content = "||S||" + entry + "||" + entry;
    Set(ps->content, sizeof(ps->content), content);
    ps->contentCount = 1;
    const std::string postXML = ps->toXML();
    Put("post", t, postXML);
    PostSpec* back = Zeroed<PostSpec>();
    const bool read = back->fromXML(postXML.c_str());
    Put("postcontent", content, read ? std::string(back->content, strnlen(back->content, sizeof(back->content))) : std::string("<not read>"));
    std::free(back);
    std::free(ps);

    // The self-test results of a forked test: the metric travels through
    // the result file to the parent, which writes the JSON.
    UnitTestRecord rec;
    rec.name = t;
    rec.passed = true;
    rec.metrics.push_back({t, 1.5, t, true});
    UnitTestRecord parent;
    parent.name = t;
    parent.passed = true;
    TempFile f;
    if (f.fd >= 0 && UnitTestRunner::writeResultFile(f.path, rec) &&
        UnitTestRunner::readResultFile(f.path, parent)) {
        std::vector<UnitTestRecord*> list{&parent};
        Put("perfjson", t, UnitTestRunner::buildResultsJSON(list, 1000, 1, 1, 0));
    }
}

// The performance history of a moving average whose samples hold NaN,
// infinities and ordinary numbers.
void RandomHistory(Texts& r) {
    static const double special[] = {NAN, INFINITY, -INFINITY, 1e308, -0.0, 2.5};
    MovingAverage ma(100, 600);
    const uint64_t past = GetTimeNow() - 1500000;
    const uint32_t samples = 1 + r.pick(4);
    std::string in;
    for (uint32_t i = 0; i < samples; i++) {
        double v = r.pick(2) ? special[r.pick(6)] : (double)r.pick(1000) - 500.0;
        ma.add(v, 1 + r.pick(3), past);
        in += utils::StringFormat("%g ", v);
    }
    Put("perfxml", in, ma.getPerfXML(1000, 3));
    Put("perfhistory", in, ma.getPerfJSON(1000, 3));
}

int RandomRun(uint32_t seed, uint32_t count) {
    Texts texts(seed);
    for (uint32_t i = 0; i < count; i++) {
        RandomText(texts.next(), i);
        if (i % 20 == 0) RandomHistory(texts);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Standard output holds the documents only; the log of cut texts is not
    // part of them.
    utils::LogSystem::SetLogFileOutput(nullptr, false);
    if (argc == 4 && std::strcmp(argv[1], "--random") == 0)
        return RandomRun(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                         static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    const std::vector<std::string> texts = {
        "caf\xc3\xa9",
        "a\tb",
        "<&\"'>",
        "line1\nline2\r\nline3\r",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e e\xcc\x81 \xf0\x9f\x98\x80",
        " \t lead and trail \t ",
        std::string("\x01\x08\x0b\x0c\x1f\x7f", 6),
        "lat\xe9n",
        "\xff\xfe",
        "cut \xe6\x97",
        "\xc0\xaf overlong, \xed\xa0\x80 surrogate, \xef\xbf\xbe nonchar",
        "]]> --> <!-- &amp; &#9;",
        "\xc3\x84rger_1.x-y",
    };
    for (const std::string& t : texts) {
        PutLogAndJoins(t);

        ComponentInfoStruct* c = Zeroed<ComponentInfoStruct>();
        Set(c->name, sizeof(c->name), t);
        Put("component", t, c->toXML(false));
        std::free(c);

        PutRecord<TypeMapEntry>("typeentry", t, &TypeMapEntry::name);

        CrankMapEntry* ce = Zeroed<CrankMapEntry>();
        Set(ce->name, sizeof(ce->name), t);
        Set(ce->script, sizeof(ce->script), "s" + t + "s");
        Put("crank", t, ce->toXML());
        std::free(ce);

        UnitTestRecord rec;
        rec.name = t;
        rec.passed = true;
        rec.metrics.push_back({t, 1.5, t, true});
        std::vector<UnitTestRecord*> list{&rec};
        Put("perfjson", t, UnitTestRunner::buildResultsJSON(list, 1000, 1, 1, 0));

        PutXMLNode(t, false);
        PutRecord<FilterSpec>("filter", t, &FilterSpec::key, &FilterSpec::value);
    }
    return 0;
}
