#include "frame/layout.h"

#include "base/paths.h"
#include "frame/properties.h"
#include "base/utf8.h"
#include "platform/system.h"
#include "base/target.h"

namespace korvo {
namespace {

// A line feed inside a path would end its line early and let the rest be read as another property.
std::string withoutLineFeeds(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\n') out.push_back(c);
  return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again. `from` must not be empty, or the loop would never end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string backupDirOf(const std::string& root) { return joinPath({root, "backup"}); }

std::string homeDirectory() { return environmentValue(kWindows ? "USERPROFILE" : "HOME"); }

std::string resolveConfiguredPath(const std::string& root, std::string_view configured, const std::string& fallback) {
  std::string value = trimSpace(configured).empty() ? fallback : std::string(configured);
  value = replaceAll(value, "${user.home}", homeDirectory());
  // A relative value hangs off the install root, not the working directory: with root /opt/korvo,
  // data/logs becomes /opt/korvo/data/logs.
  if (!isAbsPath(value)) return joinPath({root, value});
  return cleanPath(value);
}

runtimePaths resolvedRuntimePaths(const std::string& root, const std::string& propertiesPath) {
  propertyTable application = readProperties(propertiesPath);
  propertyTable service = readProperties(joinPath({root, kServiceConfigName}));
  auto pick = [&](const char* key) {
    std::string v = service.get(key);
    return v.empty() ? application.get(key) : v;
  };
  std::string home = homeDirectory();
  runtimePaths paths;
  paths.logDir = resolveConfiguredPath(root, pick(kLogPathKey), joinPath({home, ".korvo-v4", "logs"}));
  paths.databasePath = resolveConfiguredPath(root, pick(kDbPathKey), joinPath({home, ".korvo-v4", "db", "korvo"}));
  return paths;
}

Error writeServiceConfig(const std::string& root, std::string_view logDir, std::string_view databasePath) {
  std::string content = std::string(kLogPathKey) + "=" + withoutLineFeeds(logDir) + "\n" + kDbPathKey + "=" +
                        withoutLineFeeds(databasePath) + "\n";
  replaceOptions options;
  options.mode = 0644;
  options.retryRenameAfterDelete = true;
  return replaceFile(joinPath({root, kServiceConfigName}), content, ".korvo-service-*.tmp", options);
}

}  // namespace korvo
