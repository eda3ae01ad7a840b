#pragma once
// A JSON reader and a validator for the part of JSON Schema the documents in docs/schema use:
// type, properties, required, additionalProperties (false), items and enum.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::test {

struct jsonValue {
  enum class kind { null, boolean, integer, number, string, array, object } type = kind::null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<jsonValue> items;
  std::vector<std::pair<std::string, jsonValue>> members;  // in document order

  const jsonValue* find(std::string_view key) const;
  const jsonValue& operator[](std::string_view key) const;  // a null value when missing
};

// The one value of a document (white space around it allowed); nothing when it is not valid JSON
// or holds invalid UTF-8. `why` tells where it failed.
std::optional<jsonValue> parseJson(std::string_view text, std::string* why = nullptr);

// The problems of `value` against `schema`, each with its path ("$.checks[2].level"); empty when it fits.
std::vector<std::string> schemaProblems(const jsonValue& schema, const jsonValue& value);

// The schema file docs/schema/<name>.schema.json of the source tree.
jsonValue loadSchema(const std::string& name);

}  // namespace korvo::test
