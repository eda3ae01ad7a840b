// The command table: the one place that names every command word and its handler, so it sits above
// every command folder.
#include <array>

#include "backup/rollback.h"
#include "cli/menu.h"
#include "control/logs.h"
#include "control/operation_marker.h"
#include "control/reset_admin.h"
#include "control/portable.h"
#include "control/status.h"
#include "control/version.h"
#include "diagnose/diagnose.h"
#include "service/service_command.h"
#include "service/main_program.h"
#include "frame/command.h"
#include "update/update.h"

namespace korvo {

namespace {

bool contains(const argList& args, std::string_view word) {
  for (const auto& a : args)
    if (a == word) return true;
  return false;
}

bool always(const argList&) { return true; }
bool helpWanted(const argList& args) {
  return contains(args, "-h") || contains(args, "--help");
}
bool startLocks(const argList& rest) { return !contains(rest, "--foreground"); }

bool updateLocks(const argList& rest) {
  if (!rest.empty() && (rest[0] == "--rollback" || rest[0] == "--list-backups")) return true;
  return !contains(rest, "--check");
}

// Without a sub-command the service menu runs; status and run change nothing themselves.
bool serviceLocks(const argList& rest) { return !rest.empty() && rest[0] != "status" && rest[0] != "run"; }

// The start command warns about an update or rollback cut short. Only the command does: update,
// rollback and their recovery start the main program themselves, in the middle of a change.
Error startCommand(app& a, const argList& args) {
  if (!helpWanted(args)) warnInterruptedOperation(a);
  return start(a, args);
}

Error help(app& a, const argList&) {
  a.out.write(usageText() + "\n");
  return {};
}

Error printManagerVersion(app& a, const argList&) {
  a.out.write(std::string(managerVersion) + "\n");
  return {};
}

// "version --check" is the update's check, so it is routed here, above both.
Error version(app& a, const argList& args) {
  if (args.size() == 1 && args[0] == "--check") return a.dispatch("update", {"--check"});
  return showVersion(a, args);
}

const std::array kCommands = {
    commandSpec{"start", "start [--foreground]", "启动服务", startLocks, startCommand},
    commandSpec{"stop", "stop", "停止服务", always, stop},
    commandSpec{"restart", "restart", "重启服务", always, restart},
    commandSpec{"status", "status", "查看状态", nullptr, status},
    commandSpec{"logs", "logs", "跟踪日志", nullptr, logs},
    commandSpec{"version", "version [--check]", "查看版本或检测更新", nullptr, version},
    commandSpec{"reset-admin", "reset-admin", "重置管理员登录信息", always, resetAdmin},
    commandSpec{"update", "update", "检测并安装签名更新包", updateLocks, update},
    commandSpec{"rollback", "rollback", "列出备份或回滚到指定备份", always, rollback},
    commandSpec{"diagnose", "diagnose", "检查本机环境、配置和备份状态", nullptr, diagnose},
    commandSpec{"service", "service", "进入系统服务管理或执行服务命令", serviceLocks, serviceCommand},
    commandSpec{"log", "", "", nullptr, logs},
    commandSpec{"-h", "", "", nullptr, help},
    commandSpec{"help", "", "", nullptr, help},
    commandSpec{"--help", "", "", nullptr, help},
    commandSpec{"manager-version", "", "", nullptr, printManagerVersion},
};

}  // namespace

std::span<const commandSpec> commandTable() { return kCommands; }

commandHandler mainMenuHandler() { return mainMenu; }

}  // namespace korvo
