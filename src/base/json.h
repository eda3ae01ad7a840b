#pragma once
// A small JSON writer for the documents that scripts read: compact, one document per call chain,
// keys and structure in the caller's order. Every character outside printable ASCII is escaped
// (\uXXXX, surrogate pairs above U+FFFF): a reader that decodes the bytes in any code page, such as
// Windows PowerShell 5.1 in code page 936, gets the same document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvo {

// The text as a pure-ASCII JSON string literal; a byte that is not valid UTF-8 becomes U+FFFD so
// that the document stays valid.
std::string jsonQuote(std::string_view text);

class jsonWriter {
 public:
  jsonWriter& beginObject();
  jsonWriter& endObject();
  jsonWriter& beginArray();
  jsonWriter& endArray();
  // The key of the next value inside an object.
  jsonWriter& key(std::string_view name);

  jsonWriter& value(std::string_view text);
  jsonWriter& value(const char* text) { return value(std::string_view(text)); }
  jsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  jsonWriter& value(int64_t number);
  jsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
  jsonWriter& value(uint64_t number);
  jsonWriter& value(bool flag);

  template <typename V>
  jsonWriter& field(std::string_view name, const V& v) {
    return key(name).value(v);
  }

  // The document so far followed by a line feed.
  std::string text() const { return text_ + "\n"; }

 private:
  void separate();
  std::string text_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

}  // namespace korvo
