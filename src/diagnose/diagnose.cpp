#include "diagnose/diagnose.h"

#include <algorithm>
#include <iterator>

#include "backup/catalogue.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "backup/swap.h"
#include "base/casefold.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "base/utf8.h"
#include "control/main_process.h"
#include "control/operation_marker.h"
#include "control/port.h"
#include "control/version.h"
#include "frame/layout.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "platform/stdio.h"
#include "platform/terminal.h"
#include "service/adapter.h"
#include "update/manifest_expiry.h"

namespace korvo {
namespace {

constexpr const char* kLogAction = "diagnose";
constexpr const char* kRestartHostFix = "修复: 执行 korvo-manager service restart，启动前会重新复制服务宿主";

diagnosticCheck pass(std::string name, std::string detail) { return {std::move(name), std::move(detail), kCheckPass}; }
diagnosticCheck warning(std::string name, std::string detail) {
  return {std::move(name), std::move(detail), kCheckWarning};
}
diagnosticCheck failure(std::string name, std::string detail) {
  return {std::move(name), std::move(detail), kCheckFailure};
}

// Installation entries are judged without following links: a link where a file or directory
// belongs counts as missing.
fileKind kindOf(const std::string& path) {
  // A look-up error also reads as missing, so callers cannot tell an absent entry from one that
  // cannot be inspected.
  auto info = lstatPath(path);
  return info ? info->kind : fileKind::missing;
}

// Files of the runtime directory may be links the administrator set up; those are followed.
bool fileNotDirectory(const std::string& path) {
  auto info = statPath(path);
  return info && info->exists() && info->kind != fileKind::directory;
}

std::string installedManagerPath(const std::string& root) {
  return joinPath({root, "bin", std::string("korvo-manager") + kExeSuffix});
}

diagnosticCheck layoutCheck(const app& a) {
  std::string missing;
  // All absent directories are gathered into one failure, for example "bin, static", instead of
  // stopping at the first.
  for (const char* name : {"bin", "korvo", "static"}) {
    if (kindOf(joinPath({a.root, name})) == fileKind::directory) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return pass("目录结构", "bin、korvo、static 完整");
  return failure("目录结构", "缺少目录: " + missing);
}

diagnosticCheck configurationCheck(const app& a) {
  auto bytes = readFile(a.properties);
  if (bytes) return pass("配置文件", sformat("可读，%d 字节", bytes->size()));
  // Only a file that is not there is a mere warning; one that exists but cannot be read is a
  // failure, because its settings are then unknown.
  if (bytes.error().is(systemErrorKind::notFound)) return warning("配置文件", "未创建，将使用程序默认值");
  return failure("配置文件", bytes.error().message());
}

// Keeps the text for display beside its parsed number, which is empty when the text is not a
// decimal integer.
struct portSetting {
  std::string text;
  std::optional<int64_t> number;  // as parsed, in range or not
};

portSetting readPortSetting(const app& a) {
  portSetting setting{readProperties(a.properties).get("server.port"), std::nullopt};
  if (setting.text.empty()) setting.text = std::to_string(kDefaultPort);
  setting.number = parsePIDText(setting.text);
  return setting;
}

diagnosticCheck portCheck(const portSetting& setting) {
  if (setting.number && *setting.number >= 1 && *setting.number <= 65535) return pass("服务端口", setting.text);
  return failure("服务端口", "server.port 无效");
}

diagnosticCheck diskCheck(const app& a, std::optional<uint64_t>& freeBytes) {
  auto free = a.freeDisk(a.root);
  if (!free) return warning("磁盘空间", free.error().message());
  // Set before the threshold test, so a low disk still passes its figure on. After a failed query
  // it stays empty, and backupSpaceWarning then leaves sizes out.
  freeBytes = *free;
  if (*free < kLowDiskBytes) return warning("磁盘空间", formatBytes(*free) + " 可用，空间偏低");
  return pass("磁盘空间", formatBytes(*free) + " 可用");
}


bool sameContent(const std::string& left, const std::string& right) {
  auto a = readFile(left);
  auto b = readFile(right);
  // Two files that cannot be read do not count as equal; both reads must succeed before the bytes
  // are compared.
  return a && b && *a == *b;
}

// An update or rollback cut short leaves its marker in the runtime directory.
std::optional<diagnosticCheck> interruptedChangeWarning(const app& a) {
  auto marker = interruptedOperation(a);
  if (!marker) return std::nullopt;
  return warning("未完成的操作",
                 interruptedOperationSummary(*marker) + "；修复: " + interruptedOperationRemedy(*marker));
}

}  // namespace

diagnosticCheck serviceCheck(const Result<serviceState>& state) {
  if (!state) return failure("系统服务", state.error().message());
  if (!state->installed) return pass("系统服务", "未注册，当前使用便携进程模式");
  return pass("系统服务", state->manager + "，" + (state->running ? "运行中" : "已停止") + "，开机自启" +
                              (state->autostart ? "已启用" : "未启用"));
}

// Combines three findings, and the order of the branches decides the message. A failed look-up
// ends it at once; a running service without a PID is then reported before the port is considered.
// Only after that do PID and port together separate a healthy program, one that is not listening,
// a foreign listener and a stopped program.
diagnosticCheck processCheck(const Result<int64_t>& pid, const serviceState& service, std::optional<int64_t> port) {
  if (!pid) return failure("进程状态", pid.error().message());
  // An out-of-range port never accepts a connection; it is not even tried.
  bool listening = port && *port >= 1 && *port <= 65535 && portListening(static_cast<int>(*port));
  if (*pid <= 0 && service.installed && service.running)
    return warning("进程状态", "系统服务正在运行，但暂未读取到主程序 PID");
  if (*pid > 0) {
    if (listening) return pass("进程状态", sformat("运行中，PID %d，端口已监听", *pid));
    return warning("进程状态", sformat("PID %d 存活，但端口未监听", *pid));
  }
  // listening is true only when port holds a value in range, so reading it here needs no further
  // test.
  if (listening) return warning("进程状态", "Korvo 未运行，" + portConflictDescription(static_cast<int>(*port)));
  return pass("进程状态", "未运行");
}

// Compares the service host with the manager it should match: the staged one if it is a regular
// file, otherwise the installed one. With neither there is nothing to compare and no warning.
std::optional<diagnosticCheck> serviceHostWarning(const app& a) {
  std::string staged = stagedManagerPath(a.root);
  bool fromStaged = kindOf(staged) == fileKind::regular;
  std::string source = fromStaged ? staged : installedManagerPath(a.root);
  if (kindOf(source) != fileKind::regular) return std::nullopt;
  const char* sourceLabel = fromStaged ? "暂存的管理器" : "已安装的管理器";

  std::string host = serviceHostPath(a.root);
  if (kindOf(host) != fileKind::regular)
    return warning("服务宿主", sformat("服务宿主 %s 不存在；%s", host, kRestartHostFix));
  // Equal bytes settle the matter before either program has to be asked for its build date.
  if (sameContent(host, source)) return std::nullopt;
  auto hostDate = managerBuildDate(a, host);
  auto sourceDate = managerBuildDate(a, source);
  // Dates of eight digits sort as text in calendar order, so "20250301" is less than "20250412".
  // Equal dates, a newer host or a date that could not be obtained lead to the general warning
  // below, which claims only a difference.
  if (hostDate && sourceDate && *hostDate < *sourceDate)
    return warning("服务宿主", sformat("服务宿主 %s 旧于%s（构建日期 %s，管理器 %s）；%s", host, sourceLabel, *hostDate,
                                       *sourceDate, kRestartHostFix));
  return warning("服务宿主", sformat("服务宿主 %s 与%s不同；%s", host, sourceLabel, kRestartHostFix));
}

// Tells whether the program path of a service command line contains a blank while lacking a
// leading quote. For C:\My Apps\host.exe run, the part before ".exe" is C:\My Apps\host, which has
// a blank, so the answer is true. For C:\korvo\host.exe run it is false, since blanks among the
// arguments do not count.
bool unquotedServiceCommandLine(std::string_view commandLine) {
  std::string_view line = trimSpace(commandLine);
  if (line.empty() || line.front() == '"') return false;
  // Without a quote Windows ends the program path at the first ".exe" it can run.
  std::string folded = foldCase(line);
  size_t exe = folded.find(".exe");
  // Without ".exe" the program part ends at the first blank and so contains none, which makes the
  // result false.
  std::string_view program = exe == std::string::npos ? line.substr(0, line.find_first_of(" \t")) : line.substr(0, exe);
  return program.find_first_of(" \t") != std::string_view::npos;
}

std::optional<diagnosticCheck> serviceCommandLineWarning(std::string_view commandLine) {
  if (!unquotedServiceCommandLine(commandLine)) return std::nullopt;
  return warning("服务命令行",
                 sformat("服务命令行未加引号: %s；修复: 执行 korvo-manager service uninstall 后再执行 service install 重新注册",
                         std::string(commandLine)));
}

std::optional<diagnosticCheck> stagedManagerWarning(const app& a) {
  std::string staged = stagedManagerPath(a.root);
  // The staged file's mere presence causes the warning; its content is not compared with the
  // installed manager.
  if (kindOf(staged) != fileKind::regular) return std::nullopt;
  std::string installed = installedManagerPath(a.root);
  return warning("待替换管理器", sformat("%s 已暂存，尚未替换 %s；修复: 关闭所有管理器窗口后，用它替换 %s", staged,
                                         installed, installed));
}

// Staging, trash and work areas that a run cut short left behind; the next update or rollback removes them.
std::optional<diagnosticCheck> leftoverAreaWarning(const app& a) {
  std::string findings;
  for (const auto& area : findLeftoverAreas(a)) {
    if (!findings.empty()) findings += "；";
    // Sized only here: the update and the rollback just remove them.
    findings += sformat("%s（%s）", area, formatBytes(treeBytes(area)));
  }
  if (findings.empty()) return std::nullopt;
  return warning("临时目录", "中断的更新或回滚留下了 " + findings + "；修复: 下次执行 update 或 rollback 时自动删除，也可手动删除");
}

std::optional<diagnosticCheck> backupSpaceWarning(const app& a, std::optional<uint64_t> freeBytes) {
  std::string dir = backupDirOf(a.root);
  auto entries = readDir(dir);
  if (!entries) return std::nullopt;
  int count = 0;
  uint64_t bytes = 0;
  for (const auto& entry : *entries) {
    if (entry.kind != fileKind::directory || entry.name.starts_with(kChangeAreaPrefix)) continue;
    ++count;
    if (freeBytes) bytes += treeBytes(joinPath({dir, entry.name}));
  }
  std::string findings;
  if (count > kBackupCountWarning) findings = sformat("%s 中有 %d 个备份目录", dir, count);
  if (freeBytes && bytes > *freeBytes / 5) {
    if (!findings.empty()) findings += "，";
    findings += sformat("备份占用 %s，超过可用空间 %s 的五分之一", formatBytes(bytes), formatBytes(*freeBytes));
  }
  if (findings.empty()) return std::nullopt;
  return warning("备份占用", findings + "；修复: 确认不再需要后手动删除较旧的备份（工具不会自动删除备份）");
}

std::optional<diagnosticCheck> consoleEncodingWarning(uint32_t codePage, bool outputRedirected) {
  // UTF-8 and the Chinese code pages (GBK, Big5, GB18030, GB2312).
  constexpr uint32_t kChinese[] = {65001, 936, 950, 54936, 20936};
  if (codePage == 0 || codePage == 65001) return std::nullopt;
  const bool chinese = std::find(std::begin(kChinese), std::end(kChinese), codePage) != std::end(kChinese);
  if (chinese && !outputRedirected) return std::nullopt;
  if (chinese)
    return warning("控制台编码", sformat("输出代码页 %d 不是 UTF-8，重定向或管道读到的 UTF-8 输出会成为乱码；请先执行 chcp 65001，"
                                    "PowerShell 中另设 [Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
                                    static_cast<int64_t>(codePage)));
  return warning("控制台编码", sformat("输出代码页 %d 不能显示中文，重定向或管道中的输出会成为乱码；请先执行 chcp 65001，"
                                  "PowerShell 中另设 [Console]::OutputEncoding = [System.Text.Encoding]::UTF8",
                                  static_cast<int64_t>(codePage)));
}

std::vector<diagnosticCheck> localDiagnosticChecks(const app& a) {
  std::vector<diagnosticCheck> checks;
  checks.push_back(pass("管理器", sformat("%s %s", managerVersion, kTargetOS)));
  checks.push_back(pass("系统架构", kTargetOS));

  // A change cut short may have left the main program missing; the repair it names still runs here.
  Error root = validateRepairableInstallRoot(a);
  checks.push_back(root ? failure("安装目录", root.message()) : pass("安装目录", a.root));
  checks.push_back(layoutCheck(a));

  fileKind program = kindOf(a.binary);
  if (program == fileKind::regular) {
    programVersionInfo info = programVersion(a);
    if (info.version.empty()) {
      checks.push_back(failure("主程序", "无法执行 --version"));
    } else {
      checks.push_back(pass("主程序", "版本 " + info.version));
      std::string commit = info.details.contains("gitCommitId") ? info.details.at("gitCommitId") : "";
      checks.push_back(pass("Git 提交", commit.empty() ? std::string("未知") : utf8Prefix(commit, 7)));
    }
  } else {
    checks.push_back(failure("主程序", "文件不存在或不可读"));
  }

  checks.push_back(configurationCheck(a));
  portSetting port = readPortSetting(a);
  checks.push_back(portCheck(port));

  // What was read counts even when the query failed part-way (a running service whose
  // configuration could not be read still explains a missing PID).
  serviceState service;
  auto state = a.serviceControl.state(a.service, &service);
  checks.push_back(serviceCheck(state));
  if (state) service = *state;

  auto pid = findProcess(a.binary, a.pidFile);
  checks.push_back(processCheck(pid, service, port.number));
  if (pid && *pid > 0) {
    std::string log = a.logFile();
    checks.push_back(fileNotDirectory(log) ? pass("运行日志", log)
                                           : warning("运行日志", "服务运行中但日志文件不存在: " + log));
  }

  std::optional<uint64_t> freeBytes;
  checks.push_back(diskCheck(a, freeBytes));

  const std::string& oplog = a.logger.path();
  checks.push_back(fileNotDirectory(oplog) ? pass("操作日志", oplog) : failure("操作日志", "无法创建或写入 " + oplog));

  auto backups = listBackups(a);
  const std::string usable = sformat("%d 个可用备份", backups ? backups->size() : size_t{0});
  // A backup that a killed run left half copied is no way back; it is named apart.
  std::string partial;
  for (const auto& b : incompleteBackups(a)) partial += (partial.empty() ? "" : "、") + b.name;
  checks.push_back(partial.empty() ? pass("更新备份", usable)
                                   : warning("更新备份", sformat("%s；不完整的备份（不可用于回滚）: %s；修复: 确认不再需要后手动删除",
                                                               usable, partial)));

  if (service.installed) {
    if (auto w = serviceHostWarning(a)) checks.push_back(*w);
    // A command line that cannot be read leaves nothing to judge; the state above was read.
    auto commandLine = platformServiceCommandLine(a.service);
    if (commandLine) {
      if (auto w = serviceCommandLineWarning(*commandLine)) checks.push_back(*w);
    }
  }
  if (auto w = stagedManagerWarning(a)) checks.push_back(*w);
  if (auto w = backupSpaceWarning(a, freeBytes)) checks.push_back(*w);
  if (auto w = interruptedChangeWarning(a)) checks.push_back(*w);
  if (auto w = leftoverAreaWarning(a)) checks.push_back(*w);
  if (Error e = refuseDataInsideProgramFiles(a)) checks.push_back(failure("数据位置", e.message()));
  if (auto w = consoleEncodingWarning(consoleOutputCodePage(), !terminalAttached(standardStream::output)))
    checks.push_back(*w);
  return checks;
}

std::vector<diagnosticCheck> runDiagnosis(app& a) {
  // Written first so that the operation log exists by the time it is examined.
  a.logger.write("INFO", kLogAction, "开始日志写入检查");
  std::vector<diagnosticCheck> checks = localDiagnosticChecks(a);
  if (auto notice = manifestExpiryNotice(a, builtInUpdateOrigin(), nowUnixSeconds()))
    checks.push_back(warning("更新清单", *notice));
  diagnosisCounts n = countChecks(checks);
  a.logger.write("INFO", kLogAction, sformat("checks=%d warnings=%d failures=%d", n.total, n.warnings, n.failures));
  return checks;
}

// Passes are not counted separately; callers get them by subtracting warnings and failures from
// the total.
diagnosisCounts countChecks(const std::vector<diagnosticCheck>& checks) {
  diagnosisCounts n;
  n.total = static_cast<int>(checks.size());
  for (const auto& c : checks) {
    if (c.level == kCheckWarning) ++n.warnings;
    if (c.level == kCheckFailure) ++n.failures;
  }
  return n;
}

Error diagnose(app& a) { return printDiagnosis(a, runDiagnosis(a)); }

Error printDiagnosis(app& a, const std::vector<diagnosticCheck>& checks) {
  a.ui.title("Korvo Pro 环境诊断");
  for (const auto& c : checks) a.ui.check(c.level, c.name, c.detail);
  diagnosisCounts n = countChecks(checks);
  a.out.write(std::string(40, '-') + "\n");
  // With 15 checks, 2 warnings and 1 failure this shows 12 passed.
  a.ui.row("结果", sformat("通过 %d，警告 %d，失败 %d", n.total - n.warnings - n.failures, n.warnings, n.failures));
  // Warnings alone still end in success. The exit error comes last, after every row has been
  // printed.
  if (n.failures > 0) return Error::exit(1);
  return {};
}

}  // namespace korvo
