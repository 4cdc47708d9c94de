// HTML: entity escaping and unescaping, MIME types of file names and the
// parts of a URL (namespace tevaku::html). All functions work byte by byte
// on 8-bit text and keep no state.
#ifndef ZULTA_HTML_H
#define ZULTA_HTML_H

#include <cstdint>
#include <string>

namespace tevaku {
namespace html {

// Plain text from form- or entity-encoded text: '+' to blank, "&...;"
// references, then "%xx" escapes. Bytes produced by one step are never
// decoded again by a later one.
std::string DecodeHTML(const std::string& text);
// Text safe for XML/HTML attribute values and element text.
std::string EncodeHTML(const std::string& text);
// The byte a named entity (without '&' and ';') stands for; a blank if unknown.
char HTML2Char(const char* name);

// False when the MIME type names text ("text" or "json" anywhere, any case).
bool IsMimeBinary(const char* type);
// Writes the MIME type of filename into dest (maxsize bytes with terminator).
bool GetMimeType(char* dest, const char* filename, uint32_t maxsize, bool& isBinary);
bool GetMimeType(char* dest, const char* filename, uint32_t maxsize);

// Parts of a URL; empty (or 0) when the URL lacks the part.
std::string GetProtocolFromURL(const std::string& url);
std::string GetAuthenticationFromURL(const std::string& url);
std::string GetUsernameFromURL(const std::string& url);
std::string GetPasswordFromURL(const std::string& url);
std::string GetHostFromURL(const std::string& url);
uint16_t GetPortFromURL(const std::string& url);
std::string GetURIFromURL(const std::string& url);

// The module's embedded self-test.
bool HTML_UnitTest();

}  // namespace html

// Registers the HTML self-test ("html") with the self-test runner.
void Register_HTML_Tests();

}  // namespace tevaku

#endif
