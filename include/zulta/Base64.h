// Base64: bytes to text and back with the standard alphabet ("+", "/") and
// "=" padding, without line breaks.  Decoding stops, without error, at the
// first "=" or the first character outside the alphabet and returns the
// bytes of the valid leading part.
#ifndef ZULTA_BASE64_H
#define ZULTA_BASE64_H

#include <cstdint>
#include <string>

std::string base64_encode(unsigned char const* bytes, uint32_t len);
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);
// The text up to its terminating zero; a null pointer gives the empty result.
std::string base64_decode(const char* text);

namespace tevaku {

bool Base64_UnitTest();
// Registers the self-test "base64" with the self-test runner.
void Register_Base64_Tests();

}  // namespace tevaku

#endif
