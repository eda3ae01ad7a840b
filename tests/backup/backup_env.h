#pragma once
// Shared set-up of the backup suite: an install root with a space and Chinese characters, and a
// home directory of the test's own so that nothing reaches the real one.
#include <map>
#include <string>

#include "base/paths.h"
#include "base/target.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/test_support.h"

namespace korvo::test {

class homeOverride {
 public:
  explicit homeOverride(const std::string& home)
      : name_(kWindows ? "USERPROFILE" : "HOME"), saved_(environmentValue(name_)) {
    setEnvironmentValue(name_, home);
  }
  ~homeOverride() { setEnvironmentValue(name_, saved_); }
  homeOverride(const homeOverride&) = delete;
  homeOverride& operator=(const homeOverride&) = delete;

 private:
  std::string name_;
  std::string saved_;
};

// Every regular file below `dir`, by relative path (with "/"), with its bytes; directories as "<dir>".
inline void snapshotInto(const std::string& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
  auto entries = readDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    std::string path = joinPath({dir, e.name});
    std::string key = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.kind == fileKind::directory) {
      out[key] = "<dir>";
      snapshotInto(path, key, out);
    } else {
      out[key] = readText(path);
    }
  }
}

inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  snapshotInto(dir, "", out);
  return out;
}

inline uint32_t modeOf(const std::string& path) {
  auto info = lstatPath(path);
  return info ? info->mode & 0777 : 0;
}

}  // namespace korvo::test
