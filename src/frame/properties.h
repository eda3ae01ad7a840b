#pragma once
// The key=value syntax shared by application.properties, .korvo-service.properties, backup
// descriptors and the update manifest, and the files the tool replaces in one step.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

struct durableWrites;

class propertyTable {
 public:
  // A missing key reads as empty text, like an empty value.
  std::string get(std::string_view key) const;
  void set(std::string key, std::string value) { values_[std::move(key)] = std::move(value); }
  bool contains(std::string_view key) const { return values_.find(key) != values_.end(); }
  size_t size() const { return values_.size(); }
  const std::map<std::string, std::string, std::less<>>& all() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Never fails: a file that cannot be read gives an empty table.
propertyTable readProperties(const std::string& path);
// For bytes in memory; a line longer than 65,535 bytes ends the scan quietly.
propertyTable parsePropertyBytes(std::string_view bytes);
// Sets one key, keeping every other line. A missing file is created; a file that exists but
// cannot be read is an error and stays as it was.
Error updateProperty(const std::string& path, std::string_view key, std::string_view value);
Error writePID(const std::string& path, int64_t pid);

// Writes `bytes` to a new temporary file beside `path` (named by `tempPattern`), flushes it to
// stable storage and renames it over `path`; the temporary file never outlives a failure.
struct replaceOptions {
  uint32_t mode = 0644;
  bool ignoreModeFailure = false;
  bool sync = true;
  // If the rename fails, delete the target and rename once more.
  bool retryRenameAfterDelete = false;
  // With sync: how the file and then its directory reach stable storage (tests record the order).
  const durableWrites* durable = nullptr;
};
Error replaceFile(const std::string& path, std::string_view bytes, std::string_view tempPattern,
                  const replaceOptions& options);

}  // namespace korvo
