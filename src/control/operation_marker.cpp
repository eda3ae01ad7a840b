#include "control/operation_marker.h"

#include <chrono>

#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "control/main_process.h"
#include "frame/app.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_probes.h"

namespace korvo {
namespace {

constexpr size_t kMaxMarkerBytes = 64 * 1024;
// Windows keeps a process's creation time as it was; Linux derives it from the boot time, which
// moves a little with clock adjustments. Windows reuses PIDs within moments, Linux hardly.
constexpr int64_t kStartTolerance = kWindows ? 0 : std::chrono::nanoseconds(std::chrono::milliseconds(1500)).count();

// Has to write the same keys that markerFrom reads: a field left out of either makes
// writeOperationMarker refuse markers where that field is not at its default.
std::string markerText(const operationMarker& m) {
  return sformat("operation=%s\nbackup=%s\nrunning=%s\npid=%d\nexecutable=%s\nprocessStart=%d\nstartedAt=%s\n",
                 m.operation, m.backup, m.running ? "true" : "false", m.pid, m.executable, m.processStart,
                 m.startedAt);
}

// Only the operation, the backup and a positive PID are required. Other gaps become defaults:
// `running` is false unless it reads "true", and an unreadable processStart becomes 0, which means
// unknown.
std::optional<operationMarker> markerFrom(const propertyTable& table) {
  operationMarker m;
  m.operation = table.get("operation");
  m.backup = table.get("backup");
  m.running = table.get("running") == "true";
  m.executable = table.get("executable");
  m.startedAt = table.get("startedAt");
  auto pid = parsePIDText(table.get("pid"));
  if (m.operation != kOperationUpdate && m.operation != kOperationRollback) return std::nullopt;
  if (m.backup.empty() || !pid || *pid <= 0) return std::nullopt;
  m.pid = *pid;
  m.processStart = parsePIDText(table.get("processStart")).value_or(0);
  return m;
}

const char* operationName(const operationMarker& m) { return m.operation == kOperationUpdate ? "更新" : "回滚"; }

}  // namespace

std::string operationMarkerPath(const app& a) { return joinPath({a.root, kOperationMarkerName}); }

std::string legacyOperationMarkerPath(const app& a) { return joinPath({a.logDir, kOperationMarkerName}); }

operationMarker newOperationMarker(std::string operation, std::string backup, bool running) {
  operationMarker m;
  m.operation = std::move(operation);
  m.backup = std::move(backup);
  m.running = running;
  m.pid = currentProcessID();
  // Neither lookup reports its failure. An empty executable makes operationStillRuns answer false
  // even while this process lives; a processStart of 0 leaves the PID and the path to decide.
  auto exe = executablePath();
  if (exe) m.executable = *exe;
  auto counters = readProcessCounters(m.pid);
  if (counters && counters->startUnixNs) m.processStart = *counters->startUnixNs;
  m.startedAt = nowRFC3339();
  return m;
}

Error writeOperationMarker(const app& a, const operationMarker& marker) {
  std::string text = markerText(marker);
  auto back = markerFrom(parsePropertyBytes(text));
  if (!back || *back != marker) return Error::make("标记内容无法按原样写入");
  replaceOptions options;
  options.mode = 0644;
  options.sync = true;
  options.durable = &a.durability;
  return replaceFile(operationMarkerPath(a), text, ".korvo-operation.properties.*", options);
}

Error removeOperationMarker(const app& a) {
  for (const std::string& path : {operationMarkerPath(a), legacyOperationMarkerPath(a)}) {
    Error e = removeFile(path);
    if (e && !e.is(systemErrorKind::notFound)) return e;
  }
  return {};
}

namespace {

// A marker file that cannot be read whole (cut short, edited by hand, unreadable) still says that a
// change began and may not have ended: it counts as one whose process is gone.
operationMarker unreadableMarker(const propertyTable& table) {
  operationMarker m;
  m.operation = table.get("operation") == kOperationRollback ? kOperationRollback : kOperationUpdate;
  m.backup = table.get("backup");
  m.running = table.get("running") == "true";
  m.startedAt = table.get("startedAt");
  return m;
}

}  // namespace

std::optional<operationMarker> readOperationMarker(const app& a) {
  for (const std::string& path : {operationMarkerPath(a), legacyOperationMarkerPath(a)}) {
    auto info = lstatPath(path);
    if (info && info->kind != fileKind::regular) continue;
    auto text = readRegularFilePrefix(path, kMaxMarkerBytes);
    if (!text) {
      if (text.error().is(systemErrorKind::notFound)) continue;
      return unreadableMarker({});
    }
    const propertyTable table = parsePropertyBytes(*text);
    if (auto marker = markerFrom(table)) return marker;
    return unreadableMarker(table);
  }
  return std::nullopt;
}

bool operationStillRuns(const operationMarker& marker) {
  if (marker.pid == currentProcessID()) return false;
  // An ended process whose object still lingers does not match either.
  if (marker.executable.empty() || !processMatches(marker.pid, marker.executable)) return false;
  // The PID and the executable match by now, so a start time unknown on either side counts as
  // still running, not as interrupted.
  if (marker.processStart == 0) return true;
  auto counters = readProcessCounters(marker.pid);
  if (!counters || !counters->startUnixNs) return true;
  // On Linux a difference of 1.2 s is within the tolerance, while 2 s means a reused PID; on
  // Windows the times must be equal.
  int64_t difference = *counters->startUnixNs - marker.processStart;
  return difference <= kStartTolerance && difference >= -kStartTolerance;
}

// nullopt stands both for no marker and for a change still under way; callers cannot tell the two
// apart.
std::optional<operationMarker> interruptedOperation(const app& a) {
  auto marker = readOperationMarker(a);
  if (!marker || operationStillRuns(*marker)) return std::nullopt;
  return marker;
}

std::string interruptedOperationSummary(const operationMarker& marker) {
  std::string when = marker.startedAt.empty() ? "" : "（开始于 " + marker.startedAt + "）";
  return sformat("上次%s%s未正常结束，安装可能处于新旧文件混合的状态", operationName(marker), when);
}

std::string otherBackupRemedy(const operationMarker& marker) {
  return sformat("执行 korvo-manager rollback --list 查看可用备份，再执行 korvo-manager rollback <名称>（标记中的备份 %s 已不存在）",
                 marker.backup);
}

std::string interruptedOperationRemedy(const operationMarker& marker) {
  if (marker.backup.empty())
    return "执行 korvo-manager rollback --list 查看可用备份，再执行 korvo-manager rollback <名称>（标记未写明备份）";
  // A backup pruned by hand since: a plain rollback would fail, so the way out is another backup.
  auto backup = lstatPath(marker.backup);
  if (backup && backup->kind != fileKind::directory) return otherBackupRemedy(marker);
  return "执行 korvo-manager rollback 恢复到备份 " + marker.backup;
}

void warnInterruptedOperation(app& a) {
  auto marker = interruptedOperation(a);
  if (!marker) return;
  a.ui.warn("%s；请%s", interruptedOperationSummary(*marker), interruptedOperationRemedy(*marker));
}

// An empty Error lets update go on. The remedy text has to begin with its verb, since it follows
// 请先 here and 请 in the warning.
Error refuseOverInterruptedOperation(const app& a) {
  auto marker = interruptedOperation(a);
  if (!marker) return {};
  return errorf("%s；请先%s，再执行 update", interruptedOperationSummary(*marker), interruptedOperationRemedy(*marker));
}

}  // namespace korvo
