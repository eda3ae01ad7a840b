#pragma once
// The application context: one per process, handed to every command.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/ui.h"
#include "base/error.h"
#include "base/parallel.h"
#include "frame/layout.h"
#include "frame/oplog.h"
#include "base/writer.h"
#include "platform/elevation.h"
#include "platform/event_log.h"
#include "platform/fs.h"
#include "platform/system_probes.h"
#include "platform/service.h"

namespace korvo {

// "menu-<yyyymmdd>-<7 hex>", fixed when the manager is built.
extern const char* const managerVersion;

// Every long wait of the tool, in one place so that tests can shorten them instead of sleeping them.
struct timeLimits {
  std::chrono::milliseconds readinessWait{30000};
  std::chrono::milliseconds readinessPoll{1000};
  std::chrono::milliseconds stopWait{30000};
  // Of a stop's wait, how long the main program may take to end on its own once asked, before it
  // is forcibly terminated.
  std::chrono::milliseconds stopGrace{20000};
  // A failed change is undone quickly: the main program gets a shorter grace period.
  std::chrono::milliseconds recoveryStopWait{5000};
  // A main program whose PID could not be recorded is taken down again at once.
  std::chrono::milliseconds unrecordedStopWait{2000};
  std::chrono::milliseconds serviceStopWait{35000};
  std::chrono::milliseconds serviceStopPoll{500};
  std::chrono::milliseconds versionProbe{30000};
  std::chrono::milliseconds backupProbe{5000};
  std::chrono::milliseconds httpsRequest{30 * 60 * 1000};
  std::chrono::milliseconds logFollowPoll{1000};
  // How long a delete or rename waits out a file that another process holds for a moment.
  std::chrono::milliseconds fileBusyWait{kFileBusyWait};
};

class app {
 public:
  app(std::string root, std::string logDir, std::string databasePath, writer& out, writer& errOut);
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  std::string root;
  std::string binary;
  std::string pidFile;
  std::string properties;
  std::string logDir;
  std::string databasePath;
  std::string lockFile;
  writer& out;
  writer& errOut;
  consoleUI ui;
  operationLogger logger;
  // The system service this installation runs as; tests point it at a service of their own.
  serviceIdentity service;
  serviceControlHooks serviceControl;
  // Grants the service account its directories at registration; tests hand in a failing icacls.
  directoryGrantTool grantDirectoryAccess = systemGrantTool;
  // How a change's copies (the backup before its descriptor, the install or restore before the
  // change counts as done) reach stable storage.
  durableWrites durability;
  // Threads that copy, unpack and flush files at once; tests set one to see the order of a loop.
  unsigned fileWorkers = defaultFileWorkers();
  // How a change moves one entry of the installation aside or into place; empty: renameReplace
  // with the busy wait. Tests play a move that the system refuses here.
  std::function<Error(const std::string& from, const std::string& to)> renameForChange;
  timeLimits limits;
  // Bytes free on the volume of a path; tests put a fixed answer here to play a nearly full disk.
  std::function<Result<uint64_t>(const std::string& path)> freeDisk = availableDisk;
  // Memory and start time of a process; tests put an answer here to play figures that cannot be read.
  std::function<std::optional<processCounters>(int64_t pid)> processCountersOf = readProcessCounters;
  // The token check and the "runas" start of the service menu; tests play either answer here.
  elevationHooks elevation;
  // Started by the service menu's elevation with the caller's paths: it never elevates again, and
  // its window waits for a key before a failure closes it.
  bool elevatedCopy = false;
  // Entries of the system's event log under a source; tests record them here on every target.
  std::function<Error(const std::string& source, const eventEntry& entry)> reportEvent = platformReportEvent;

  std::string logFile() const;
  std::string binaryManagerPath() const;
};

// `given`: runtime paths resolved by another process (the elevated copy's caller) instead of this
// account's own.
Result<std::unique_ptr<app>> newApp(const runtimePaths* given = nullptr);
// Builds the context for an install root whose paths are already known (tests, newApp).
Result<std::unique_ptr<app>> newAppAt(const std::string& root, writer& out, writer& errOut,
                                      const runtimePaths* given = nullptr);

}  // namespace korvo
