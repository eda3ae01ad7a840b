#include "backup/rollback.h"

#include <optional>

#include "backup/catalogue.h"
#include "backup/change.h"
#include "backup/database.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "backup/swap.h"
#include "base/format.h"
#include "base/paths.h"
#include "console/linereader.h"
#include "console/prompt.h"
#include "console/ui.h"
#include "control/operation_marker.h"
#include "control/version.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "service/events.h"

namespace korvo {
namespace {

constexpr const char* kUnknown = "未知";

std::string orUnknown(const std::string& version) { return version.empty() ? kUnknown : version; }

}  // namespace

std::string safetyBackupPath(const std::string& root, int64_t unixSeconds, int64_t pid) {
  const std::string base =
      joinPath({root, "backup", sformat("before-rollback_%s_%d", backupTimeStamp(unixSeconds), pid)});
  std::string path = base;
  for (int n = 2;; ++n) {
    // A look-up that fails is left for the backup itself to report.
    auto info = lstatPath(path);
    if (!info || !info->exists()) return path;
    path = base + "_" + std::to_string(n);
  }
}

Error showBackups(app& a) {
  if (Error e = validateRepairableInstallRoot(a)) return e;
  auto catalogue = listBackups(a);
  if (!catalogue) return catalogue.error();
  printBackups(a, *catalogue);
  return {};
}

namespace {

changePlan rollbackPlan(app& a, const backupInfo& target, const std::optional<operationMarker>& interrupted,
                        const std::string& before, changeArea& area) {
  changePlan plan;
  plan.operation = kOperationRollback;
  plan.backup = safetyBackupPath(a.root, nowUnixSeconds(), currentProcessID());
  // Over an interrupted change the safety backup holds a broken installation: the marker keeps
  // naming the backup from before that change, and outlives a recovery that puts the broken one back.
  plan.markerBackup = interrupted ? interrupted->backup : plan.backup;
  // The main program that ran before an interrupted change runs again after its recovery.
  plan.startEvenIfStopped = interrupted && interrupted->running;
  plan.recoveryRemovesMarker = !interrupted;
  // The target is copied beside the installation while the program still runs; after the stop
  // its entries only move into place.
  plan.prepare = [&a, &area, path = target.path] { return stageBackup(path, area.staging(), durableCopy(a)); };
  plan.change = [&a, &area, path = target.path](swapJournal& journal) {
    if (Error e = swapInStaged(swapSettingsOf(a), journal, area.staging())) return e;
    return restoreDataAndManager(a.root, path, a.limits.fileBusyWait, durableCopy(a));
  };
  // Whether or not the target holds them, these leave the installation.
  plan.swapsAway = bulkEntry;
  plan.area = &area;
  plan.expectedVersion = target.version;
  plan.currentVersion = orUnknown(before);
  changeWording& w = plan.wording;
  w.steps = 4;
  w.stopStep = 1;
  w.interruptNotice = "回滚进行中，请勿中断";
  w.backingUp = sformat("备份当前安装到 %s", plan.backup);
  w.backupFailed = "建立回滚前安全备份失败: %w";
  w.changing = "恢复目标备份";
  w.changeFailed = "恢复目标备份失败: %w";
  w.changedPoint = "restored";
  w.versionMismatch = "回滚版本校验失败，期望 %s，实际 %s";
  w.starting = "启动已回滚的服务";
  w.keptStopped = "保持服务停止状态";
  w.startFailed = "回滚版本启动失败: %w";
  w.doneEvent = kEventRollbackDone;
  w.failedEvent = kEventRollbackFailed;
  return plan;
}

}  // namespace

namespace {

// The safety backup and the staged copy of the target take room on the installation's volume. A
// repair after a full disk says how much, what is free and which backups could go to make room.
Error checkRollbackSpace(const app& a, const backupInfo& target, const std::vector<backupInfo>& catalogue,
                         const std::optional<operationMarker>& interrupted) {
  const uint64_t unit = installAllocationUnit(a);
  uint64_t need = installationBackupSpace(a).bytes;
  for (std::string_view entry : kManagedEntries)
    if (entry != "bin") need += treeSpace(joinPath({target.path, entry}), unit).bytes;
  auto free = a.freeDisk(a.root);
  if (!free || *free >= need) return {};
  std::string others;
  for (const auto& b : catalogue) {
    if (b.name == target.name || (interrupted && b.path == interrupted->backup)) continue;
    others += (others.empty() ? "" : "、") + b.name;
  }
  std::string message = sformat("磁盘空间不足：回滚前安全备份和暂存至少需要 %s（%d 字节），可用 %s", formatBytes(need), need,
                                formatBytes(*free));
  if (!others.empty()) message += "；可删除不再需要的较旧备份腾出空间（rollback --list 查看）: " + others;
  return Error::make(message);
}

}  // namespace

Error rollbackInstallation(app& a, const rollbackRequest& request, lineReader& in) {
  if (Error e = validateRepairableInstallRoot(a)) return e;
  if (Error e = refuseDataInsideProgramFiles(a)) return e;
  auto installation = lockInstallation(a);
  if (!installation) return installation.error();
  auto catalogue = listBackups(a);
  if (!catalogue) return catalogue.error();
  if (catalogue->empty()) return Error::make("没有可用的更新备份");

  // A change cut short names the backup from before it; without a name that is the target.
  const std::optional<operationMarker> interrupted = interruptedOperation(a);
  std::string name = request.name;
  if (name.empty() && interrupted && !interrupted->backup.empty()) name = baseName(interrupted->backup);

  // Only names from the catalogue are ever used, so a name with separators or ".." finds nothing.
  std::optional<backupInfo> target;
  if (name.empty()) {
    target = catalogue->front();
  } else {
    for (const auto& b : *catalogue)
      if (b.name == name) target = b;
  }
  if (!target && interrupted && request.name.empty())
    return errorf("%s；请%s", interruptedOperationSummary(*interrupted), otherBackupRemedy(*interrupted));
  if (!target) return errorf("备份不存在或不完整: %s", name);

  const std::string before = programVersionText(a);
  if (interrupted && request.name.empty()) a.ui.warn("%s；将恢复到其开始前的备份", interruptedOperationSummary(*interrupted));
  a.ui.title("Korvo Pro 版本回滚");
  a.ui.row("当前版本", orUnknown(before));
  a.ui.row("目标版本", target->version);
  a.ui.row("备份目录", target->path);
  a.ui.row("数据库", target->database);

  if (target->database != kDatabaseSQLite && !request.externalDatabaseRestored) {
    return errorf("备份使用 %s 外部数据库，管理器无法回滚其 Flyway 结构；请先将数据库恢复到该版本对应的备份，再执行 rollback %s "
                  "--external-db-restored --yes",
                  target->database, target->name);
  }
  if (!request.yes) {
    if (!in.fromTerminal()) return Error::make("当前不是交互终端，请使用 rollback --yes");
    auto confirmed = menuConfirm(in, a.out, "确认回滚吗？当前程序会先建立安全备份");
    if (!confirmed) return confirmed.error();
    if (!*confirmed) {
      a.ui.info("已取消回滚");
      return {};
    }
  }

  // A backup that promises a database it no longer holds is refused before anything stops.
  if (Error e = checkDatabaseBackup(target->path)) return e;
  // What a killed run left goes first, so that its room counts as free.
  removeLeftoverAreas(a);
  if (Error e = checkRollbackSpace(a, *target, *catalogue, interrupted)) return e;
  auto area = changeArea::create(a.root);
  if (!area) return area.error();
  const changePlan plan = rollbackPlan(a, *target, interrupted, before, *area);
  if (Error e = changeInstallation(a, plan)) return e;
  a.ui.success("回滚完成: %s -> %s", orUnknown(before), target->version);
  a.ui.row("回滚前备份", plan.backup);
  return {};
}

}  // namespace korvo
