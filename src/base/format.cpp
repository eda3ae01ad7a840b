/*
 * Expands printf-like format strings over typed arguments, and quotes text for messages.
 * formatImpl scans the format once, collects flags, width, precision and verb into a fieldFormat,
 * lets render choose the text for the argument and pad bring it to width. It also remembers the
 * first error consumed by "%w", which formatList ignores and errorfList turns into the cause. An
 * argument that does not fit its verb is shown in its default form instead of failing.
 */
#include "base/format.h"

#include <cstdio>

#include "base/utf8.h"

namespace korvo {
namespace {

// One parsed conversion; -1 in width or precision means the format gave none, which differs from
// an explicit 0.
struct fieldFormat {
  bool left = false;
  bool zero = false;
  bool plus = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Fills up to the width but never cuts. The length comes from utf8Length, not from the byte count,
// so multi-byte text is not padded too little. Left alignment wins over zero filling.
std::string pad(std::string body, const fieldFormat& s) {
  if (s.width < 0) return body;
  size_t n = utf8Length(body);
  if (n >= static_cast<size_t>(s.width)) return body;
  size_t missing = s.width - n;
  if (s.left) return body + std::string(missing, ' ');
  if (s.zero && s.verb != 's' && s.verb != 'q' && s.verb != 'v') {
    // Zeros go between the sign and the digits: -42 under "%05d" becomes "-0042", not "00-42".
    size_t signAt = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    return body.substr(0, signAt) + std::string(missing, '0') + body.substr(signAt);
  }
  return std::string(missing, ' ') + body;
}

std::string integerText(const fmtArg& a, const fieldFormat& s, int base) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (a.kind() == fmtArg::type::sint || a.kind() == fmtArg::type::boolean) {
    int64_t v = a.sint();
    negative = v < 0;
    // The unsigned negation also holds for the smallest int64_t, whose magnitude does not fit the
    // signed type.
    magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  } else {
    magnitude = a.uint();
  }
  std::string digits;
  // The body runs at least once, so zero gives "0" rather than an empty text.
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0);
  if (negative) return "-" + digits;
  if (s.plus) return "+" + digits;
  return digits;
}

std::string realText(double d, const fieldFormat& s, char verb) {
  char buf[512];
  int precision = s.precision >= 0 ? s.precision : 6;
  if (verb == 'v' || verb == 'g') {
    std::snprintf(buf, sizeof buf, "%g", d);
  } else {
    // The cap keeps the result inside buf: the largest double has 309 digits before the point, and
    // sign, point, 100 decimals and the terminator bring that to 412 bytes.
    std::snprintf(buf, sizeof buf, "%.*f", precision > 100 ? 100 : precision, d);
  }
  return buf;
}

std::string defaultText(const fmtArg& a, const fieldFormat& s) {
  switch (a.kind()) {
    case fmtArg::type::text: return std::string(a.text());
    case fmtArg::type::sint:
    case fmtArg::type::uint: return integerText(a, s, 10);
    case fmtArg::type::real: return realText(a.real(), s, 'v');
    case fmtArg::type::boolean: return a.sint() ? "true" : "false";
    // An empty Error means success and has no message, so it gets a visible placeholder.
    case fmtArg::type::error: return a.error() ? a.error().message() : "<nil>";
  }
  return {};
}

// Each numeric case checks the argument's kind first and breaks on a mismatch, which leads to
// defaultText at the end. "%d" with a text argument therefore prints that text.
std::string render(const fmtArg& a, const fieldFormat& s) {
  switch (s.verb) {
    case 'd':
      if (a.kind() == fmtArg::type::sint || a.kind() == fmtArg::type::uint) return integerText(a, s, 10);
      break;
    case 'x':
      if (a.kind() == fmtArg::type::sint || a.kind() == fmtArg::type::uint) return integerText(a, s, 16);
      break;
    case 'c':
      if (a.kind() == fmtArg::type::sint || a.kind() == fmtArg::type::uint) {
        std::string out;
        appendUtf8(out, static_cast<char32_t>(a.kind() == fmtArg::type::sint ? a.sint() : a.uint()));
        return out;
      }
      break;
    case 'f':
      if (a.kind() == fmtArg::type::real) return realText(a.real(), s, 'f');
      break;
    case 'q': return quoteText(defaultText(a, s));
    case 't':
      if (a.kind() == fmtArg::type::boolean) return a.sint() ? "true" : "false";
      break;
    case 's':
    case 'v':
    case 'w': {
      std::string text = defaultText(a, s);
      if (s.verb == 's' && s.precision >= 0) text = utf8Prefix(text, s.precision);
      return text;
    }
  }
  return defaultText(a, s);
}

struct formatted {
  std::string text;
  // Points at the caller's Error, not at a copy, so it may be used only while the formatting
  // call's arguments are alive.
  const Error* wrapped = nullptr;
};

formatted formatImpl(std::string_view fmt, std::initializer_list<fmtArg> args) {
  formatted result;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      result.text.push_back(c);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      result.text.push_back('%');
      ++i;
      continue;
    }
    fieldFormat s;
    size_t j = i + 1;
    // Zeros are taken as flags here, before the width is read: "%04d" sets zero and then width 4,
    // while in "%10d" the loop stops at 1 and the 0 belongs to the width.
    for (; j < fmt.size(); ++j) {
      if (fmt[j] == '-') s.left = true;
      else if (fmt[j] == '0') s.zero = true;
      else if (fmt[j] == '+') s.plus = true;
      else break;
    }
    for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) s.width = (s.width < 0 ? 0 : s.width) * 10 + (fmt[j] - '0');
    if (j < fmt.size() && fmt[j] == '.') {
      s.precision = 0;
      for (++j; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) s.precision = s.precision * 10 + (fmt[j] - '0');
    }
    // The format ended before a verb, so the unfinished piece is copied as written, from its
    // percent sign on.
    if (j >= fmt.size()) {
      result.text.append(fmt.substr(i));
      break;
    }
    s.verb = fmt[j];
    // Moves to the verb before the missing-argument check, so that both outcomes resume right
    // after it.
    i = j;
    // Too few arguments leave a mark in the text, such as "%!d(MISSING)"; surplus arguments are
    // ignored.
    if (next == args.end()) {
      result.text += "%!";
      result.text.push_back(s.verb);
      result.text += "(MISSING)";
      continue;
    }
    const fmtArg& a = *next++;
    // Later "%w" verbs still print their message, but only the first becomes the cause.
    if (s.verb == 'w' && a.kind() == fmtArg::type::error && result.wrapped == nullptr) result.wrapped = &a.error();
    result.text += pad(render(a, s), s);
  }
  return result;
}

}  // namespace

std::string formatList(std::string_view fmt, std::initializer_list<fmtArg> args) {
  return formatImpl(fmt, args).text;
}

Error errorfList(std::string_view fmt, std::initializer_list<fmtArg> args) {
  formatted f = formatImpl(fmt, args);
  // An empty Error passed to "%w" prints "<nil>" and adds no cause. The result is a failure either
  // way.
  if (f.wrapped != nullptr && *f.wrapped) return Error::wrap(std::move(f.text), *f.wrapped);
  return Error::make(std::move(f.text));
}

namespace {

// Decides which code points quoteText may copy unchanged; the rejected ones would be invisible,
// look like a plain space or alter the layout of the line.
bool printableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;                     // C1 controls
  if (r == 0xA0 || r == 0x1680) return false;                   // Unicode spaces
  if (r >= 0x2000 && r <= 0x200F) return false;                 // spaces, zero-width and marks
  if (r >= 0x2028 && r <= 0x202F) return false;                 // separators, embedding controls, NNBSP
  if (r == 0x205F || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;                 // private use
  if (r >= 0xF0000) return false;                               // supplementary private use planes
  return true;
}

// Writes exactly the given number of digits, highest first: 0x1B with two digits gives "1b", with
// four "001b".
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back("0123456789abcdef"[(v >> shift) & 0xF]);
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [rune, length] = decodeUtf8(text.substr(i));
    // Only one byte is consumed, so decoding resumes at the very next byte and each undecodable
    // byte gets its own escape.
    if (rune == kInvalidRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      i += 1;
      continue;
    }
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printableRune(rune)) {
          // Copies the original bytes, so printable text needs no encoding again.
          out.append(text.substr(i, length));
        } else if (rune < 0x80) {
          out += "\\x";
          appendHex(out, rune, 2);
        } else if (rune <= 0xFFFF) {
          out += "\\u";
          appendHex(out, rune, 4);
        } else {
          out += "\\U";
          appendHex(out, rune, 8);
        }
    }
    i += length;
  }
  out += "\"";
  return out;
}

}  // namespace korvo
