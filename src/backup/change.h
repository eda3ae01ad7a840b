#pragma once
// The one sequence that changes an installation, shared by update and rollback: prepare what goes
// in, copy the program files into the backup while the main program still runs, stop it, bring
// the backup up to date and complete it, write the interrupted-operation marker, swap the files by
// rename, check the version, start the main program again, remove the marker, empty the trash.
// Every failure after the marker is undone through the recovery; update and rollback differ only
// in their plan.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

class app;

// What a step tells the user and how its failure reads. A null text prints no step line; a null
// failure format hands the step's own error back as it is.
struct changeWording {
  int steps = 0;
  int stopStep = 0;  // the stop, the backup, the change and the start are numbered from here
  const char* interruptNotice = "更新进行中，请勿中断";  // for a Ctrl+C swallowed meanwhile
  const char* copyingAhead = "复制当前版本到备份目录（服务继续运行）: %s";
  const char* stopping = "停止当前服务";
  const char* notRunning = nullptr;
  const char* stopFailed = nullptr;
  std::string backingUp;
  const char* backupFailed = nullptr;
  const char* changing = nullptr;
  const char* changeFailed = nullptr;
  const char* changedPoint = nullptr;  // the fault point after the change
  const char* versionMismatch = nullptr;  // "%s" expected, "%s" found ("未知" when unreadable)
  const char* starting = nullptr;
  const char* keptStopped = nullptr;
  const char* startFailed = nullptr;
  // The event log entries of a change while a service is registered (service/events.h).
  uint32_t doneEvent = 0;
  uint32_t failedEvent = 0;
};

class changeArea;
struct swapJournal;

struct changePlan {
  const char* operation = nullptr;  // the marker's operation
  std::string backup;               // where the installation is backed up before the change
  std::string markerBackup;         // the backup the marker names: the known-good state
  // Whether the main program starts after the change although it does not run now (it ran
  // before an interrupted change that this one repairs).
  bool startEvenIfStopped = false;
  // Whether a recovery that put the backup back also removes the marker: not when the backup
  // holds a broken installation and the marker names the one from before it.
  bool recoveryRemovesMarker = true;
  // Before anything stops: lays out what the change puts in place (on the installation's volume).
  std::function<Error()> prepare;
  // With the main program stopped and the backup complete; records in the journal what it swapped.
  std::function<Error(swapJournal&)> change;
  // The entries the change moves out of the installation: the backup links their files instead
  // of copying them, since only the backup keeps those names once the change is done.
  std::function<bool(std::string_view entry)> swapsAway;
  // The run's staging and trash; the trash is emptied once the main program runs again.
  changeArea* area = nullptr;
  std::string expectedVersion;
  // The version before the change, as the success event names it.
  std::string currentVersion;
  changeWording wording;
};

// Runs the plan; on success the marker is gone and the main program runs again if it ran before
// (or the plan asks for it). While a service is registered, its outcome is also one event in the
// system's event log, for the administrator who watches the service there.
Error changeInstallation(app& a, const changePlan& plan);

}  // namespace korvo
