#include "backup/rollback.h"

#include <chrono>
#include <optional>

#include "backup/catalogue.h"
#include "backup/database.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "backup/recovery.h"
#include "base/format.h"
#include "base/paths.h"
#include "console/linereader.h"
#include "console/prompt.h"
#include "frame/fault_point.h"
#include "control/operation_marker.h"
#include "control/start_stop.h"
#include "service/start_stop.h"
#include "control/version.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/stdio.h"

namespace korvo {
namespace {

constexpr const char* kUnknown = "未知";

struct rollbackOptions {
  bool help = false;
  bool yes = false;
  bool list = false;
  bool externalRestored = false;
  std::string name;
};

Result<rollbackOptions> parseOptions(const argList& args) {
  rollbackOptions o;
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      return o;
    }
    if (arg == "-y" || arg == "--yes") o.yes = true;
    else if (arg == "--list" || arg == "--list-backups") o.list = true;
    else if (arg == "--external-db-restored") o.externalRestored = true;
    else if (!arg.empty() && arg[0] == '-') return fail(errorf("rollback 不支持选项: %s", arg));
    else if (arg.empty()) continue;
    else if (!o.name.empty()) return fail(Error::make("只能指定一个备份"));
    else o.name = arg;
  }
  return o;
}

std::string orUnknown(const std::string& version) { return version.empty() ? kUnknown : version; }

int64_t nowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string safetyBackupPath(const std::string& root, int64_t unixSeconds, int64_t pid) {
  const localTime t = toLocalTime(unixSeconds);
  const std::string base = joinPath({root, "backup",
                                     sformat("before-rollback_%04d%02d%02d_%02d%02d%02d_%d", t.year, t.month, t.day,
                                             t.hour, t.minute, t.second, pid)});
  std::string path = base;
  for (int n = 2;; ++n) {
    // A look-up that fails is left for the backup itself to report.
    auto info = lstatPath(path);
    if (!info || !info->exists()) return path;
    path = base + "_" + std::to_string(n);
  }
}

Error rollbackWith(app& a, const argList& args, lineReader& in, bool interactive) {
  auto options = parseOptions(args);
  if (!options) return options.error();
  if (options->help) {
    a.out.write("用法: rollback [--list] [备份目录名] [--yes] [--external-db-restored]\n");
    return {};
  }
  if (Error e = validateInstallRoot(a)) return e;
  auto catalogue = listBackups(a);
  if (!catalogue) return catalogue.error();
  if (options->list) {
    printBackups(a, *catalogue);
    return {};
  }
  if (catalogue->empty()) return Error::make("没有可用的更新备份");

  // A change cut short names the backup from before it; without a name that is the target.
  const std::optional<operationMarker> interrupted = interruptedOperation(a);
  std::string name = options->name;
  if (name.empty() && interrupted) name = baseName(interrupted->backup);

  // Only names from the catalogue are ever used, so a name with separators or ".." finds nothing.
  std::optional<backupInfo> target;
  if (name.empty()) {
    target = catalogue->front();
  } else {
    for (const auto& b : *catalogue)
      if (b.name == name) target = b;
  }
  if (!target) return errorf("备份不存在或不完整: %s", name);

  const std::string before = programVersionText(a);
  if (interrupted && options->name.empty()) a.ui.warn("%s；将恢复到其开始前的备份", interruptedOperationSummary(*interrupted));
  a.ui.title("Korvo Pro 版本回滚");
  a.ui.row("当前版本", orUnknown(before));
  a.ui.row("目标版本", target->version);
  a.ui.row("备份目录", target->path);
  a.ui.row("数据库", target->database);

  if (target->database != kDatabaseSQLite && !options->externalRestored) {
    return errorf("备份使用 %s 外部数据库，管理器无法回滚其 Flyway 结构；请先将数据库恢复到该版本对应的备份，再执行 rollback %s "
                  "--external-db-restored --yes",
                  target->database, target->name);
  }
  if (!options->yes) {
    if (!interactive) return Error::make("当前不是交互终端，请使用 rollback --yes");
    auto confirmed = menuConfirm(in, a.out, "确认回滚吗？当前程序会先建立安全备份");
    if (!confirmed) return confirmed.error();
    if (!*confirmed) {
      a.ui.info("已取消回滚");
      return {};
    }
  }

  const bool running = mainProgramRunning(a);
  // The main program that ran before an interrupted change runs again after its recovery.
  const bool restart = running || (interrupted && interrupted->running);
  if (running) {
    a.ui.step(1, 4, "停止当前服务");
    if (Error e = stop(a, {})) return e;
  }

  const std::string safety = safetyBackupPath(a.root, nowUnixSeconds(), currentProcessID());
  a.ui.step(2, 4, "备份当前安装到 %s", safety);
  if (Error e = backupInstall(a.root, safety)) {
    if (running) (void)start(a, {});
    return errorf("建立回滚前安全备份失败: %w", e);
  }
  // Over an interrupted change the safety backup holds a broken installation: the marker keeps
  // naming the backup from before that change, and outlives a recovery that puts the broken one back.
  const std::string known = interrupted ? interrupted->backup : safety;
  if (Error e = writeOperationMarker(a, newOperationMarker(kOperationRollback, known, restart))) {
    if (running) (void)start(a, {});
    return errorf("写入中断恢复标记失败，未修改文件: %w", e);
  }
  auto recovered = [&](const Error& primary, bool restartAfter) {
    return recoveryError(primary, recoverInstall(a, safety, restartAfter, [&] {
                           if (!interrupted) (void)removeOperationMarker(a);
                         }));
  };
  faultPoint("backed-up");

  a.ui.step(3, 4, "恢复目标备份");
  if (Error e = restoreInstall(a.root, target->path)) return recovered(errorf("恢复目标备份失败: %w", e), restart);
  faultPoint("restored");

  const std::string after = programVersionText(a);
  if (after != target->version)
    return recovered(errorf("回滚版本校验失败，期望 %s，实际 %s", target->version, orUnknown(after)), restart);

  if (restart) {
    a.ui.step(4, 4, "启动已回滚的服务");
    if (Error e = start(a, {})) return recovered(errorf("回滚版本启动失败: %w", e), true);
  } else {
    a.ui.step(4, 4, "保持服务停止状态");
  }
  faultPoint("started");
  if (Error e = removeOperationMarker(a)) a.ui.warn("无法删除中断恢复标记 %s: %v", operationMarkerPath(a), e);

  a.ui.success("回滚完成: %s -> %s", orUnknown(before), orUnknown(after));
  a.ui.row("回滚前备份", safety);
  return {};
}

Error rollback(app& a, const argList& args) {
  auto in = newStandardInputReader();
  return rollbackWith(a, args, *in, terminalAttached(standardStream::input));
}

}  // namespace korvo
