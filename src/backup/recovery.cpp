#include "backup/recovery.h"

#include "backup/database.h"
#include "backup/install.h"
#include "backup/install_root.h"
#include "backup/swap.h"
#include "base/format.h"
#include "base/paths.h"
#include "control/main_process.h"
#include "service/main_program.h"
#include "service/service_command.h"
#include "frame/app.h"
#include "platform/fs.h"
#include "platform/service.h"

namespace korvo {

Error recoverInstall(app& a, const std::string& backupDir, bool restart, const std::function<void()>& restored,
                     const swapJournal* journal) {
  if (Error e = refuseDataInsideProgramFiles(a)) return e;
  auto state = a.serviceControl.state(a.service);
  if (state && state->installed && state->running) {
    if (Error e = a.serviceControl.stop(a.service, serviceStopWaitOf(a))) return errorf("停止失败版本系统服务: %w", e);
  }
  auto pid = findProcess(a.binary, a.pidFile);
  if (pid && *pid > 0) {
    if (Error e = stopMainProcess(a, *pid, a.limits.recoveryStopWait)) return errorf("停止失败版本进程: %w", e);
    (void)removeFile(a.pidFile);
  }
  Error entries = journal ? undoSwaps(swapSettingsOf(a), *journal, backupDir)
                         : restoreProgramEntries(a.root, backupDir, a.limits.fileBusyWait, durableCopy(a));
  if (entries) return errorf("恢复安全备份失败: %w", entries);
  if (Error e = restoreData(a.root, backupDir, a.limits.fileBusyWait, durableCopy(a)))
    return errorf("恢复安全备份失败: %w", e);
  // Only a later service start takes the staged manager: the installation itself is back.
  if (Error e = stageBackupManager(a.root, backupDir, a.limits.fileBusyWait, durableCopy(a)))
    a.ui.warn("未能暂存备份中的管理器 %s: %v", joinPath({a.root, "bin", stagedManagerName()}), e);
  if (restored) restored();
  if (!restart) return {};
  const std::string database = backupDatabaseType(a.root, backupDir);
  if (!database.empty() && database != kDatabaseSQLite) return externalDatabaseRecoveryError(database);
  if (Error e = startMainProgram(a, false)) return errorf("安全备份已恢复，但服务启动失败: %w", e);
  return {};
}

Error recoveryError(const Error& primary, const Error& recovery) {
  if (!recovery) return errorf("%v；已自动恢复回滚前版本", primary.message());
  if (auto database = recovery.externalDatabase())
    return errorf("%v；%v", primary.message(), externalDatabaseRecoveryError(*database).message());
  return errorf("%v；自动恢复也失败: %w", primary.message(), recovery);
}

}  // namespace korvo
