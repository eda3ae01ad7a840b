#include "base/json.h"

#include <cstdio>

#include "base/utf8.h"

namespace korvo {

namespace {

void appendEscape(std::string& out, unsigned unit) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", unit);
  out += escape;
}

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto [rune, used] = decodeUtf8(text.substr(i));
    i += used;
    if (rune == kInvalidRune) rune = 0xFFFD;
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (rune >= 0x20 && rune < 0x7F) {
          out += static_cast<char>(rune);
        } else if (rune < 0x10000) {
          appendEscape(out, static_cast<unsigned>(rune));
        } else {
          const unsigned v = static_cast<unsigned>(rune) - 0x10000;
          appendEscape(out, 0xD800 + (v >> 10));
          appendEscape(out, 0xDC00 + (v & 0x3FF));
        }
    }
  }
  return out + "\"";
}

void jsonWriter::separate() {
  // The key has already written any comma, so its value must not add another. For {"a":1,"b":2}
  // only key("b") finds the flag cleared and writes one.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) text_ += ",";
    first_.back() = false;
  }
}

jsonWriter& jsonWriter::beginObject() {
  // Runs before the push, so the comma is judged by the enclosing container.
  separate();
  text_ += "{";
  first_.push_back(true);
  return *this;
}

jsonWriter& jsonWriter::endObject() {
  text_ += "}";
  // Needs a matching begin call, since popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}

jsonWriter& jsonWriter::beginArray() {
  separate();
  text_ += "[";
  first_.push_back(true);
  return *this;
}

jsonWriter& jsonWriter::endArray() {
  text_ += "]";
  first_.pop_back();
  return *this;
}

jsonWriter& jsonWriter::key(std::string_view name) {
  separate();
  text_ += jsonQuote(name) + ":";
  afterKey_ = true;
  return *this;
}

jsonWriter& jsonWriter::value(std::string_view text) {
  separate();
  text_ += jsonQuote(text);
  return *this;
}

jsonWriter& jsonWriter::value(int64_t number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

jsonWriter& jsonWriter::value(uint64_t number) {
  separate();
  text_ += std::to_string(number);
  return *this;
}

jsonWriter& jsonWriter::value(bool flag) {
  separate();
  text_ += flag ? "true" : "false";
  return *this;
}

}  // namespace korvo
