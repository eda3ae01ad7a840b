#include "frame/app.h"

#include <chrono>

#include "base/duration.h"
#include "base/format.h"
#include "console/prompt.h"
#include "frame/command.h"
#include "frame/layout.h"
#include "frame/lock.h"
#include "base/paths.h"
#include "base/redact.h"
#include "platform/fs.h"
#include "platform/stdio.h"
#include "platform/system.h"
#include "base/target.h"

namespace korvo {

app::app(std::string r, std::string lDir, std::string dbPath, writer& o, writer& e)
    : root(std::move(r)),
      binary(joinPath({root, "korvo", std::string("korvo-pro") + kExeSuffix})),
      pidFile(joinPath({lDir, "korvo-pro.pid"})),
      properties(joinPath({root, "application.properties"})),
      logDir(std::move(lDir)),
      databasePath(std::move(dbPath)),
      lockFile(joinPath({logDir, ".korvo-manager.lock"})),
      out(o),
      errOut(e),
      ui(newConsoleUI(o, e)),
      logger(joinPath({logDir, "manager.log"})) {}

std::string app::logFile() const { return joinPath({logDir, "korvo.log"}); }

Error app::usage(Error err) {
  out.write(usageText() + "\n");
  return err;
}

std::string app::binaryManagerPath() const {
  auto exe = executablePath();
  if (!exe) return joinPath({root, "bin", std::string("korvo-manager") + kExeSuffix});
  auto abs = absPath(*exe);
  return abs ? *abs : *exe;
}

Result<std::unique_ptr<app>> newAppAt(const std::string& root, writer& out, writer& errOut) {
  std::string propertiesPath = joinPath({root, "application.properties"});
  runtimePaths paths = resolvedRuntimePaths(root, propertiesPath);
  if (Error e = makeDirs(paths.logDir, 0755)) return fail(errorf("无法创建运行目录 %s: %w", paths.logDir, e));
  return std::make_unique<app>(root, paths.logDir, paths.databasePath, out, errOut);
}

Result<std::unique_ptr<app>> newApp() {
  auto exe = executablePath();
  if (!exe) return fail(errorf("无法定位管理器: %w", exe.error()));
  auto abs = absPath(*exe);
  if (!abs) return fail(errorf("无法解析管理器路径: %w", abs.error()));
  std::string root = dirName(dirName(*abs));
  return newAppAt(root, standardOutput(), standardError());
}

Error runLogged(app& a, const std::string& loggedCommand, const std::string& startMessage, bool takeLock,
                const std::function<Error()>& body) {
  auto started = std::chrono::steady_clock::now();
  fileLock lock;
  if (takeLock) {
    auto taken = acquireFileLock(a.lockFile);
    if (!taken) return taken.error();
    lock = std::move(*taken);
  }
  a.logger.write("INFO", loggedCommand, startMessage);
  Error result = body();
  std::string elapsed = logDuration(std::chrono::steady_clock::now() - started);
  if (result) {
    a.logger.write("ERROR", loggedCommand, sformat("失败 duration=%s error=%v", elapsed, result));
  } else {
    a.logger.write("INFO", loggedCommand, sformat("完成 duration=%s", elapsed));
  }
  lock.release();
  return result;
}

const commandSpec* findCommand(std::string_view word) {
  for (const auto& row : commandTable())
    if (row.word == word) return &row;
  return nullptr;
}

bool commandAvailable(const std::string& command) {
  const commandSpec* row = findCommand(command);
  return row != nullptr && row->handler != nullptr;
}

bool commandNeedsLock(const std::string& command, const argList& rest) {
  const commandSpec* row = findCommand(command);
  return row != nullptr && row->needsLock != nullptr && row->needsLock(rest);
}

Error app::run(const argList& args) {
  if (args.empty()) {
    commandHandler menu = mainMenuHandler();
    if (menu != nullptr && terminalAttached(standardStream::input)) return menu(*this, args);
    out.write(usageText() + "\n");
    return {};
  }
  const std::string& command = args[0];
  argList rest(args.begin() + 1, args.end());
  // The command word is redacted together with its arguments: "-p secret" typed in its place
  // must not leave the secret in the log, as word or as argument.
  const argList logged = sanitizeArgList(args);
  return runLogged(*this, logged.front(), "开始 args=" + joinArgs(std::span(logged).subspan(1)),
                   commandNeedsLock(command, rest), [&] { return dispatch(command, rest); });
}

void menuAction(app& a, const argList& args) {
  if (Error e = a.run(args)) a.ui.error("%v", e);
}

void confirmedAction(app& a, lineReader& in, const char* question, const argList& args) {
  auto yes = menuConfirm(in, a.out, question);
  if (yes && *yes) menuAction(a, args);
}

Error app::dispatch(const std::string& command, const argList& rest) {
  const commandSpec* row = findCommand(command);
  if (row == nullptr || row->handler == nullptr) return usage(errorf("未知命令: %s", command));
  return row->handler(*this, rest);
}

std::string usageText() {
  std::string text = "用法: korvo-manager <命令> [选项]\n\n命令:";
  for (const auto& row : commandTable()) {
    if (row.usageColumn.empty()) continue;
    text += "\n" + sformat("  %-22s%s", std::string(row.usageColumn), std::string(row.description));
  }
  return text;
}

int korvoMain(const argList& args) {
  auto context = newApp();
  Error err;
  if (!context) {
    err = context.error();
  } else {
    err = (*context)->run(args);
  }
  if (!err) return 0;
  if (auto code = err.exitCode()) return *code;
  if (context) {
    (*context)->ui.error("%v", err);
  } else {
    standardError().write("错误: " + err.message() + "\n");
  }
  return 1;
}

}  // namespace korvo
