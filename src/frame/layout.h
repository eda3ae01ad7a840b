#pragma once
// The installation layout and the runtime paths resolved from the configuration files.
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

inline constexpr const char* kServiceConfigName = ".korvo-service.properties";
inline constexpr const char* kLogPathKey = "korvo.log.path";
inline constexpr const char* kDbPathKey = "korvo.db.path";

struct runtimePaths {
  std::string logDir;
  std::string databasePath;
};

// <root>/backup: the backups, and beside them the staging, trash and partial downloads of a change.
std::string backupDirOf(const std::string& root);

// The current user's home directory (USERPROFILE on Windows, HOME elsewhere); may be empty.
std::string homeDirectory();

runtimePaths resolvedRuntimePaths(const std::string& root, const std::string& propertiesPath);
std::string resolveConfiguredPath(const std::string& root, std::string_view configured, const std::string& fallback);
Error writeServiceConfig(const std::string& root, std::string_view logDir, std::string_view databasePath);

}  // namespace korvo
