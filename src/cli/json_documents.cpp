#include "cli/json_documents.h"

#include <utility>

#include "base/json.h"
#include "control/main_process.h"
#include "frame/timestamp.h"
#include "platform/clock.h"

namespace korvo {
namespace {

// A missing detail and an empty one are treated alike: the key is not written.
void optionalText(jsonWriter& j, std::string_view key, const std::map<std::string, std::string>& details,
                  const std::string& detailKey) {
  auto it = details.find(detailKey);
  if (it != details.end() && !it->second.empty()) j.field(key, it->second);
}

void versionFields(jsonWriter& j, const programVersionInfo& info) {
  if (!info.version.empty()) j.field("programVersion", info.version);
  optionalText(j, "gitCommit", info.details, "gitCommitId");
  optionalText(j, "buildTime", info.details, "buildTime");
}

// Without a marker the whole object is absent, so its presence alone tells a reader that an
// operation was cut short.
void interruptedField(jsonWriter& j, const std::optional<operationMarker>& marker) {
  if (!marker) return;
  j.key("interruptedOperation").beginObject();
  j.field("operation", marker->operation);
  j.field("backup", marker->backup);
  if (!marker->startedAt.empty()) j.field("startedAt", marker->startedAt);
  j.field("wasRunning", marker->running);
  j.field("message", interruptedOperationSummary(*marker) + "；请" + interruptedOperationRemedy(*marker));
  j.endObject();
}

// An installed service decides first. If it is not running but a process exists, the program runs
// outside the service. Without a service, a listening port with no known process means that
// something else holds it.
std::string statusState(const statusReport& r) {
  if (r.service.installed) {
    if (r.service.running) return "running";
    return r.pid != 0 ? "portableWaitingForService" : "stopped";
  }
  if (r.pid != 0) return "running";
  return r.portListening ? "portHeldByOther" : "stopped";
}

}  // namespace

std::string rfc3339FromUnixNs(int64_t unixNs) {
  int64_t seconds = unixNs / 1000000000;
  // Division rounds toward zero, but times before 1970 must round down: -1500000000 ns divides to
  // -1 and is corrected to -2 seconds.
  if (unixNs < 0 && unixNs % 1000000000 != 0) --seconds;
  return formatRFC3339(toLocalTime(seconds));
}

std::string checkLevelName(int level) {
  switch (level) {
    case kCheckPass: return "pass";
    case kCheckWarning: return "warning";
    // Any level other than pass and warning counts as a failure, so an unknown one is not hidden.
    default: return "failure";
  }
}

std::string diagnosticCheckId(const std::string& name) {
  static const std::pair<const char*, const char*> kIds[] = {
      {"管理器", "manager"},
      {"系统架构", "architecture"},
      {"安装目录", "installRoot"},
      {"目录结构", "layout"},
      {"主程序", "mainProgram"},
      {"Git 提交", "gitCommit"},
      {"配置文件", "configuration"},
      {"服务端口", "port"},
      {"系统服务", "service"},
      {"进程状态", "process"},
      {"运行日志", "programLog"},
      {"磁盘空间", "diskSpace"},
      {"操作日志", "operationLog"},
      {"更新备份", "backups"},
      {"服务宿主", "serviceHost"},
      {"服务命令行", "serviceCommandLine"},
      {"待替换管理器", "stagedManager"},
      {"备份占用", "backupSpace"},
      {"未完成的操作", "interruptedOperation"},
      {"数据位置", "dataLocation"},
      {"控制台编码", "consoleEncoding"},
      {"更新清单", "updateManifest"},
  };
  for (const auto& [label, id] : kIds)
    if (name == label) return id;
  return {};
}

std::string statusJson(const statusReport& r, int64_t nowUnixSeconds) {
  jsonWriter j;
  j.beginObject();
  versionFields(j, r.version);
  j.field("installRoot", r.root);
  // Tells whether a service is installed, not whether it runs; "state" tells that.
  j.field("runMode", r.service.installed ? "service" : "portable");
  if (r.service.installed) {
    j.key("service").beginObject();
    j.field("manager", r.service.manager);
    j.field("running", r.service.running);
    j.field("autostart", r.service.autostart);
    j.endObject();
  }
  j.field("state", statusState(r));
  // A pid of 0 means that no process was found, and the key is left out.
  if (r.pid != 0) j.field("pid", r.pid);
  j.field("port", r.port);
  j.field("portListening", r.portListening);
  if (!r.portOwner.empty()) j.key("portOwner").beginObject().field("message", r.portOwner).endObject();
  if (r.counters) {
    if (r.counters->workingSetBytes) j.field("residentMemoryBytes", *r.counters->workingSetBytes);
    if (r.counters->startUnixNs) {
      j.field("startTime", rfc3339FromUnixNs(*r.counters->startUnixNs));
      // With the time now at 1000 and a start at 990.5 seconds, the start is cut to 990 and the
      // uptime is 10. A clock set back can make the result negative; then only the start time is
      // written.
      int64_t uptime = nowUnixSeconds - *r.counters->startUnixNs / 1000000000;
      if (uptime >= 0) j.field("uptimeSeconds", uptime);
    }
  }
  interruptedField(j, r.interrupted);
  j.endObject();
  return j.text();
}

std::string versionJson(const programVersionInfo& info) {
  jsonWriter j;
  j.beginObject();
  versionFields(j, info);
  j.field("managerVersion", managerVersion);
  j.endObject();
  return j.text();
}

std::string diagnoseJson(const std::vector<diagnosticCheck>& checks) {
  diagnosisCounts n = countChecks(checks);
  jsonWriter j;
  j.beginObject();
  j.key("checks").beginArray();
  for (const auto& c : checks) {
    j.beginObject();
    j.field("id", diagnosticCheckId(c.name));
    j.field("level", checkLevelName(c.level));
    j.field("message", c.detail);
    j.endObject();
  }
  j.endArray();
  j.key("summary").beginObject();
  // Passed checks are what remains: 10 checks with 2 warnings and 1 failure give 7.
  j.field("passed", n.total - n.warnings - n.failures);
  j.field("warnings", n.warnings);
  j.field("failures", n.failures);
  j.endObject();
  // Warnings do not count against health, which matches the exit status of diagnoseCommand.
  j.field("healthy", n.failures == 0);
  j.endObject();
  return j.text();
}

std::string updateCheckJson(const updateFindings& found) {
  jsonWriter j;
  j.beginObject();
  j.field("channel", found.channel);
  j.field("installedVersion", found.installed);
  j.field("latestVersion", found.manifest.latestVersion);
  j.field("updateAvailable", found.newer);
  j.key("package").beginObject();
  j.field("url", found.manifest.url);
  j.field("sha256", found.manifest.sha256);
  j.field("bytes", found.manifest.size);
  j.field("unpackedBytes", found.manifest.uncompressedSize);
  j.field("files", found.manifest.fileCount);
  j.endObject();
  j.key("signature").beginObject();
  j.field("key", found.manifest.signedBy);
  j.field("fingerprint", found.keyFingerprint);
  j.endObject();
  if (!found.manifest.expiresAt.empty()) j.field("expiresAt", found.manifest.expiresAt);
  j.endObject();
  return j.text();
}

std::string backupsJson(const std::vector<backupInfo>& backups, const std::vector<backupInfo>& incomplete) {
  jsonWriter j;
  j.beginObject();
  j.key("backups").beginArray();
  for (const auto& b : backups) {
    j.beginObject();
    j.field("name", b.name);
    j.field("path", b.path);
    j.field("version", b.version);
    j.field("database", b.database);
    j.field("databaseIncluded", b.databaseIncluded);
    j.field("modified", rfc3339FromUnixNs(b.modified));
    j.endObject();
  }
  j.endArray();
  // Incomplete backups carry no version or database fields. Both arrays are written even when
  // empty.
  j.key("incomplete").beginArray();
  for (const auto& b : incomplete) {
    j.beginObject();
    j.field("name", b.name);
    j.field("path", b.path);
    j.field("modified", rfc3339FromUnixNs(b.modified));
    j.endObject();
  }
  j.endArray();
  j.endObject();
  return j.text();
}

std::string serviceStatusJson(const serviceStatusFindings& r, const serviceIdentity& id) {
  jsonWriter j;
  j.beginObject();
  j.field("name", id.name);
  j.field("displayName", id.displayName);
  j.field("manager", r.state.manager);
  j.field("installed", r.state.installed);
  if (r.state.installed) {
    j.field("running", r.state.running);
    j.field("autostart", r.state.autostart);
    j.field("restartOnFailure", r.state.restartOnFailure);
    if (r.portablePid > 0) j.field("portablePid", r.portablePid);
    j.key("writableByUsers").beginArray();
    for (const auto& path : r.writableByUsers) j.value(path);
    j.endArray();
  }
  j.endObject();
  return j.text();
}

// No other document here has a top-level "error" key, so a reader can tell a failure by it.
std::string errorJson(const Error& e) {
  jsonWriter j;
  j.beginObject().key("error").beginObject().field("message", e.message()).endObject().endObject();
  return j.text();
}

}  // namespace korvo
