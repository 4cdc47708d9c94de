// libFuzzer entry point for the text readers of the foundation: the JSON
// tokenizer and its lookups, JSON string escaping, HTML entity and URL
// decoding, MIME types, Base64 and the time texts. Where a text is written
// and read back, the round trip must give the value again.
//
// The input is split at its first NUL: the part before it is the text read
// by every reader, the part after it (when there is one) the key that the
// JSON lookups look for; the first eight bytes also make a time value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zulta/Base64.h>
#include <zulta/HTML.h>
#include <zulta/MyrTime.h>
#include <zulta/Utils.h>
#include <zulta/jsmn.h>

using namespace tevaku;

namespace {

void Json(const std::string& text, const std::string& key) {
    jsmn_parser parser;
    jsmn_init(&parser);
    std::vector<jsmntok_t> tokens(64);
    int count = jsmn_parse(&parser, text.data(), text.size(), tokens.data(),
                           (unsigned)tokens.size());
    if (count == JSMN_ERROR_NOMEM) {
        // Again with room for every token.
        jsmn_init(&parser);
        count = jsmn_parse(&parser, text.data(), text.size(), nullptr, 0);
        if (count > 0 && count <= 100000) {
            tokens.resize((size_t)count);
            jsmn_init(&parser);
            count = jsmn_parse(&parser, text.data(), text.size(), tokens.data(),
                               (unsigned)tokens.size());
        }
    }
    if (count <= 0) return;
    const jsmntok_t* t = tokens.data();
    // The lookups read a NUL-terminated text.
    const char* json = text.c_str();
    const char* k = key.c_str();
    const jsmntype_t types[] = {JSMN_UNDEFINED, JSMN_STRING, JSMN_PRIMITIVE, JSMN_OBJECT,
                                JSMN_ARRAY};
    for (jsmntype_t type : types) {
        int valLength = 0;
        GetJSONValue(t, count, json, k, type, valLength);
        GetJSONValueString(t, count, json, k, type, 1, 1);
        GetJSONValueInt64(t, count, json, k, type);
        GetJSONValueUint64(t, count, json, k, type, 0, 2);
        GetJSONValueFloat64(t, count, json, k, type, 2);
        GetJSONArrayIndexes(t, count, json, k, type);
    }
    int shown = count < 64 ? count : 64;
    for (int i = 0; i < shown; i++) {
        int valLength = 0;
        GetJSONTokenLevel(t, i);
        GetJSONToken(t, count, json, k, i, JSMN_UNDEFINED);
        GetJSONValue(t, count, json, i, valLength);
        GetJSONValueString(t, count, json, i);
        GetJSONValueInt64(t, count, json, i);
        GetJSONValueFloat64(t, count, json, i);
        GetJSONChildValueString(t, count, json, k, i, JSMN_UNDEFINED);
        GetJSONChildArrayIndexes(t, count, json, k, i, JSMN_ARRAY);
        GetJSONChildArrayIndexes(t, count, json, i, JSMN_UNDEFINED);
    }
    AddToJSONRoot(json, "\"added\": 1");
    AddToJSONRoot(json, k);
}

// Whether a text is UTF-8 as RFC 3629 has it: no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool IsUTF8(const std::string& s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = (unsigned char)s[i];
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        const unsigned char second = (unsigned char)s[i + 1];
        if (second < lo || second > hi) return false;
        for (size_t k = 2; k < len; k++)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "round trip failed: %s\n", what);
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool utc = [] {
        setenv("TZ", "UTC", 1);
        return true;
    }();
    (void)utc;
    std::string all((const char*)data, size);
    size_t nul = all.find('\0');
    std::string text = all.substr(0, nul);
    std::string key = nul == std::string::npos ? std::string("key") : all.substr(nul + 1);

    Json(text, key);

    // JSON string escaping: what is written is UTF-8 whatever the input
    // holds (bytes that start no character become U+FFFD), and a UTF-8
    // text comes back whole.
    const std::string escaped = utils::EncodeJSON(all);
    Check(IsUTF8(escaped), "JSON string escaping writes UTF-8");
    if (IsUTF8(all)) Check(utils::DecodeJSON(escaped) == all, "JSON string escaping");
    utils::DecodeJSON(text);

    // HTML entities and URLs. A text without tab, line feed and carriage
    // return (which the encoder writes as layout) comes back whole.
    std::string decoded = html::DecodeHTML(text);
    html::EncodeHTML(decoded);
    if (text.find_first_of("\t\n\r") == std::string::npos)
        Check(html::DecodeHTML(html::EncodeHTML(text)) == text, "HTML entities");
    html::GetProtocolFromURL(text);
    html::GetAuthenticationFromURL(text);
    html::GetUsernameFromURL(text);
    html::GetPasswordFromURL(text);
    html::GetHostFromURL(text);
    html::GetPortFromURL(text);
    html::GetURIFromURL(text);
    char mime[64];
    bool binary = false;
    html::GetMimeType(mime, text.c_str(), sizeof(mime), binary);
    html::IsMimeBinary(text.c_str());

    // Base64.
    Check(base64_decode(base64_encode(all)) == all, "Base64");
    base64_decode(text);
    base64_decode(text.c_str());

    // Time texts: any text is read without harm; a time value written in
    // the forms that are read back gives that time again, to the second
    // (the reader keeps no fractions).
    GetTimeFromString(text.c_str());
    uint64_t raw = 0;
    memcpy(&raw, data, size < 8 ? size : 8);
    // From 1970 to the end of 9999, where the four-digit year forms hold.
    const uint64_t first = USEC_YEAR_0_TO_1970;
    const uint64_t span = 253402300800ULL * 1000000ULL;
    uint64_t t = first + raw % span;
    const uint64_t second = t - t % 1000000;
    Check(GetTimeFromString(PrintTimeSortableMicrosecString(t, false).c_str()) == second,
          "sortable time with microseconds");
    Check(GetTimeFromString(PrintTimeSortableString(t, false).c_str()) == second, "sortable time");
    char http[64];
    if (GetHTTPTime(t, http, sizeof(http)))
        Check(GetTimeFromString(http) == second, "HTTP time");
    PrintTimeString(t, false, true, true);
    PrintTimeDifString(raw);
    MyrDateAndTime d = GetDateAndTime(t, false);
    Check(GetTimeFromMyrDateAndTime(d) == second, "date breakdown");
    return 0;
}
