/*
 * Builds the application context from the place the running manager sits in. newApp turns the
 * executable's path into an install root and passes it to newAppAt, which settles the runtime
 * paths, creates the log directory and constructs the app. The constructor then derives the
 * remaining file paths from those values.
 */
#include "frame/app.h"

#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "frame/layout.h"
#include "frame/lock.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"

namespace korvo {

// Members initialize in the order app.h declares them: pidFile reads lDir before logDir moves it
// away, and lockFile and logger read the finished logDir. Reordering those declarations would
// leave paths built from an emptied string.
app::app(std::string r, std::string lDir, std::string dbPath, writer& o, writer& e)
    : root(std::move(r)),
      binary(joinPath({root, "korvo", std::string("korvo-pro") + kExeSuffix})),
      pidFile(joinPath({lDir, "korvo-pro.pid"})),
      properties(joinPath({root, "application.properties"})),
      logDir(std::move(lDir)),
      databasePath(std::move(dbPath)),
      lockFile(joinPath({logDir, kOperationLockName})),
      out(o),
      errOut(e),
      ui(newConsoleUI(o, e)),
      logger(joinPath({logDir, "manager.log"})) {}

std::string app::logFile() const { return joinPath({logDir, "korvo.log"}); }

std::string app::binaryManagerPath() const {
  auto exe = executablePath();
  if (!exe) return joinPath({root, "bin", std::string("korvo-manager") + kExeSuffix});
  auto abs = absPath(*exe);
  return abs ? *abs : *exe;
}

Result<std::unique_ptr<app>> newAppAt(const std::string& root, writer& out, writer& errOut, const runtimePaths* given) {
  std::string propertiesPath = joinPath({root, "application.properties"});
  runtimePaths paths = given ? *given : resolvedRuntimePaths(root, propertiesPath);
  if (Error e = makeDirs(paths.logDir, 0755)) return fail(errorf("无法创建运行目录 %s: %w", paths.logDir, e));
  return std::make_unique<app>(root, paths.logDir, paths.databasePath, out, errOut);
}

Result<std::unique_ptr<app>> newApp(const runtimePaths* given) {
  auto exe = executablePath();
  if (!exe) return fail(errorf("无法定位管理器: %w", exe.error()));
  auto abs = absPath(*exe);
  if (!abs) return fail(errorf("无法解析管理器路径: %w", abs.error()));
  // Two levels up: /opt/korvo/bin/korvo-manager gives /opt/korvo/bin, then the root /opt/korvo.
  std::string root = dirName(dirName(*abs));
  return newAppAt(root, standardOutput(), standardError(), given);
}

}  // namespace korvo
