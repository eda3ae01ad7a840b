#include "backup/change.h"

#include <algorithm>
#include <optional>

#include "backup/install.h"
#include "backup/recovery.h"
#include "backup/swap.h"
#include "base/format.h"
#include "control/last_update.h"
#include "control/operation_marker.h"
#include "control/version.h"
#include "frame/app.h"
#include "frame/fault_point.h"
#include "platform/interrupts.h"
#include "service/events.h"
#include "service/main_program.h"

namespace korvo {
namespace {

Error wrapped(const char* format, const Error& e) { return format ? errorf(format, e) : e; }

// A step that failed before the first change: the installation is untouched, so the main program
// that was stopped for it runs again, and a start that fails as well is said.
Error untouched(app& a, bool running, const Error& failure) {
  if (!running) return failure;
  if (Error e = startMainProgram(a, false)) return errorf("%v；重新启动失败: %w", failure.message(), e);
  return failure;
}

Error runChange(app& a, const changePlan& plan) {
  const changeWording& w = plan.wording;
  // From the stop until the program runs again or the backup is back, an interrupt would leave
  // the installation half replaced.
  const interruptShield shield(sformat("[!!] %s\n", w.interruptNotice));
  const bool running = mainProgramRunning(a);
  const bool restart = running || plan.startEvenIfStopped;
  // A plan that brings no area of its own still swaps through one on the installation's volume.
  std::optional<changeArea> ownArea;
  changeArea* area = plan.area;
  if (!area) {
    auto made = changeArea::create(a.root);
    if (!made) return errorf(w.backupFailed, made.error());
    area = &ownArea.emplace(std::move(*made));
  }
  if (plan.prepare)
    if (Error e = plan.prepare()) return e;

  // The long copy happens while the program still serves; after the stop only what changed meanwhile is copied.
  a.ui.info(w.copyingAhead, plan.backup);
  auto copy = copyProgramFiles(a.root, plan.backup, durableCopy(a), plan.swapsAway);
  if (!copy) return errorf(w.backupFailed, copy.error());
  if (running) {
    a.ui.step(w.stopStep, w.steps, "%s", w.stopping);
    if (Error e = stopMainProgram(a)) {
      discardBackup(*copy);
      return wrapped(w.stopFailed, e);
    }
  } else if (w.notRunning) {
    a.ui.step(w.stopStep, w.steps, "%s", w.notRunning);
  }

  a.ui.step(w.stopStep + 1, w.steps, "%s", w.backingUp);
  if (Error e = completeBackup(*copy, durableCopy(a))) {
    discardBackup(*copy);
    return untouched(a, running, errorf(w.backupFailed, e));
  }
  // A backup whose files are still the installed ones must not follow the program's writes once it runs again.
  auto separate = [&](const std::function<bool(std::string_view)>& stillInstalled) {
    if (Error e = separateBackup(*copy, durableCopy(a), stillInstalled))
      a.ui.warn("备份 %s 仍与安装目录共用文件: %v", plan.backup, e);
  };
  if (Error e = writeOperationMarker(a, newOperationMarker(plan.operation, plan.markerBackup, restart))) {
    separate({});
    return untouched(a, running, errorf("写入中断恢复标记失败，未修改文件: %w", e));
  }
  swapJournal journal{a.root, area->trash()};
  auto recovered = [&](const Error& primary, bool restartAfter) {
    return recoveryError(primary, recoverInstall(
                                      a, plan.backup, restartAfter,
                                      [&] {
                                        separate({});
                                        if (plan.recoveryRemovesMarker) (void)removeOperationMarker(a);
                                      },
                                      &journal));
  };
  faultPoint("backed-up");

  if (w.changing) a.ui.step(w.stopStep + 2, w.steps, "%s", w.changing);
  {
    // A closed console window waits for the entry being moved, so no entry is left half swapped.
    const closeDeferral swapping;
    if (Error e = plan.change(journal)) return recovered(errorf(w.changeFailed, e), restart);
  }
  faultPoint(w.changedPoint);

  const std::string now = programVersionText(a);
  if (now != plan.expectedVersion)
    return recovered(errorf(w.versionMismatch, plan.expectedVersion, now.empty() ? "未知" : now), restart);

  // An entry the change left in place still shares its files with the backup.
  separate([&journal](std::string_view entry) {
    return std::none_of(journal.entries.begin(), journal.entries.end(), [entry](const swappedEntry& swapped) {
      return swapped.entry == entry && (swapped.oldMoved || swapped.copied);
    });
  });

  // Success is reported only for a program this change started: one started meanwhile by another
  // process (a lock-free start --foreground) is of unknown version.
  if (mainProgramRunning(a))
    return recovered(errorf(w.startFailed, Error::make("主程序已由其他进程启动，无法确认其版本")), restart);
  if (restart) {
    a.ui.step(w.steps, w.steps, "%s", w.starting);
    if (Error e = startMainProgram(a, false)) return recovered(errorf(w.startFailed, e), true);
  } else {
    a.ui.step(w.steps, w.steps, "%s", w.keptStopped);
  }
  faultPoint("started");
  if (Error e = removeOperationMarker(a)) a.ui.warn("无法删除中断恢复标记 %s: %v", operationMarkerPath(a), e);
  // What was replaced goes only now; a file still held there is no failed change.
  if (Error e = area->emptyTrash(a.fileWorkers)) a.ui.warn("无法删除替换下来的旧文件 %s: %v", area->trash(), e);
  return {};
}

}  // namespace

Error changeInstallation(app& a, const changePlan& plan) {
  auto service = a.serviceControl.state(a.service);
  const bool registered = service && service->installed;
  Error e = runChange(a, plan);
  recordChangeOutcome(a, plan.operation, plan.expectedVersion, !e);
  if (!registered) return e;
  const changeWording& w = plan.wording;
  if (e)
    reportServiceEvent(a, {w.failedEvent, eventType::error, {e.message()}});
  else
    reportServiceEvent(a, {w.doneEvent, eventType::information, {plan.currentVersion, plan.expectedVersion}});
  return e;
}

}  // namespace korvo
