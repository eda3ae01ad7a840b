/*
 * Decodes, measures, trims and converts UTF-8 text. The rules for valid input sit in decodeUtf8,
 * and the other functions that read UTF-8 advance by the length it returns. That length is at
 * least 1 for non-empty input, which is what makes their loops end. The functions differ in how
 * they treat kInvalidRune: some stop, some count it as one, and utf8ToUtf16 replaces it.
 */
#include "base/utf8.h"

namespace korvo {

std::pair<char32_t, size_t> decodeUtf8(std::string_view s) {
  if (s.empty()) return {kInvalidRune, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t need;
  char32_t rune;
  char32_t min;
  // min is the smallest value that needs this many bytes. For C3 A9, rune starts as 3 and becomes
  // (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) { need = 1; rune = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; rune = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; rune = c & 0x07; min = 0x10000; }
  else return {kInvalidRune, 1};
  // A failure uses up one byte, not the whole sequence, so decoding resumes at the very next byte
  // and a valid character there is not swallowed.
  if (s.size() < need + 1) return {kInvalidRune, 1};
  for (size_t i = 1; i <= need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kInvalidRune, 1};
    rune = (rune << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 is overlong, ED A0 80 is a surrogate, and
  // F4 90 80 80 is above U+10FFFF.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kInvalidRune, 1};
  return {rune, need + 1};
}

void appendUtf8(std::string& out, char32_t r) {
  // Also catches kInvalidRune, so the bytes appended are valid UTF-8 whatever the caller passes.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUtf8(s.substr(i));
    // A U+FFFD really present in the text is not an error, because kInvalidRune is a different
    // value.
    if (r == kInvalidRune) return false;
    i += n;
  }
  return true;
}

size_t utf8Length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) i += decodeUtf8(s.substr(i)).second;
  return count;
}

size_t utf16Length(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUtf8(s.substr(i));
    // kInvalidRune is itself above 0x10000, so it is excluded first. It counts as one unit,
    // matching the single U+FFFD that utf8ToUtf16 writes.
    count += r != kInvalidRune && r >= 0x10000 ? 2 : 1;
    i += n;
  }
  return count;
}

std::string utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decodeUtf8(s.substr(i)).second;
  return std::string(s.substr(0, i));
}

utf16Result utf8ToUtf16(std::string_view s) {
  utf16Result result;
  result.text.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeUtf8(s.substr(i));
    if (r == kInvalidRune) {
      // Conversion goes on to the end, so text is complete even when ok is false; callers that
      // refuse bad input must test ok.
      result.ok = false;
      r = 0xFFFD;
    }
    if (r >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give D83D and lower ten bits DE00.
      r -= 0x10000;
      result.text.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      result.text.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      result.text.push_back(static_cast<char16_t>(r));
    }
    i += n;
  }
  return result;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  // Three bytes per unit is the worst case, since a surrogate pair takes four bytes for two units.
  out.reserve(s.size() * 3);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// The result is a view into s and lives no longer than its buffer.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = decodeUtf8(s.substr(begin));
    if (r == kInvalidRune || !isSpaceRune(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The decoded length must reach exactly to end. For a space followed by a stray 0x80, start
    // lands on the space with n = 1, so trimming stops and the stray byte is kept.
    auto [r, n] = decodeUtf8(s.substr(start, end - start));
    if (r == kInvalidRune || start + n != end || !isSpaceRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace korvo
