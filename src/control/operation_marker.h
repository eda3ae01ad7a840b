#pragma once
// The marker that update and rollback keep in the install root, where every account sees it,
// while they change the installation. It names the backup that holds the installation as it was before the change, so
// that a run cut short (killed, closed console, reboot, power loss) is noticed and undone by the
// next run: status, start, diagnose and the menu warn, update refuses, and rollback without a
// name returns to that backup.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace korvo {

class app;

inline constexpr const char* kOperationMarkerName = ".korvo-operation.properties";
inline constexpr const char* kOperationUpdate = "update";
inline constexpr const char* kOperationRollback = "rollback";

struct operationMarker {
  std::string operation;     // kOperationUpdate or kOperationRollback
  std::string backup;        // the backup directory that holds the installation before the change
  bool running = false;      // whether the main program ran before the change
  int64_t pid = 0;           // the manager process making the change
  std::string executable;    // its executable, so that a reused PID is not taken for it
  int64_t processStart = 0;  // its start time, nanoseconds since 1970 UTC; 0 when unknown
  std::string startedAt;     // when the change began, RFC 3339
  bool operator==(const operationMarker&) const = default;
};

std::string operationMarkerPath(const app& a);
// Where older managers kept it: the runtime directory, which is each account's own. Still read
// and removed.
std::string legacyOperationMarkerPath(const app& a);

// A marker for this manager process, beginning now.
operationMarker newOperationMarker(std::string operation, std::string backup, bool running);

// Replaces the marker in one step (temporary file, flushed, renamed). Values that would not read
// back as written (line breaks, white space at either end) are refused.
Error writeOperationMarker(const app& a, const operationMarker& marker);
// Removes it from both places; a missing marker is no error.
Error removeOperationMarker(const app& a);
// The marker as written (the install root's first, then the old place), or nothing when there is
// no such regular file. A file that cannot be read whole (lacking the operation, the backup or the
// PID, unreadable, cut short) gives what it names, with no PID: a change whose process is gone.
std::optional<operationMarker> readOperationMarker(const app& a);

// Whether the manager process that wrote the marker still runs: the PID runs the same executable
// and, where both are known, started at the same time. The calling process never counts, since a
// change of its own has always ended by the time it asks.
bool operationStillRuns(const operationMarker& marker);

// The marker of a change whose process ended before it could finish, or nothing.
std::optional<operationMarker> interruptedOperation(const app& a);

// "上次更新（开始于 …）未正常结束，安装可能处于新旧文件混合的状态".
std::string interruptedOperationSummary(const operationMarker& marker);
// "执行 korvo-manager rollback 恢复到备份 <backup>", or the way to another backup when that one is gone.
std::string interruptedOperationRemedy(const operationMarker& marker);
// "执行 korvo-manager rollback --list 查看可用备份，再执行 korvo-manager rollback <名称>（标记中的备份 … 已不存在）".
std::string otherBackupRemedy(const operationMarker& marker);

// Writes the warning about an interrupted change to standard error, when there is one.
void warnInterruptedOperation(app& a);

// The error with which update refuses to run over an interrupted change, when there is one.
Error refuseOverInterruptedOperation(const app& a);

}  // namespace korvo
