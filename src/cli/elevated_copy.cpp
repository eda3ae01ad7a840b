/*
 * Recognises the three-argument "service" line of an elevated copy and cuts its two paths out
 * after their option prefixes.
 */
#include "cli/elevated_copy.h"

#include "base/format.h"
#include "base/paths.h"
#include "platform/elevation.h"

namespace korvo {

std::optional<Result<runtimePaths>> elevatedCopyPaths(const argList& args) {
  if (args.size() != 3 || args[0] != "service" || !args[1].starts_with(kElevatedRuntimeDirOption) ||
      !args[2].starts_with(kElevatedDatabaseOption))
    return std::nullopt;
  runtimePaths paths{args[1].substr(kElevatedRuntimeDirOption.size()), args[2].substr(kElevatedDatabaseOption.size())};
  // A relative path in either option fails the line; the error names the first one.
  for (const std::string& path : {paths.logDir, paths.databasePath}) {
    if (!isAbsPath(path)) return fail(errorf("提权参数无效: %s", path));
  }
  return paths;
}

}  // namespace korvo
