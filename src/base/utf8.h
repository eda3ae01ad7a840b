#pragma once
// UTF-8 is the text form everywhere inside; UTF-16 appears only at Win32 calls.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace korvo {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the first code point: (rune, bytes used). Invalid or truncated input gives
// (kInvalidRune, 1); overlong forms and surrogates count as invalid.
std::pair<char32_t, size_t> decodeUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t rune);
bool validUtf8(std::string_view text);
// Number of code points; an invalid byte counts as one.
size_t utf8Length(std::string_view text);
// Number of UTF-16 code units the text converts to; an invalid byte counts as one.
size_t utf16Length(std::string_view text);
// The first n code points.
std::string utf8Prefix(std::string_view text, size_t n);

// Conversions for the Win32 boundary. Invalid input is refused (nullopt-like: ok=false).
struct utf16Result {
  std::u16string text;
  bool ok = true;
};
utf16Result utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// White space as the tool trims it: ASCII space, \t \n \v \f \r, U+0085, U+00A0 and the
// Unicode space separators.
bool isSpaceRune(char32_t r);
std::string_view trimSpace(std::string_view text);

}  // namespace korvo
