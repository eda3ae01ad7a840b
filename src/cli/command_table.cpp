// The command table: every command word with its options, sub-commands, usage and lock rule, and
// the typed operation each row calls. It sits above every command folder.
#include "backup/rollback.h"
#include <chrono>
#include <optional>

#include "backup/catalogue.h"
#include "backup/install_root.h"
#include "cli/command_line.h"
#include "cli/json_documents.h"
#include "cli/prometheus.h"
#include "cli/menu.h"
#include "cli/service_menu.h"
#include "control/logs.h"
#include "control/operation_marker.h"
#include "control/reset_admin.h"
#include "control/status.h"
#include "control/version.h"
#include "diagnose/diagnose.h"
#include "frame/timestamp.h"
#include "console/linereader.h"
#include "platform/stdio.h"
#include "service/service_command.h"
#include "service/main_program.h"
#include "update/update.h"

namespace korvo {

namespace {

constexpr std::string_view kHelpWords[] = {"-h", "help", "--help"};

// A row's operation that needs nothing from the command line.
template <Error (*operation)(app&)>
Error plain(app& a, const parsedArgs&, const commandInput&) {
  return operation(a);
}

// The questions of update and rollback go to the reader the line came with, else standard input.
template <typename Request>
Error withAnswers(app& a, const commandInput& input, Error (*operation)(app&, const Request&, lineReader&),
                  const Request& request) {
  // The caller keeps ownership of its reader. The one made below belongs to this function and ends
  // with it, so an operation must not hold on to the reference after it returns.
  if (input.answers != nullptr) return operation(a, request, *input.answers);
  auto in = newStandardInputReader();
  return operation(a, request, *in);
}

// A row's own operation without arguments: its menu on a console, its usage otherwise.
Error menuOnConsole(app& a, const commandRow& row, Error (*menu)(app&)) {
  // Standard input decides, not output: with input redirected there is nobody to answer a menu.
  // The usage is then a normal result, and the command succeeds.
  if (terminalAttached(standardStream::input)) return menu(a);
  a.out.write(usageOf(row) + "\n");
  return {};
}

// --- start, stop, restart ---

constexpr optionRow kForeground{.name = "--foreground"};
constexpr optionRow kStartOptions[] = {kForeground};

// The start command warns about an update or rollback cut short. Only the command does: update,
// rollback and their recovery start the main program themselves, in the middle of a change.
Error startCommand(app& a, const parsedArgs& p, const commandInput&) {
  warnInterruptedOperation(a);
  return startMainProgram(a, p.has(kForeground));
}

constexpr commandRow kStart{
    .name = "start",
    .usage = "用法: start [--foreground]",
    .options = kStartOptions,
    .lock = {lockRule::unlessGiven, kForeground.name},
    .run = startCommand,
};
constexpr optionRow kForce{.name = "--force"};
constexpr optionRow kStopOptions[] = {kForce};
constexpr commandRow kStop{
    .name = "stop",
    .usage = "用法: stop [--force]",
    .options = kStopOptions,
    .lock = {lockRule::always},
    .run = [](app& a, const parsedArgs& p, const commandInput&) { return stopMainProgram(a, p.has(kForce)); },
};

// restart accepts what start accepts, and reads it before it stops anything: its help and its
// refusals leave the main program running.
constexpr commandRow kRestart{
    .name = "restart",
    .usage = "用法: restart [--foreground]",
    .options = kStartOptions,
    .lock = {lockRule::always},
    .run =
        [](app& a, const parsedArgs& p, const commandInput&) {
          if (Error e = stopMainProgram(a, false)) return e;
          return startMainProgram(a, p.has(kForeground));
        },
};

// --- status, logs, version ---

constexpr optionRow kPrometheusOption{.name = "--prometheus", .takesValue = true, .missingValue = "--prometheus 缺少值"};
constexpr optionRow kJsonOnly[] = {kJsonOption};
constexpr optionRow kReportOptions[] = {kJsonOption, kPrometheusOption};

Error writeMetrics(app& a, const parsedArgs& p, const statusReport& status,
                   std::optional<diagnosisCounts> diagnosis = std::nullopt) {
  auto metrics = readMetrics(a, status);
  if (!metrics) return metrics.error();
  metrics->diagnosis = diagnosis;
  return writeMetricsFile(p.value(kPrometheusOption), *metrics);
}

Error statusCommand(app& a, const parsedArgs& p, const commandInput&) {
  if (!p.has(kJsonOption) && !p.has(kPrometheusOption)) {
    warnIncompleteBackup(a);
    return showStatus(a);
  }
  warnInterruptedOperation(a);
  auto report = readStatus(a);
  if (!report) return report.error();
  if (p.has(kPrometheusOption)) {
    if (Error e = writeMetrics(a, p, *report)) return e;
  }
  if (!p.has(kJsonOption)) return printStatus(a, *report);
  if (report->lookupError) return report->lookupError;
  a.out.write(statusJson(*report, nowUnixSeconds()));
  return {};
}

constexpr commandRow kStatus{
    .name = "status",
    .usage = "用法: status [--json] [--prometheus 文件]",
    .options = kReportOptions,
    .unloggedWith = &kPrometheusOption,
    .run = statusCommand,
};

constexpr optionRow kManagerLog{.name = "--manager"};
constexpr optionRow kTail{.name = "--tail"};
constexpr optionRow kLines{.name = "--lines",
                           .alias = "-n",
                           .takesValue = true,
                           .missingValue = "--lines 缺少行数",
                           .valid = [](std::string_view v) { return parseLineCount(v).has_value(); },
                           .invalidValue = "--lines 必须是大于 0 的整数"};
constexpr optionRow kLogsOptions[] = {kManagerLog, kTail, kLines};

Error logsCommand(app& a, const parsedArgs& p, const commandInput&) {
  logRequest request;
  request.manager = p.has(kManagerLog);
  request.follow = !p.has(kTail);
  if (p.has(kLines)) request.lines = parseLineCount(p.value(kLines)).value_or(request.lines);
  return showLogs(a, request);
}
constexpr commandRow kLogs{
    .name = "logs",
    .usage = "用法: logs [--manager] [--tail] [--lines N]",
    .options = kLogsOptions,
    .run = logsCommand,
};

// "version --check" is the update's check, so it is routed here, above both.
Error checkForUpdate(app& a, const parsedArgs&, const commandInput& input) {
  // Only the check flag and the origin are set; every other field, the channel among them, keeps
  // the default of updateRequest.
  updateRequest request;
  request.check = true;
  if (input.origin != nullptr) request.origin = *input.origin;
  return withAnswers(a, input, updateInstallation, request);
}

constexpr commandRow kVersionCheck{.name = "version", .usage = "用法: version --check", .run = checkForUpdate};
constexpr commandWord kVersionWords[] = {{.word = "--check", .row = &kVersionCheck}};
Error versionCommand(app& a, const parsedArgs& p, const commandInput&) {
  if (!p.has(kJsonOption)) return showVersion(a);
  programVersionInfo info = programVersion(a);
  if (info.version.empty()) return errorf("无法读取程序版本: %s", a.binary);
  a.out.write(versionJson(info));
  return {};
}

constexpr commandRow kVersion{
    .name = "version",
    .usage = "用法: version [--json]\n      version --check",
    .options = kJsonOnly,
    .subCommands = kVersionWords,
    .run = versionCommand,
};

// --- reset-admin, update, rollback, diagnose ---

constexpr optionRow kPromptPassword{.name = "--prompt-password"};
constexpr optionRow kResetOptions[] = {kPromptPassword};
constexpr commandRow kResetAdmin{
    .name = "reset-admin",
    .usage = "用法: reset-admin [--username 用户名] [--prompt-password] [--password-stdin]",
    .options = kResetOptions,
    .unknown = unknownArgs::passedOn,
    .lock = {lockRule::always},
    .run =
        [](app& a, const parsedArgs& p, const commandInput&) {
          return resetAdmin(a, {p.passedOn, p.has(kPromptPassword)});
        },
};

constexpr optionRow kList{.name = "--list", .alias = "--list-backups"};
constexpr optionRow kYes{.name = "--yes", .alias = "-y"};
constexpr optionRow kExternalDbRestored{.name = "--external-db-restored"};
constexpr optionRow kRollbackOptions[] = {kList, kYes, kExternalDbRestored, kJsonOption};

// --json belongs to the list; any other form refuses it as an unknown option.
Error refusedJson(app& a, const parsedArgs& p) {
  return refuseArgs(a, p, errorf("%s 不支持选项: %s", p.row->name, kJsonOption.name));
}

Error listBackupsAsJson(app& a) {
  if (Error e = validateRepairableInstallRoot(a)) return e;
  auto catalogue = listBackups(a);
  if (!catalogue) return catalogue.error();
  a.out.write(backupsJson(*catalogue, incompleteBackups(a)));
  return {};
}

Error rollbackCommand(app& a, const parsedArgs& p, const commandInput& input) {
  if (p.has(kList)) {
    // The list takes no name: a script that passes one means something the list cannot do.
    if (!p.name.empty()) return refuseArgs(a, p, errorf("%s 不支持选项: %s", p.row->name, p.name));
    return p.has(kJsonOption) ? listBackupsAsJson(a) : showBackups(a);
  }
  if (p.has(kJsonOption)) return refusedJson(a, p);
  rollbackRequest request;
  request.name = p.name;
  request.yes = p.has(kYes);
  request.externalDatabaseRestored = p.has(kExternalDbRestored);
  return withAnswers(a, input, rollbackInstallation, request);
}

constexpr commandRow kRollback{
    .name = "rollback",
    .usage = "用法: rollback [--list [--json]] [备份目录名] [--yes] [--external-db-restored]",
    .options = kRollbackOptions,
    .secondName = "只能指定一个备份",
    .lock = {lockRule::always},
    .run = rollbackCommand,
};

constexpr optionRow kCheck{.name = "--check"};
constexpr optionRow kChannel{.name = "--channel", .takesValue = true, .missingValue = "--channel 缺少值"};
constexpr optionRow kExternalDbBackedUp{.name = "--external-db-backed-up"};
constexpr optionRow kUpdateOptions[] = {kCheck, kChannel, kYes, kExternalDbBackedUp, kJsonOption};

Error updateCheckAsJson(app& a, const updateRequest& request) {
  auto found = checkForUpdates(a, request);
  if (!found) return found.error();
  a.out.write(updateCheckJson(*found));
  // The document is written either way, and the exit status repeats the answer for scripts: 2 when
  // a newer version was found, 0 when not.
  return found->newer ? Error::exit(2) : Error();
}

Error updateCommand(app& a, const parsedArgs& p, const commandInput& input) {
  if (p.has(kJsonOption) && !p.has(kCheck)) return refusedJson(a, p);
  updateRequest request;
  request.check = p.has(kCheck);
  request.yes = p.has(kYes);
  request.externalDatabaseBackedUp = p.has(kExternalDbBackedUp);
  request.channel = p.value(kChannel);
  if (input.origin != nullptr) request.origin = *input.origin;
  if (p.has(kJsonOption)) return updateCheckAsJson(a, request);
  return withAnswers(a, input, updateInstallation, request);
}

// update --list-backups takes only --json, with which it is rollback --list --json.
constexpr commandRow kListBackups{
    .name = "update",
    .usage = "用法: update --list-backups [--json]",
    .options = kJsonOnly,
    .lock = {lockRule::always},
    .run = [](app& a, const parsedArgs& p, const commandInput&) {
      return p.has(kJsonOption) ? listBackupsAsJson(a) : showBackups(a);
    },
};
// The two forms that belong to the rollback are chosen by the first argument only: in
// "update --check --rollback" the update refuses --rollback.
constexpr commandWord kUpdateForms[] = {
    {.word = "--rollback", .row = &kRollback},
    {.word = "--list-backups", .row = &kListBackups},
};
constexpr commandRow kUpdate{
    .name = "update",
    .usage =
        "用法: update [--check [--json]] [--channel stable|prerelease] [--yes] [--external-db-backed-up]\n"
        "      update --list-backups [--json]\n"
        "      update --rollback [备份目录名] [--yes]",
    .options = kUpdateOptions,
    .subCommands = kUpdateForms,
    .lock = {lockRule::unlessGiven, kCheck.name},
    .run = updateCommand,
};

Error diagnoseCommand(app& a, const parsedArgs& p, const commandInput&) {
  if (!p.has(kJsonOption) && !p.has(kPrometheusOption)) return diagnose(a);
  std::vector<diagnosticCheck> checks = runDiagnosis(a);
  if (p.has(kPrometheusOption)) {
    auto status = readStatus(a);
    if (!status) return status.error();
    if (Error e = writeMetrics(a, p, *status, countChecks(checks))) return e;
  }
  if (!p.has(kJsonOption)) return printDiagnosis(a, checks);
  a.out.write(diagnoseJson(checks));
  return countChecks(checks).failures > 0 ? Error::exit(1) : Error();
}

constexpr commandRow kDiagnose{
    .name = "diagnose",
    .usage = "用法: diagnose [--json] [--prometheus 文件]",
    .options = kReportOptions,
    .unloggedWith = &kPrometheusOption,
    .run = diagnoseCommand,
};

// --- service ---

constexpr optionRow kAuto{.name = "--auto"};
constexpr optionRow kManual{.name = "--manual", .alias = "--no-autostart"};
constexpr optionRow kRestartOnFailure{.name = "--restart-on-failure"};
constexpr optionRow kInstallOptions[] = {kAuto, kManual, kRestartOnFailure};
constexpr commandRow kServiceInstall{
    .name = "service install",
    .usage = "用法: korvo-manager service install [--auto|--manual] [--restart-on-failure]",
    .options = kInstallOptions,
    .lock = {lockRule::always},
    .run =
        [](app& a, const parsedArgs& p, const commandInput&) {
          return installService(a, p.lastOf({&kAuto, &kManual}) != kManual.name, p.has(kRestartOnFailure));
        },
};

// The other sub-commands take no options.
constexpr commandRow serviceRow(std::string_view name, std::string_view usage,
                               Error (*operation)(app&, const parsedArgs&, const commandInput&),
                               lockRule lock = {lockRule::always}) {
  return {.name = name, .usage = usage, .lock = lock, .run = operation};
}

Error enableAutostart(app& a, const parsedArgs&, const commandInput&) { return setServiceAutostart(a, true); }
Error disableAutostart(app& a, const parsedArgs&, const commandInput&) { return setServiceAutostart(a, false); }

constexpr commandRow kServiceUninstall =
    serviceRow("service uninstall", "用法: korvo-manager service uninstall", plain<uninstallService>);
constexpr commandRow kServiceStart = serviceRow("service start", "用法: korvo-manager service start", plain<startService>);
constexpr commandRow kServiceStop = serviceRow("service stop", "用法: korvo-manager service stop", plain<stopService>);
constexpr commandRow kServiceRestart =
    serviceRow("service restart", "用法: korvo-manager service restart", plain<restartService>);
Error serviceStatusCommand(app& a, const parsedArgs& p, const commandInput&) {
  if (!p.has(kJsonOption)) return serviceStatus(a);
  auto report = readServiceStatus(a);
  if (!report) return report.error();
  for (const std::string& path : report->writableByUsers) a.ui.warn(kWritableServiceFileWarning, path);
  a.out.write(serviceStatusJson(*report, a.service));
  return {};
}

constexpr commandRow kServiceStatus{.name = "service status",
                                    .usage = "用法: korvo-manager service status [--json]",
                                    .options = kJsonOnly,
                                    .run = serviceStatusCommand};
constexpr commandRow kServiceEnable = serviceRow("service enable", "用法: korvo-manager service enable", enableAutostart);
constexpr commandRow kServiceDisable =
    serviceRow("service disable", "用法: korvo-manager service disable", disableAutostart);
constexpr commandRow kServiceRun =
    serviceRow("service run", "用法: korvo-manager service run", plain<runServiceHost>, {lockRule::never});

constexpr commandWord kServiceWords[] = {
    {"install", &kServiceInstall, "install [--auto|--manual] [--restart-on-failure]", "注册系统服务"},
    {"uninstall", &kServiceUninstall, "uninstall", "卸载系统服务"},
    {"start", &kServiceStart, "start", "启动系统服务"},
    {"stop", &kServiceStop, "stop", "停止系统服务"},
    {"restart", &kServiceRestart, "restart", "重启系统服务"},
    {"status", &kServiceStatus, "status", "查看服务状态"},
    {"enable", &kServiceEnable, "enable", "启用开机自启"},
    {"disable", &kServiceDisable, "disable", "关闭开机自启"},
    {"run", &kServiceRun},
};

// Without a sub-command: the service menu on a console, else the usage.
Error serviceMenuOrUsage(app& a, const parsedArgs&, const commandInput&);

constexpr commandRow kService{
    .name = "service",
    .usage = "用法: korvo-manager service <命令>",
    .helpWords = kHelpWords,
    .subCommands = kServiceWords,
    .usageWidth = 26,
    .unknownSubCommand = "未知服务命令: %s",
    .lock = {lockRule::withArguments},
    .run = serviceMenuOrUsage,
};

// Defined after the row because it prints that row's usage, while the row needs its address; the
// declaration above breaks the circle.
Error serviceMenuOrUsage(app& a, const parsedArgs&, const commandInput&) { return menuOnConsole(a, kService, openServiceMenu); }

// --- the command words ---

constexpr commandRow kManagerVersion{
    .name = "manager-version",
    .usage = "用法: manager-version",
    .run =
        [](app& a, const parsedArgs&, const commandInput&) {
          a.out.write(std::string(managerVersion) + "\n");
          return Error();
        },
};

// The usage table lists these words, so a new command needs a usage column to be shown there.
// "log" and "manager-version" have none and work unlisted.
constexpr commandWord kCommands[] = {
    {"start", &kStart, "start [--foreground]", "启动服务"},
    {"stop", &kStop, "stop", "停止服务"},
    {"restart", &kRestart, "restart", "重启服务"},
    {"status", &kStatus, "status", "查看状态"},
    {"logs", &kLogs, "logs", "跟踪日志"},
    {"version", &kVersion, "version [--check]", "查看版本或检测更新"},
    {"reset-admin", &kResetAdmin, "reset-admin", "重置管理员登录信息"},
    {"update", &kUpdate, "update", "检测并安装签名更新包"},
    {"rollback", &kRollback, "rollback", "列出备份或回滚到指定备份"},
    {"diagnose", &kDiagnose, "diagnose", "检查本机环境、配置和备份状态"},
    {"service", &kService, "service", "进入系统服务管理或执行服务命令"},
    {"log", &kLogs},
    {"manager-version", &kManagerVersion},
};

// Without a command: the main menu on a console, else the usage.
Error menuOrUsage(app& a, const parsedArgs&, const commandInput&);

constexpr commandRow kTop{
    .name = "korvo-manager",
    .usage = "用法: korvo-manager <命令> [选项]",
    .helpWords = kHelpWords,
    .subCommands = kCommands,
    .usageWidth = 22,
    .unknownSubCommand = "未知命令: %s",
    .run = menuOrUsage,
};

Error menuOrUsage(app& a, const parsedArgs&, const commandInput&) { return menuOnConsole(a, kTop, mainMenu); }

}  // namespace

// The rows are constants with static storage, so the reference and the pointers between rows stay
// valid for the whole run.
const commandRow& commandTable() { return kTop; }

}  // namespace korvo
