// xml_parser: character encodings, module options, file reading and the
// Base64 tool.
#include <zulta/xml_parser.h>
#include "xml_parser_impl.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <strings.h>

namespace tevaku {

using namespace xmlimpl;

// ---------------------------------------------------------------------------
// Options and encodings

char XMLNode::setGlobalOptions(XMLCharEncoding _characterEncoding, char _guessWideCharChars,
                               char _dropWhiteSpace) {
    // Both flags are stored before the encoding is checked, so they change even when the call
    // returns 1 for an unknown encoding.
    guessWideCharChars = _guessWideCharChars != 0;
    dropWhiteSpace = _dropWhiteSpace != 0;
    switch (_characterEncoding) {
    case encoding_UTF8:
        characterEncoding = encoding_UTF8;
        // Each known encoding sets the encoding value and its matching byte table together, then
        // returns 0.
        XML_ByteTable = XML_utf8ByteTable;
        return 0;
    case encoding_ascii:
        characterEncoding = encoding_ascii;
        XML_ByteTable = XML_asciiByteTable;
        return 0;
    case encoding_ShiftJIS:
        characterEncoding = encoding_ShiftJIS;
        XML_ByteTable = XML_sjisByteTable;
        return 0;
    }
    // Any other encoding value leaves the encoding and the byte table as they were and reports 1.
    return 1;
}

// Guesses whether a buffer holds 4-byte wide characters: a byte-order mark in the first two bytes
// decides at once; otherwise the text counts as wide when more than half of the sampled units lie
// in 0..255, or when any sampled unit is zero.
bool myIsTextWideChar(const void* b, int32_t len) {
    // Only whole 4-byte units are looked at: a block whose length is not a
    // multiple of the unit size is not wide text.
    if (!b || len < (int32_t)sizeof(int32_t) || len % (int32_t)sizeof(int32_t) != 0) return false;
    const unsigned char* bytes = (const unsigned char*)b;
    uint16_t first16;
    memcpy(&first16, bytes, sizeof(first16));
    // The first two bytes are read in host order, so a byte-order mark in either order is
    // accepted.
    if (first16 == 0xFFFE || first16 == 0xFEFF) return true;
    int32_t units = len / 4;
    // At most 256 units (1024 bytes) are sampled, which keeps the cost bounded on large files.
    if (units > 256) units = 256;
    int32_t small = 0;
    bool zero = false;
    for (int32_t i = 0; i < units; i++) {
        int32_t u;
        memcpy(&u, bytes + (size_t)i * 4, sizeof(u));
        if (u >= 0 && u < 256) small++;
        if (u == 0) zero = true;
    }
    // For example, with 100 units and 51 of them below 256, 51 > 50 makes it wide; with exactly 50
    // the answer falls to the zero test.
    if (small > units / 2) return true;
    return zero;
}

// Converts in two passes under the current C locale: the first measures the multibyte length and
// the second fills a malloc'd buffer that the caller frees. Null input, an unconvertible character
// or a failed allocation give nullptr.
char* myWideCharToMultiByte(const wchar_t* s) {
    if (!s) return nullptr;
    mbstate_t st;
    memset(&st, 0, sizeof(st));
    const wchar_t* src = s;
    size_t n = wcsrtombs(nullptr, &src, 0, &st);
    if (n == (size_t)-1) return nullptr;
    char* out = (char*)malloc(n + 1);
    if (!out) return nullptr;
    // The shift state and the source pointer start fresh, so the real pass matches the measuring
    // pass.
    memset(&st, 0, sizeof(st));
    src = s;
    // The n + 1 limit leaves room for the terminator.
    if (wcsrtombs(out, &src, n + 1, &st) == (size_t)-1) {
        free(out);
        return nullptr;
    }
    out[n] = 0;
    return out;
}

// Picks an encoding in three steps: a UTF-8 byte-order mark, then a scan that checks multibyte
// sequences, then, if asked, the encoding attribute in the first 200 bytes, which can override the
// scan.
XMLNode::XMLCharEncoding XMLNode::guessCharEncoding(void* buffer, int32_t l,
                                                    char useXMLEncodingAttribute) {
    // Missing input, or input of 24 bytes or fewer, yields the enum value 0 rather than a guess.
    if (!buffer || l <= 24) return (XMLCharEncoding)0;
    if (guessWideCharChars && myIsTextWideChar(buffer, l)) return (XMLCharEncoding)0;
    const unsigned char* b = (const unsigned char*)buffer;
    if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return encoding_UTF8;

    XMLCharEncoding bestGuess = encoding_UTF8;
    int32_t i = 0;
    while (i < l) {
        unsigned char c = b[i];
        if (c == 0) break;
        int32_t n = XML_utf8ByteTable[c];
        bool bad = false;
        // Each continuation byte must have the top bits 10. For example, a lead byte whose table
        // length is 2 followed by '(' (0x28, top bits 00) downgrades the guess to ascii. The scan
        // stops at the buffer end, so a sequence cut off there is not flagged.
        for (int32_t k = 1; k < n && i + k < l; k++) {
            if ((b[i + k] & 0xC0) != 0x80) {
                bad = true;
                break;
            }
        }
        if (bad) {
            bestGuess = encoding_ascii;
            break;
        }
        i += n;
    }
    if (!useXMLEncodingAttribute) return bestGuess;

    // The copy is NUL-terminated, so strstr cannot run past the first 200 bytes.
    char head[201];
    int32_t hl = l < 200 ? l : 200;
    memcpy(head, b, (size_t)hl);
    head[hl] = 0;
    const char* p = strstr(head, "encoding");
    if (!p) return bestGuess;
    // Skips the 8 letters of "encoding" before looking for '=' and the opening quote.
    p += 8;
    while (IsWhite(*p)) p++;
    if (*p != '=') return bestGuess;
    p++;
    while (IsWhite(*p)) p++;
    if (*p != '"' && *p != '\'') return bestGuess;
    p++;
    while (IsWhite(*p)) p++;
    if (strncasecmp(p, "utf-8", 5) == 0 || strncasecmp(p, "utf8", 4) == 0) {
        // A declared UTF-8 that the scan contradicts gives the value 0 instead of either encoding.
        if (bestGuess == encoding_ascii) return (XMLCharEncoding)0;
        return encoding_UTF8;
    }
    if (strncasecmp(p, "shiftjis", 8) == 0 || strncasecmp(p, "shift-jis", 9) == 0 ||
        strncasecmp(p, "sjis", 4) == 0)
        return encoding_ShiftJIS;
    // Any other declared name is treated as ascii.
    return encoding_ascii;
}

// ---------------------------------------------------------------------------
// Files

XMLNode XMLNode::parseFile(const char* filename, const char* tag, XMLResults* pResults) {
    // Line and column start at 0, so errors found before parsing report no position.
    if (pResults) {
        pResults->nLine = 0;
        pResults->nColumn = 0;
    }
    // The 'e' mode flag asks for close-on-exec where the C library supports it.
    FILE* f = filename ? fopen(filename, "rbe") : nullptr;
    if (!f) {
        if (pResults) pResults->error = eXMLErrorFileNotFound;
        return XMLNode();
    }
    long l = -1;
    if (fseek(f, 0, SEEK_END) == 0) l = ftell(f);
    // The size limit keeps the length within the int32_t casts used below.
    if (l <= 0 || l > 0x7FFFFFF0L || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        // An empty file reports eXMLErrorEmpty; seek or tell failures and oversize files report
        // eXMLErrorFileNotFound.
        if (pResults) pResults->error = l == 0 ? eXMLErrorEmpty : eXMLErrorFileNotFound;
        return XMLNode();
    }
    // Four spare bytes hold a 4-byte zero terminator, which ends both narrow text and 4-byte wide
    // text.
    char* buf = (char*)malloc((size_t)l + 4);
    if (!buf) {
        fclose(f);
        if (pResults) pResults->error = eXMLErrorEmpty;
        return XMLNode();
    }
    size_t got = fread(buf, 1, (size_t)l, f);
    fclose(f);
    // A short read shrinks the length to the bytes actually read.
    l = (long)got;
    if (l == 0) {
        free(buf);
        if (pResults) pResults->error = eXMLErrorEmpty;
        return XMLNode();
    }
    memset(buf + l, 0, 4);

    char* text = buf;
    char* converted = nullptr;
    if (guessWideCharChars) {
        if (myIsTextWideChar(buf, (int32_t)l)) {
            // Whole 4-byte units followed by a 4-byte NUL: a valid wide text.
            const wchar_t* w = (const wchar_t*)buf;
            // A leading byte-order mark is dropped before conversion.
            if (w[0] == 0xFEFF) w++;
            converted = myWideCharToMultiByte(w);
            if (!converted) {
                free(buf);
                if (pResults) pResults->error = eXMLErrorCharConversionError;
                return XMLNode();
            }
            text = converted;
        } else if (l >= 3 && (unsigned char)buf[0] == 0xEF && (unsigned char)buf[1] == 0xBB &&
                   (unsigned char)buf[2] == 0xBF) {
            // The UTF-8 byte-order mark is skipped only while wide-character guessing is on.
            text = buf + 3;
        }
    }
    if (!converted) {
        // The text ends at its first NUL: a file with anything but NULs
        // after it is refused, since the parse would not see that part.
        int32_t n = (int32_t)(l - (text - buf));
        const char* nul = (const char*)memchr(text, 0, (size_t)n);
        const char* end = text + n;
        const char* after = nul;
        while (after && after < end && *after == 0) after++;
        if (nul && after < end) {
            if (pResults) {
                pResults->error = eXMLErrorNulCharacter;
                int32_t line = 1, col = 1;
                for (int32_t i = 0; i < (int32_t)(nul - text);) {
                    if (text[i] == '\n') {
                        line++;
                        col = 1;
                    } else {
                        col++;
                    }
                    int32_t next = NextChar(text, i);
                    // Stops if NextChar makes no progress, so the loop cannot spin forever.
                    if (next == i) break;
                    i = next;
                }
                pResults->nLine = line;
                pResults->nColumn = col;
            }
            free(buf);
            return XMLNode();
        }
    }
    // Both buffers are freed as soon as parseString returns.
    XMLNode x = parseString(text, tag, pResults);
    free(converted);
    free(buf);
    return x;
}

// Reads up to 200 bytes to guess the encoding and set the global options, then parses the file. On
// any error it prints a message and ends the process with status 255.
XMLNode XMLNode::openFileHelper(const char* filename, const char* tag) {
    FILE* f = filename ? fopen(filename, "rbe") : nullptr;
    if (f) {
        unsigned char head[200];
        size_t n = fread(head, 1, sizeof(head), f);
        fclose(f);
        XMLCharEncoding e = guessCharEncoding(head, (int32_t)n, 1);
        setGlobalOptions(e, guessWideCharChars, dropWhiteSpace);
    }
    XMLResults results;
    results.error = eXMLErrorNone;
    XMLNode x = parseFile(filename, tag, &results);
    if (results.error != eXMLErrorNone) {
        char message[2000];
        // Only eXMLErrorFirstTagNotFound adds the expected tag name to the message.
        bool first = results.error == eXMLErrorFirstTagNotFound;
        snprintf(message, sizeof(message),
                 "XML Parsing error inside file '%s'.\n%s\nAt line %i, column %i.\n%s%s%s",
                 filename ? filename : "", getError(results.error), results.nLine,
                 results.nColumn, first ? "First Tag should be '" : "",
                 first && tag ? tag : "", first ? "'.\n" : "");
        printf("%s", message);
        fflush(stdout);
        exit(255);
    }
    return x;
}

// ---------------------------------------------------------------------------
// Base64 tool

static const char kB64Chars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 the letter's value, 96 '=', 97 white space, 98 illegal, 99 end.
namespace {
// Maps each byte to its Base64 value or to a class code, as described above.
struct B64Table {
    unsigned char v[256];
    B64Table() {
        // Every byte starts as illegal; the alphabet, '=', the four white-space bytes and NUL are
        // then overwritten.
        for (int i = 0; i < 256; i++) v[i] = 98;
        for (int i = 0; i < 64; i++) v[(unsigned char)kB64Chars[i]] = (unsigned char)i;
        v[(unsigned char)'='] = 96;
        v[(unsigned char)'\t'] = 97;
        v[(unsigned char)'\n'] = 97;
        v[(unsigned char)'\r'] = 97;
        v[(unsigned char)' '] = 97;
        v[0] = 99;
    }
};
}  // namespace

static const unsigned char* B64DecodeTable() {
    // The function-local static builds the table once, on first use, with thread-safe
    // initialisation.
    static const B64Table table;
    return table.v;
}

XMLParserBase64Tool::~XMLParserBase64Tool() { freeBuffer(); }

// Resetting buflen to 0 makes the next alloc call start with a fresh malloc.
void XMLParserBase64Tool::freeBuffer() {
    free(buf);
    buf = nullptr;
    buflen = 0;
}

// The buffer only grows and never shrinks. Allocation failure aborts the process.
void XMLParserBase64Tool::alloc(int32_t newsize) {
    if (!buf && newsize) {
        buf = malloc((size_t)newsize);
        if (!buf) abort();
        buflen = newsize;
        return;
    }
    if (newsize > buflen) {
        void* nb = realloc(buf, (size_t)newsize);
        if (!nb) abort();
        buf = nb;
        buflen = newsize;
    }
}

int32_t XMLParserBase64Tool::encodeLength(int32_t inlen, char formatted) {
    // For example, 100 input bytes give (99/3+1)*4+1 = 137 characters; formatted output adds
    // 100/54 = 1 newline, for 138.
    int32_t r = ((inlen - 1) / 3 + 1) * 4 + 1;
    if (formatted) r += inlen / 54;
    return r;
}

// Returns the tool's own buffer, which the next encode or decode on the same tool overwrites.
char* XMLParserBase64Tool::encode(unsigned char* inbuf, unsigned int inlen, char formatted) {
    alloc(encodeLength((int32_t)inlen, formatted));
    char* out = (char*)buf;
    unsigned int groups = inlen / 3;
    int lineGroups = 0;
    const unsigned char* in = inbuf;
    for (unsigned int g = 0; g < groups; g++) {
        // Packs three bytes into 24 bits and emits four 6-bit alphabet indices.
        uint32_t v = ((uint32_t)in[0] << 16) | ((uint32_t)in[1] << 8) | in[2];
        in += 3;
        *out++ = kB64Chars[(v >> 18) & 63];
        *out++ = kB64Chars[(v >> 12) & 63];
        *out++ = kB64Chars[(v >> 6) & 63];
        *out++ = kB64Chars[v & 63];
        // A newline follows every 18 groups, that is, every 72 characters.
        if (formatted && ++lineGroups == 18) {
            *out++ = '\n';
            lineGroups = 0;
        }
    }
    unsigned int rest = inlen - groups * 3;
    // Pads the tail. For example, one leftover byte 0x4D gives 19 and 16, written as "TQ==".
    if (rest == 1) {
        *out++ = kB64Chars[in[0] >> 2];
        *out++ = kB64Chars[(in[0] & 3) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (rest == 2) {
        *out++ = kB64Chars[in[0] >> 2];
        *out++ = kB64Chars[((in[0] & 3) << 4) | (in[1] >> 4)];
        *out++ = kB64Chars[(in[1] & 15) << 2];
        *out++ = '=';
    }
    *out = 0;
    return (char*)buf;
}

// Counts the non-white characters, including '=', and subtracts only the trailing fill characters.
// For example, "TWE=" gives count 4 and pad 1, so (4-1)*3/4 = 2 bytes.
unsigned int XMLParserBase64Tool::decodeSize(const char* data, XMLError* xe) {
    if (xe) *xe = eXMLErrorNone;
    if (!data) return 0;
    const unsigned char* t = B64DecodeTable();
    unsigned int count = 0;
    unsigned int pad = 0;
    for (const unsigned char* p = (const unsigned char*)data; *p; p++) {
        unsigned char v = t[*p];
        if (v < 97) {
            count++;
            if (v == 96) pad++;
            else pad = 0;
        } else if (v == 97) {
            pad = 0;  // white space after the fill characters hides them
        } else {
            if (xe) *xe = eXMLErrorBase64DecodeIllegalCharacter;
            return 0;
        }
    }
    // A count that is not a multiple of 4 sets an error but still returns a size.
    if (count % 4 != 0 && xe) *xe = eXMLErrorBase64DataSizeIsNotMultipleOf4;
    if (count == 0) return 0;
    return (count - pad) * 3 / 4;
}

// Decodes into outBuf (len bytes); *written receives the number of bytes
// written.  0 failure, 1 truncated data, 2 complete.
static unsigned char DecodeCounted(const char* data, unsigned char* outBuf, int32_t len,
                                   XMLError* xe, int32_t* written) {
    if (xe) *xe = eXMLErrorNone;
    *written = 0;
    // Null data counts as complete, with nothing written.
    if (!data) return 2;
    const unsigned char* t = B64DecodeTable();
    const unsigned char* p = (const unsigned char*)data;
    int32_t w = 0;
    // Skips white space and never steps past the NUL, so later calls keep returning the end code.
    auto next = [&]() -> unsigned char {
        unsigned char v;
        while ((v = t[*p]) == 97) p++;
        if (v != 99) p++;
        return v;
    };
    auto fail = [&](XMLError e, unsigned char r) -> unsigned char {
        if (xe) *xe = e;
        *written = w;
        return r;
    };
    for (;;) {
        unsigned char c1 = next();
        if (c1 == 98) return fail(eXMLErrorBase64DecodeIllegalCharacter, 0);
        if (c1 == 99) return fail(eXMLErrorNone, 2);
        // A '=' at the start of a group counts as complete only when the buffer is exactly full.
        if (c1 == 96) {
            if (w == len) return fail(eXMLErrorNone, 2);
            return fail(eXMLErrorBase64DecodeTruncatedData, 1);
        }
        unsigned char c2 = next();
        if (c2 == 98) return fail(eXMLErrorBase64DecodeIllegalCharacter, 0);
        if (c2 == 99 || c2 == 96) return fail(eXMLErrorBase64DecodeTruncatedData, 1);
        // Room is checked before each byte is stored, so decoding never writes past len.
        if (w == len) return fail(eXMLErrorBase64DecodeBufferTooSmall, 0);
        outBuf[w++] = (unsigned char)((c1 << 2) + (c2 >> 4));

        unsigned char c3 = next();
        if (c3 == 98) return fail(eXMLErrorBase64DecodeIllegalCharacter, 0);
        if (c3 == 99) return fail(eXMLErrorBase64DecodeTruncatedData, 1);
        // When the buffer is full, a '=' here is the expected padding. For example, "TWE=" with
        // len 2 writes 77 and 97, then ends complete.
        if (w == len) {
            if (c3 == 96) return fail(eXMLErrorNone, 2);
            return fail(eXMLErrorBase64DecodeBufferTooSmall, 0);
        }
        if (c3 == 96) return fail(eXMLErrorBase64DecodeTruncatedData, 1);
        outBuf[w++] = (unsigned char)(((c2 << 4) & 0xF0) + ((c3 >> 2) & 0x0F));

        unsigned char c4 = next();
        if (c4 == 98) return fail(eXMLErrorBase64DecodeIllegalCharacter, 0);
        if (c4 == 99) return fail(eXMLErrorBase64DecodeTruncatedData, 1);
        if (w == len) {
            if (c4 == 96) return fail(eXMLErrorNone, 2);
            return fail(eXMLErrorBase64DecodeBufferTooSmall, 0);
        }
        if (c4 == 96) return fail(eXMLErrorBase64DecodeTruncatedData, 1);
        outBuf[w++] = (unsigned char)(((c3 << 6) & 0xC0) + c4);
    }
}

// Returns the same status as DecodeCounted but drops the written count.
unsigned char XMLParserBase64Tool::decode(const char* data, unsigned char* outBuf, int32_t len,
                                          XMLError* xe) {
    int32_t written;
    return DecodeCounted(data, outBuf, len, xe, &written);
}

unsigned char* XMLParserBase64Tool::decode(const char* data, int32_t* outlen, XMLError* xe) {
    if (xe) *xe = eXMLErrorNone;
    XMLError sizeError;
    unsigned int size = decodeSize(data, &sizeError);
    if (outlen) *outlen = 0;
    // Empty or illegal input returns nullptr and passes on the error from decodeSize.
    if (size == 0) {
        if (xe) *xe = sizeError;
        return nullptr;
    }
    // One extra byte holds a terminating zero after the data.
    alloc((int32_t)size + 1);
    int32_t written = 0;
    unsigned char r = DecodeCounted(data, (unsigned char*)buf, (int32_t)size, xe, &written);
    // Truncated data (status 1) still returns the bytes decoded so far; only status 0 returns
    // nullptr.
    if (r == 0) return nullptr;
    ((unsigned char*)buf)[written] = 0;
    if (outlen) *outlen = written;
    return (unsigned char*)buf;
}

}  // namespace tevaku
