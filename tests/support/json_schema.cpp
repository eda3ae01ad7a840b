#include "support/json_schema.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/utf8.h"
#include "support/test_support.h"

namespace korvo::test {
namespace {

class reader {
 public:
  explicit reader(std::string_view t) : t_(t) {}

  std::optional<jsonValue> document() {
    auto v = value();
    space();
    // value() stops right after the first value, so `1 2` parses as 1 and is then refused here at
    // byte 2.
    if (v && i_ != t_.size()) return failAt("text after the value");
    return v;
  }
  std::string why;

 private:
  std::nullopt_t failAt(const std::string& what) {
    // The first reason wins, because a later one could only describe a consequence of it. The byte
    // offset is counted from 0.
    if (why.empty()) why = what + " at byte " + std::to_string(i_);
    return std::nullopt;
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    // substr() shortens itself at the end of the text, so a cut-off word such as `tru` compares
    // unequal without reading past the end. The position moves only on a match, which lets value()
    // try one word after another.
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  std::optional<jsonValue> value() {
    space();
    if (i_ >= t_.size()) return failAt("end of text");
    jsonValue v;
    char c = t_[i_];
    if (c == '{') return object();
    if (c == '[') return array();
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      v.type = jsonValue::kind::string;
      v.text = *s;
      return v;
    }
    if (literal("true") || literal("false")) {
      v.type = jsonValue::kind::boolean;
      // The word is already consumed, so its last two letters tell which one it was: "ue" for
      // true, "se" for false.
      v.boolean = t_[i_ - 1] == 'e' && t_[i_ - 2] == 'u';
      return v;
    }
    if (literal("null")) return v;
    // Whatever matched nothing above is tried as a number, so a stray letter is reported as "a
    // value" expected.
    return numberValue();
  }

  // The kind follows the spelling and not the size: `10` is an integer, while `10.0` and `1e1` are
  // numbers. The scan enforces the grammar first, because strtod alone would also accept forms
  // such as `.5` or `1.`.
  std::optional<jsonValue> numberValue() {
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    bool integer = true;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
      return i_ > from;
    };
    size_t first = i_;
    if (!digits()) return failAt("a value");
    // `0` and `0.5` pass since their digit run is one long; `01` has a run of two that starts with
    // 0 and is refused.
    if (t_[first] == '0' && i_ - first > 1) return failAt("leading zero");
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      integer = false;
      if (!digits()) return failAt("fraction digits");
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      integer = false;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return failAt("exponent digits");
    }
    jsonValue v;
    v.type = integer ? jsonValue::kind::integer : jsonValue::kind::number;
    v.number = std::strtod(std::string(t_.substr(start, i_ - start)).c_str(), nullptr);
    return v;
  }

  std::optional<std::string> string() {
    ++i_;
    std::string out;
    while (i_ < t_.size() && t_[i_] != '"') {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c < 0x20) return failAt("control character in a string");
      if (c != '\\') {
        auto [rune, used] = decodeUtf8(t_.substr(i_));
        if (rune == kInvalidRune) return failAt("invalid UTF-8");
        out.append(t_.substr(i_, used));
        i_ += used;
        continue;
      }
      if (++i_ >= t_.size()) break;
      char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > t_.size()) return failAt("short \\u escape");
          char32_t r = static_cast<char32_t>(std::strtoul(std::string(t_.substr(i_, 4)).c_str(), nullptr, 16));
          i_ += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            if (i_ + 6 > t_.size() || t_.substr(i_, 2) != "\\u") return failAt("lone high surrogate");
            char32_t low = static_cast<char32_t>(std::strtoul(std::string(t_.substr(i_ + 2, 4)).c_str(), nullptr, 16));
            if (low < 0xDC00 || low >= 0xE000) return failAt("lone high surrogate");
            i_ += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else if (r >= 0xDC00 && r < 0xE000) {
            return failAt("lone low surrogate");
          }
          appendUtf8(out, r);
          break;
        }
        default: return failAt("unknown escape");
      }
    }
    if (i_ >= t_.size()) return failAt("unterminated string");
    ++i_;
    return out;
  }

  std::optional<jsonValue> array() {
    ++i_;
    jsonValue v;
    v.type = jsonValue::kind::array;
    space();
    if (i_ < t_.size() && t_[i_] == ']') return ++i_, v;
    while (true) {
      // A comma leads straight back to here, so the trailing comma in `[1,]` fails: `]` does not
      // start a value.
      auto item = value();
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
      space();
      if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
      if (i_ < t_.size() && t_[i_] == ']') return ++i_, v;
      return failAt("',' or ']'");
    }
  }

  std::optional<jsonValue> object() {
    ++i_;
    jsonValue v;
    v.type = jsonValue::kind::object;
    space();
    if (i_ < t_.size() && t_[i_] == '}') return ++i_, v;
    while (true) {
      space();
      if (i_ >= t_.size() || t_[i_] != '"') return failAt("a key");
      auto key = string();
      if (!key) return std::nullopt;
      // Refused before the member is added, since find() returns the first match and a second
      // member of that name could not be reached.
      if (v.find(*key) != nullptr) return failAt("repeated key " + *key);
      space();
      if (i_ >= t_.size() || t_[i_] != ':') return failAt("':'");
      ++i_;
      auto member = value();
      if (!member) return std::nullopt;
      v.members.emplace_back(*key, std::move(*member));
      space();
      if (i_ < t_.size() && t_[i_] == ',') { ++i_; continue; }
      if (i_ < t_.size() && t_[i_] == '}') return ++i_, v;
      return failAt("',' or '}'");
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

// Used for enum options. Kinds must agree, so 1 does not equal 1.0, and arrays and objects compare
// unequal even to themselves.
bool sameValue(const jsonValue& a, const jsonValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case jsonValue::kind::string: return a.text == b.text;
    case jsonValue::kind::boolean: return a.boolean == b.boolean;
    case jsonValue::kind::integer:
    case jsonValue::kind::number: return a.number == b.number;
    default: return a.type == jsonValue::kind::null;
  }
}

// An integer also satisfies "number", but 1.0 does not satisfy "integer", as the reader marks it
// by its spelling.
bool hasType(const jsonValue& v, const std::string& type) {
  using k = jsonValue::kind;
  if (type == "object") return v.type == k::object;
  if (type == "array") return v.type == k::array;
  if (type == "string") return v.type == k::string;
  if (type == "boolean") return v.type == k::boolean;
  if (type == "integer") return v.type == k::integer;
  if (type == "number") return v.type == k::integer || v.type == k::number;
  if (type == "null") return v.type == k::null;
  ADD_FAILURE() << "schema type not supported here: " << type;
  return false;
}

// `path` grows with the descent: member `a` of the root is `$.a`, and its second item `$.a[1]`.
// Problems are appended and checking goes on, so one call can report several.
void check(const jsonValue& schema, const jsonValue& v, const std::string& path, std::vector<std::string>& problems) {
  static const char* const kKnown[] = {"$schema", "title", "description", "type", "properties", "required",
                                       "additionalProperties", "items", "enum"};
  for (const auto& [key, ignored] : schema.members) {
    bool known = false;
    for (const char* k : kKnown) known = known || key == k;
    // An ignored keyword would let wrong documents pass unnoticed, so it fails the test at once.
    // It is not added to `problems`, which speak of the value.
    if (!known) ADD_FAILURE() << "schema keyword not supported here: " << key;
  }
  if (const jsonValue* type = schema.find("type"); type != nullptr && !hasType(v, type->text)) {
    problems.push_back(path + ": not of type " + type->text);
    // The other keywords assume the right type, so going on would only pile up follow-up problems.
    return;
  }
  if (const jsonValue* allowed = schema.find("enum")) {
    bool any = false;
    for (const auto& option : allowed->items) any = any || sameValue(option, v);
    if (!any) problems.push_back(path + ": not one of the listed values");
  }
  if (v.type == jsonValue::kind::object) {
    const jsonValue* properties = schema.find("properties");
    if (const jsonValue* required = schema.find("required"))
      for (const auto& name : required->items)
        if (v.find(name.text) == nullptr) problems.push_back(path + ": missing " + name.text);
    const jsonValue* additional = schema.find("additionalProperties");
    for (const auto& [key, member] : v.members) {
      const jsonValue* sub = properties != nullptr ? properties->find(key) : nullptr;
      if (sub != nullptr) {
        check(*sub, member, path + "." + key, problems);
      } else if (additional != nullptr && additional->type == jsonValue::kind::boolean && !additional->boolean) {
        problems.push_back(path + ": unexpected key " + key);
      }
    }
  }
  if (v.type == jsonValue::kind::array) {
    if (const jsonValue* items = schema.find("items"))
      for (size_t i = 0; i < v.items.size(); ++i) check(*items, v.items[i], path + "[" + std::to_string(i) + "]", problems);
  }
}

}  // namespace

// The pointer leads into `members`, so it becomes invalid when that vector changes or the value is
// destroyed.
const jsonValue* jsonValue::find(std::string_view key) const {
  for (const auto& [name, member] : members)
    if (name == key) return &member;
  return nullptr;
}

// A missing key gives a shared null, whose own lookups give null again, so `v["a"]["b"]` needs no
// check in between.
const jsonValue& jsonValue::operator[](std::string_view key) const {
  static const jsonValue kNull;
  const jsonValue* found = find(key);
  return found != nullptr ? *found : kNull;
}

std::optional<jsonValue> parseJson(std::string_view text, std::string* why) {
  reader r(text);
  auto v = r.document();
  // Overwritten on success too, with an empty string.
  if (why != nullptr) *why = r.why;
  return v;
}

std::vector<std::string> schemaProblems(const jsonValue& schema, const jsonValue& value) {
  std::vector<std::string> problems;
  check(schema, value, "$", problems);
  return problems;
}

jsonValue loadSchema(const std::string& name) {
  std::string path = hostPath(std::string(KORVO_TEST_FIXTURES) + "/../../docs/schema/" + name + ".schema.json");
  std::string why;
  // readText() returns a text starting with `<` for an unreadable file, so a missing schema is
  // reported as a parse failure at byte 0.
  auto schema = parseJson(readText(path), &why);
  if (!schema) ADD_FAILURE() << path << ": " << why;
  // The null value has no keywords and would accept anything, but the test has already been marked
  // as failed.
  return schema.value_or(jsonValue{});
}

}  // namespace korvo::test
