// libFuzzer entry point for the XML reader: parses arbitrary bytes, writes
// what was read back out and parses that again.
#include <zulta/xml_parser.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace tevaku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = (char*)malloc(size + 1);
    if (!text) return 0;
    memcpy(text, data, size);
    text[size] = 0;

    XMLResults r;
    XMLNode root = XMLNode::parseString(text, nullptr, &r);
    XMLNode tagged = XMLNode::parseString(text, "a", nullptr);
    if (!root.isEmpty()) {
        int32_t len = 0;
        char* out = root.createXMLString(1, &len);
        if (out) {
            XMLNode again = XMLNode::parseString(out, nullptr, &r);
            for (int32_t i = 0; i < again.nElement() && i < 16; i++) again.enumContents(i);
            freeXMLString(out);
        }
    }
    XMLNode::guessCharEncoding(text, (int32_t)size, 1);

    XMLParserBase64Tool b64;
    int32_t n = 0;
    b64.decode(text, &n, nullptr);
    free(text);
    return 0;
}
