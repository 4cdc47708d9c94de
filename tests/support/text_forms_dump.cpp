// Writes the XML and JSON texts that the kit's text writers make for a set
// of hostile texts (text_forms_check.py reads them with Python's standard
// readers). One line per document: writer, input and document, the last two
// in hexadecimal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zulta/ComponentMemory.h>
#include <zulta/MemoryMaps.tpl>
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

}  // namespace

int main() {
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
        // Only texts whose every byte these writers keep as it is: UTF-8
        // without control characters other than tab and line ends.
        const bool plain = toXMLStringUTF8(t).find("\xef\xbf\xbd") == std::string::npos;

        std::string logBlock(24 + t.size() + 1, '\0');
        utils::LogEntry* e = reinterpret_cast<utils::LogEntry*>(&logBlock[0]);
        e->size = static_cast<uint32_t>(logBlock.size());
        e->setText(const_cast<char*>(t.data()), static_cast<uint32_t>(t.size()));
        Put("log", t, e->toXML());

        std::map<std::string, std::string> values{{"k", t}};
        Put("joinxml", t, utils::TextJoinXML(values, "item", "list"));
        std::map<std::string, std::string> keys{{t, "v"}};
        Put("joinxmlkey", t, utils::TextJoinXML(keys, "item", "list"));

        ComponentInfoStruct* c = Zeroed<ComponentInfoStruct>();
        Set(c->name, sizeof(c->name), t);
        Put("component", t, c->toXML(false));
        std::free(c);

        TypeMapEntry* te = Zeroed<TypeMapEntry>();
        Set(te->name, sizeof(te->name), t);
        Put("typeentry", t, te->toXML());
        std::free(te);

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

        if (plain) {
            XMLNode n = XMLNode::createXMLTopNode("a");
            n.addAttribute("v", t.c_str());
            char* x = n.createXMLString(0, nullptr);
            Put("xmlnode", t, x);
            freeXMLString(x);

            FilterSpec* f = Zeroed<FilterSpec>();
            Set(f->key, sizeof(f->key), t);
            Set(f->value, sizeof(f->value), t);
            Put("filter", t, f->toXML());
            std::free(f);
        }
    }
    return 0;
}
