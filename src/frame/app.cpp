#include "frame/app.h"

#include <chrono>

#include "base/duration.h"
#include "base/format.h"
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

Error app::run(const argList& args) {
  if (args.empty()) {
    if (terminalAttached(standardStream::input) && commandAvailable("menu")) return menu();
    out.write(usageText() + "\n");
    return {};
  }
  const std::string& command = args[0];
  argList rest(args.begin() + 1, args.end());
  auto started = std::chrono::steady_clock::now();

  fileLock lock;
  if (commandNeedsLock(command, rest)) {
    auto taken = acquireFileLock(lockFile);
    if (!taken) return taken.error();
    lock = std::move(*taken);
  }
  // The command word is redacted together with its arguments: "-p secret" typed in its place
  // must not leave the secret in the log, as word or as argument.
  const argList logged = sanitizeArgList(args);
  const std::string& loggedCommand = logged.front();
  logger.write("INFO", loggedCommand, "开始 args=" + joinArgs(std::span(logged).subspan(1)));
  Error result = dispatch(command, rest);
  std::string elapsed = logDuration(std::chrono::steady_clock::now() - started);
  if (result) {
    logger.write("ERROR", loggedCommand, sformat("失败 duration=%s error=%v", elapsed, result));
  } else {
    logger.write("INFO", loggedCommand, sformat("完成 duration=%s", elapsed));
  }
  lock.release();
  return result;
}

Error app::dispatch(const std::string& command, const argList& rest) {
  if (command == "-h" || command == "help" || command == "--help") {
    out.write(usageText() + "\n");
    return {};
  }
  if (command == "manager-version") {
    out.write(std::string(managerVersion) + "\n");
    return {};
  }
  if (!commandAvailable(command)) return usage(errorf("未知命令: %s", command));
  if (command == "start") return start(rest);
  if (command == "stop") return stop(rest);
  if (command == "restart") {
    if (Error e = stop({})) return e;
    return start(rest);
  }
  if (command == "status") return status(rest);
  if (command == "logs" || command == "log") return logs(rest);
  if (command == "version") return showVersion(rest);
  if (command == "reset-admin") return resetAdmin(rest);
  if (command == "update") return update(rest);
  if (command == "rollback") return rollback(rest);
  if (command == "diagnose") return diagnose(rest);
  if (command == "service") return serviceCommand(rest);
  return usage(errorf("未知命令: %s", command));
}

namespace {

bool contains(const argList& args, std::string_view word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

}  // namespace

bool commandNeedsLock(const std::string& command, const argList& rest) {
  if (command == "stop" || command == "restart" || command == "rollback" || command == "reset-admin") return true;
  if (command == "start") return !contains(rest, "--foreground");
  if (command == "update") {
    if (!rest.empty() && (rest[0] == "--rollback" || rest[0] == "--list-backups")) return true;
    return !contains(rest, "--check");
  }
  if (command == "service") return !rest.empty() && rest[0] != "status" && rest[0] != "run";
  return false;
}

std::string usageText() {
  static const std::pair<const char*, const char*> rows[] = {
      {"start [--foreground]", "启动服务"},
      {"stop", "停止服务"},
      {"restart", "重启服务"},
      {"status", "查看状态"},
      {"logs", "跟踪日志"},
      {"version [--check]", "查看版本或检测更新"},
      {"reset-admin", "重置管理员登录信息"},
      {"update", "检测并安装签名更新包"},
      {"rollback", "列出备份或回滚到指定备份"},
      {"diagnose", "检查本机环境、配置和备份状态"},
      {"service", "进入系统服务管理或执行服务命令"},
  };
  std::string text = "用法: korvo-manager <命令> [选项]\n\n命令:";
  for (const auto& [command, description] : rows) text += "\n" + sformat("  %-22s%s", command, description);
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
