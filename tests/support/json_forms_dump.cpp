// Writes random messages whose keys, names and texts hold quotes,
// backslashes, control characters, non-ASCII letters, XML markup and bytes
// that are not UTF-8, with NaN and infinite doubles, together with their
// JSON forms, for a standard JSON reader to check (json_forms_check.py);
// with the argument "xml" also their XML forms (xml_forms_check.py). With
// the argument "header" it writes messages without entries and the header
// form that name tables give instead (form H), with hostile names in the
// tables: the expected values are the texts "from", "to" and "type". With
// the argument "csv" it records messages with hostile names and writes the
// recording's CSV forms (see CSVForms).
//
// Output, per message: "MSG\n", then one line per expected value
//   E <kind> <path> [<value>]
// and the three forms as "<form> <length>\n<bytes>\n" with form J (toJSON),
// T (typed entries), P (plain entries) and, with "xml", X (toXML).  A path is a list of segments
// joined by '/': "s:<key>" a single entry, "m:<map>:<element>" a map element,
// "a:<array>:<index>" an array element, "n:<key>" an attached message that
// the following segments lie in.  Names are in hexadecimal.  Kinds: S text
// (value in hexadecimal), I integer, D double ("%.17g", or "x" when not
// finite), B binary (value: its length), M an attached message.
#include <zulta/Base64.h>
#include <zulta/DataMessage.h>
#include <zulta/MessagePlayer.h>
#include <zulta/Utils.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace tevaku;

namespace {

std::mt19937_64 rng(20261214);

size_t Pick(size_t n) { return (size_t)(rng() % n); }

std::string Hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// With "xml" the XML form is written as well.
bool xmlMode = false;

// A text of hostile pieces; `unique` makes it differ from every other name.
std::string Text(int unique) {
    static const char* pieces[] = {"\"", "\\", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1f",
                                   "\x7f", "/", "\xc3\xa9", "\xe6\x97\xa5", "{", "}", ":",
                                   ",", "[", "]", " ", "a", "Z", "0", "null", "\\u0041",
                                   "\" }, \"x\": {\"type\": \"text",
                                   "<", ">", "&", "'", "&amp;", "&#1;", "]]>", "<!--",
                                   "\" /><data name=\"admin\" type=\"integer\" value=\"1",
                                   "\xef\xbf\xbe", "\xf4\x8f\xbf\xbf",
                                   // not UTF-8: a 0xFF byte, a lone lead byte, Latin-1,
                                   // a surrogate, overlong forms, beyond U+10FFFF
                                   "\xff", "\xc3", "caf\xe9", "\xed\xa0\x80", "\xc0\xaf",
                                   "\xe0\x80\xaf", "\xf0\x80\x80\xaf", "\xf4\x90\x80\x80",
                                   "\xf8\x88\x80\x80\x80", "\x80"};
    const size_t count = sizeof(pieces) / sizeof(pieces[0]);
    std::string s;
    size_t n = Pick(6);
    for (size_t i = 0; i < n; i++) s += pieces[Pick(count)];
    if (unique >= 0) s += "#" + std::to_string(unique);
    return s;
}

// A name that holds the element markers, or makes one beside them, or (for
// a map element's name, `nul`) a NUL byte: the set calls that are given
// such a name refuse it, and only what a call took is expected in the forms.
std::string Marked(const std::string& base, bool nul) {
    static const char* pieces[] = {"_-|", "|-_", "_-[", "]-_", "_-||-_", "_-[]-_", "_-|1|-_",
                                   "_-[a]-_", "|-", "]-", "-_", "_-"};
    const size_t count = sizeof(pieces) / sizeof(pieces[0]);
    std::string piece = nul && Pick(3) == 0 ? std::string("\0", 1) : pieces[Pick(count)];
    switch (Pick(3)) {
    case 0: return base + piece;
    case 1: return piece + base;
    default: return base + piece + "q";
    }
}

double Double() {
    // The %f text keeps 0.5 to 123456.789; not the ones after them.
    static const double values[] = {0.5,     -1e300, 3.14159, -0.0,    1e20,   123456.789,
                                    1e-300,  1.25e-7, 5e-324, M_PI,    -1e-7,  0.1 + 0.2,
                                    1234567.0000001};
    switch (Pick(10)) {
    case 0: return std::nan("");
    case 1: return HUGE_VAL;
    case 2: return -HUGE_VAL;
    case 3: return (double)(int64_t)rng() / 1e9;
    default: return values[Pick(sizeof(values) / sizeof(values[0]))];
    }
}

std::string DoubleText(double v) {
    if (!std::isfinite(v)) return "x";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

int counter = 0;

// Fills m with random entries; lines receive the expected values under
// `prefix`.
//
// Some names are made from a name used before in the same message, so that
// the written forms of two names could meet: that name plus "_base64", its
// Base64 plus "_base64", its Base64 alone; and some arrays and maps take the
// name of an entry, or of a group of the other kind, before them, or that
// name followed by the markers a group takes when its name is taken. Some
// array, map and element names hold element markers or a NUL (see Marked):
// a value is expected only when its set call took it.
void Fill(DataMessage& m, const std::string& prefix, int depth, std::vector<std::string>& lines) {
    size_t entries = Pick(7);
    std::map<std::string, int> used;  // name: 1 an entry, 2 an array, 4 a map
    for (size_t e = 0; e < entries; e++) {
        std::string name = Text(counter++);
        int kind = (int)Pick(depth < 2 ? 8 : 7);
        int as = kind == 5 ? 4 : kind == 6 ? 2 : 1;
        if (!used.empty() && Pick(3) == 0) {
            auto it = std::next(used.begin(), (long)Pick(used.size()));
            std::string coded = base64_encode(it->first) + "_base64";
            std::string made = as != 1 ? it->first
                               : Pick(3) == 0 ? it->first + "_base64"
                               : Pick(2)      ? coded
                                              : coded.substr(0, coded.size() - 7);
            auto had = used.find(made);
            if (!made.empty() && (had == used.end() || !(had->second & as))) name = made;
            // An array or map named after an entry or group with the
            // markers that a group takes when its name is taken.
            if (as != 1 && Pick(2)) name = it->first + (Pick(2) ? "_-[]-_" : "_-||-_");
        }
        if (as != 1 && Pick(5) == 0) name = Marked(name, false);
        used[name] |= as;
        switch (kind) {
        case 0:
        case 1: {
            std::string v = Text(-1);
            if (m.setString(name.c_str(), v.c_str()))
                lines.push_back("E S " + prefix + "s:" + Hex(name) + " " + Hex(v));
            break;
        }
        case 2: {
            int64_t v = Pick(4) ? (int64_t)rng() : INT64_MIN;
            if (m.setInt(name.c_str(), v))
                lines.push_back("E I " + prefix + "s:" + Hex(name) + " " + std::to_string(v));
            break;
        }
        case 3: {
            double v = Double();
            if (m.setDouble(name.c_str(), v))
                lines.push_back("E D " + prefix + "s:" + Hex(name) + " " + DoubleText(v));
            break;
        }
        case 4: {
            std::string v = Text(-1);
            if (m.setData(name.c_str(), v.data(), (uint32_t)v.size()))
                lines.push_back("E B " + prefix + "s:" + Hex(name) + " " +
                                std::to_string(v.size()));
            break;
        }
        case 5: {
            size_t n = 1 + Pick(3);
            for (size_t i = 0; i < n; i++) {
                std::string elem = Text(counter++);
                if (Pick(5) == 0) elem = Marked(elem, true);
                if (Pick(2)) {
                    std::string v = Text(-1);
                    if (m.setString(elem, name.c_str(), v.c_str()))
                        lines.push_back("E S " + prefix + "m:" + Hex(name) + ":" + Hex(elem) +
                                        " " + Hex(v));
                } else {
                    double v = Double();
                    if (m.setDouble(elem, name.c_str(), v))
                        lines.push_back("E D " + prefix + "m:" + Hex(name) + ":" + Hex(elem) +
                                        " " + DoubleText(v));
                }
            }
            break;
        }
        case 6: {
            size_t n = 1 + Pick(3);
            for (size_t i = 0; i < n; i++) {
                int64_t index = (int64_t)(rng() % 2001) - 1000 + (int64_t)i * 2001;
                std::string path = prefix + "a:" + Hex(name) + ":" + std::to_string(index);
                switch (Pick(3)) {
                case 0: {
                    std::string v = Text(-1);
                    if (m.setString(index, name.c_str(), v.c_str()))
                        lines.push_back("E S " + path + " " + Hex(v));
                    break;
                }
                case 1: {
                    int64_t v = (int64_t)rng();
                    if (m.setInt(index, name.c_str(), v))
                        lines.push_back("E I " + path + " " + std::to_string(v));
                    break;
                }
                default: {
                    double v = Double();
                    if (m.setDouble(index, name.c_str(), v))
                        lines.push_back("E D " + path + " " + DoubleText(v));
                }
                }
            }
            break;
        }
        default: {
            DataMessage inner(CTRL_TEST, 2);
            std::string path = prefix + "n:" + Hex(name);
            std::vector<std::string> innerLines{"E M " + path};
            Fill(inner, path + "/", depth + 1, innerLines);
            if (m.setAttachedMessage(name.c_str(), &inner))
                lines.insert(lines.end(), innerLines.begin(), innerLines.end());
        }
        }
    }
}

void Form(char form, const std::string& text) {
    printf("%c %zu\n", form, text.size());
    fwrite(text.data(), 1, text.size(), stdout);
    printf("\n");
}

}  // namespace

// A message without entries and its header form with name tables whose
// names are hostile texts; the first one's are fixed: a double quote in the
// sender's name and a 0xFF byte in the receiver's.
void HeaderForm(int i) {
    std::string from = i == 0 ? "Sensor \"A\"" : Text(-1);
    std::string to = i == 0 ? "\xff" : Text(-1);
    std::string sub = Text(-1);
    std::map<uint32_t, std::string> comps = {{1, from}, {2, to}};
    std::map<uint16_t, std::string> subtypes = {{7, sub}};
    std::map<uint16_t, std::string> subcontexts = {{3, Text(-1)}};
    DataMessage m(MyrType{{7, 9}}, 1);
    m.setTo(2);
    // An empty name is not used: the number is written instead.
    std::string fromText = from.empty() ? "Component 1" : from;
    std::string toText = to.empty() ? "Component 2" : to;
    std::string typeText = sub + ".9";
    printf("MSG\n");
    printf("E S s:%s %s\n", Hex("from").c_str(), Hex(fromText).c_str());
    printf("E S s:%s %s\n", Hex("to").c_str(), Hex(toText).c_str());
    printf("E S s:%s %s\n", Hex("type").c_str(), Hex(typeText).c_str());
    Form('H', m.toJSON(&subtypes, &subcontexts, &comps));
}

std::string HexLine(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += " " + Hex(t);
    return out;
}

// A recording of messages with hostile trigger, type, context and component
// names, and its CSV forms: the recorder's data.csv (form F) and the
// player's export (form X). Before them, one line per record:
//   ROW <serial> <trigger name> <type> <from> <to> <context>
// with the texts in hexadecimal as the kit composes them (the trigger name
// cut to the 126 bytes a record keeps); names that begin with a double
// quote are frequent.
// Takes the log's lines, which would go to the standard output.
struct QuietLog : utils::LogReceiver {
    bool logEntry(utils::LogEntry* entry) override {
        free(entry);
        return true;
    }
};

int CSVForms(int messages) {
    QuietLog quiet;
    utils::LogSystem::SetLogReceiver(&quiet);
    char tmpl[] = "/tmp/zulta_csv_forms_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = std::string(tmpl) + "/rec";
    auto hostile = [](int unique) {
        std::string t = Text(unique);
        return Pick(3) == 0 ? "\"" + t : t;
    };
    std::map<uint16_t, std::string> subtypes, subcontexts;
    std::map<uint32_t, std::string> comps;
    for (uint16_t i = 1; i <= 6; i++) {
        subtypes[i] = hostile(-1);
        subcontexts[i] = hostile(-1);
        comps[i] = hostile(-1);
    }
    comps[7] = "\"";
    subtypes[7] = "\"\"a,b\"";
    std::vector<std::string> rows;
    int rc = 0;
    {
        MessagePlayer rec;
        if (!rec.initWrite(root.c_str(), 0, 0)) rc = 1;
        rec.setSubTypeList(subtypes);
        rec.setSubContextList(subcontexts);
        rec.setComponentNameList(comps);
        for (int i = 0; i < messages && rc == 0; i++) {
            MyrType type{{(uint16_t)(1 + Pick(8)), (uint16_t)Pick(3)}};
            MyrContext context{{(uint16_t)(1 + Pick(8)), (uint16_t)Pick(3)}};
            uint32_t from = (uint32_t)Pick(9), to = (uint32_t)Pick(9);
            DataMessage m(type, from);
            m.setTo(to);
            m.setContextChange(context);
            m.setString(hostile(i).c_str(), hostile(-1).c_str());
            std::string trigger = i == 0 ? "a,b" : i == 1 ? "line\nbreak" : i == 2 ? "x\r\ny" : hostile(-1);
            if (!rec.addMessage(trigger.c_str(), &m)) rc = 1;
            auto comp = [&](uint32_t id) {
                auto it = comps.find(id);
                if (it != comps.end() && !it->second.empty()) return it->second;
                return id ? "Component " + std::to_string(id) : std::string();
            };
            rows.push_back("ROW " + std::to_string(i + 1) +
                           HexLine({trigger.substr(0, 126), type.toString(&subtypes), comp(from),
                                    comp(to), context.toString(&subcontexts)}));
        }
        if (!rec.flushToDisk()) rc = 1;
    }
    std::string file;
    {
        std::ifstream f(root + "/data.csv", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        file = ss.str();
    }
    MessagePlayer player;
    std::string exported = player.initRead(root.c_str(), 2u) ? player.exportToCSV() : "";
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    utils::LogSystem::SetLogReceiver(nullptr);
    if (rc) return rc;
    for (const std::string& r : rows) printf("%s\n", r.c_str());
    Form('F', file);
    Form('X', exported);
    return fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    int messages = argc > 1 ? atoi(argv[1]) : 400;
    if (argc > 2 && strcmp(argv[2], "csv") == 0) return CSVForms(messages);
    xmlMode = argc > 2 && strcmp(argv[2], "xml") == 0;
    if (argc > 2 && strcmp(argv[2], "header") == 0) {
        for (int i = 0; i < messages; i++) HeaderForm(i);
        return fflush(stdout) == 0 ? 0 : 1;
    }
    for (int i = 0; i < messages; i++) {
        DataMessage m(CTRL_TEST, 1);
        std::vector<std::string> lines;
        Fill(m, "", 0, lines);
        printf("MSG\n");
        for (const std::string& l : lines) printf("%s\n", l.c_str());
        Form('J', m.toJSON());
        Form('T', m.getUserEntriesAsJSON(false));
        Form('P', m.getUserEntriesAsJSON(true));
        if (xmlMode) Form('X', m.toXML());
    }
    return fflush(stdout) == 0 ? 0 : 1;
}
