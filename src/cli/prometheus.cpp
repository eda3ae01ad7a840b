#include "cli/prometheus.h"

#include "backup/install_root.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "control/main_process.h"
#include "frame/layout.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"

namespace korvo {
namespace {

// Collects the text in call order and checks nothing: the caller must announce a family before its
// samples and keep those samples together, as the format requires.
class metricsWriter {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += sformat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  // Labels arrive already escaped and joined by commas; without them the braces are dropped too.
  // The name korvo_up with value 1 gives "korvo_up 1".
  void sample(std::string_view name, const std::string& value, std::string_view labels = {}) {
    text_ += std::string(name) + (labels.empty() ? "" : "{" + std::string(labels) + "}") + " " + value + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + prometheusLabelValue(value) + "\"";
}

// An int converts equally well to either 64-bit overload and would not compile, so callers choose
// the type, as in int64_t{n.warnings}.
std::string number(uint64_t v) { return std::to_string(v); }
std::string number(int64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "1" : "0"; }

}  // namespace

std::string prometheusLabelValue(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto [rune, used] = decodeUtf8(text.substr(i));
    if (rune == kInvalidRune) {
      // The format requires UTF-8; one stray byte would make the whole file unreadable.
      out += "\xEF\xBF\xBD";
    } else if (rune == '\\') {
      out += "\\\\";
    } else if (rune == '"') {
      out += "\\\"";
    } else if (rune == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(i, used));
    }
    i += used;
  }
  return out;
}

std::string prometheusText(const metricsInput& m) {
  const statusReport& s = m.status;
  metricsWriter w;
  // A portable main program waiting for a stopped service runs all the same.
  bool up = s.pid != 0 || (s.service.installed && s.service.running);
  w.family("korvo_up", "gauge", "Whether the main program runs (1) or not (0).");
  w.sample("korvo_up", flag(up));
  w.family("korvo_info", "gauge", "Versions and run mode of the installation.");
  auto commit = s.version.details.find("gitCommitId");
  w.sample("korvo_info", "1",
           label("version", s.version.version) + "," +
               label("git_commit", commit == s.version.details.end() ? "" : commit->second) + "," +
               label("manager_version", managerVersion) + "," +
               label("run_mode", s.service.installed ? "service" : "portable"));
  if (s.counters && s.counters->startUnixNs) {
    w.family("korvo_process_start_time_seconds", "gauge", "Start time of the main program since 1970 UTC.");
    w.sample("korvo_process_start_time_seconds", number(*s.counters->startUnixNs / 1000000000));
  }
  if (s.counters && s.counters->workingSetBytes) {
    w.family("korvo_process_resident_memory_bytes", "gauge", "Resident memory of the main program.");
    w.sample("korvo_process_resident_memory_bytes", number(*s.counters->workingSetBytes));
  }
  w.family("korvo_port_listening", "gauge", "Whether the configured port accepts connections.");
  w.sample("korvo_port_listening", flag(s.portListening));
  w.family("korvo_backups", "gauge", "Backups that can be rolled back to.");
  w.sample("korvo_backups", number(static_cast<uint64_t>(m.backups)));
  w.family("korvo_backup_bytes", "gauge", "Bytes held by the backup directory.");
  w.sample("korvo_backup_bytes", number(m.backupBytes));
  w.family("korvo_interrupted_operation", "gauge", "Whether an update or rollback was cut short.");
  w.sample("korvo_interrupted_operation", flag(s.interrupted.has_value()));
  if (m.update) {
    w.family("korvo_last_update_timestamp_seconds", "gauge", "End of the last update since 1970 UTC.");
    w.sample("korvo_last_update_timestamp_seconds", number(m.update->unixSeconds));
    w.family("korvo_last_update_success", "gauge", "Whether the last update succeeded.");
    w.sample("korvo_last_update_success", flag(m.update->success));
  }
  if (m.diagnosis) {
    w.family("korvo_diagnose_checks", "gauge", "Diagnosis checks by level.");
    const diagnosisCounts& n = *m.diagnosis;
    w.sample("korvo_diagnose_checks", number(int64_t{n.total - n.warnings - n.failures}), label("level", "pass"));
    w.sample("korvo_diagnose_checks", number(int64_t{n.warnings}), label("level", "warning"));
    w.sample("korvo_diagnose_checks", number(int64_t{n.failures}), label("level", "failure"));
  }
  return w.text();
}

Result<metricsInput> readMetrics(app& a, statusReport status) {
  if (status.lookupError) return fail(status.lookupError);
  metricsInput m;
  m.status = std::move(status);
  // Status reads the figures of a portable main program only; under the service, or waiting for
  // it, they still belong to the main program.
  if (!m.status.counters) {
    int64_t pid = m.status.pid;
    if (pid == 0 && m.status.service.installed && m.status.service.running) {
      auto found = findProcess(a.binary, a.pidFile);
      if (found) pid = *found;
    }
    if (pid != 0) m.status.counters = a.processCountersOf(pid);
  }
  auto backups = listBackups(a);
  if (backups) m.backups = backups->size();
  auto dir = backupDirOf(a.root);
  if (statPath(dir).has_value()) m.backupBytes = treeBytes(dir);
  m.update = readLastUpdate(a);
  return m;
}

namespace {

// Why the file could not be written, as an operator reads it: the system's own text names the
// temporary file beside it, which the operator never asked for.
std::string unwritableReason(const std::string& path, const Error& e) {
  auto info = statPath(path);
  if (info && info->kind == fileKind::directory) return "该路径是一个目录";
  if (e.is(systemErrorKind::notFound)) return "所在目录不存在";
  if (e.is(systemErrorKind::accessDenied)) return "没有写入权限，或文件正被其他程序读取";
  if (e.is(systemErrorKind::sharingViolation)) return "文件正被其他程序读取";
  if (auto sys = e.systemCause()) return sformat("系统错误 %d", sys->code);
  return e.message();
}

}  // namespace

Error writeMetricsFile(const std::string& path, const metricsInput& m) {
  Error e = replaceFile(path, prometheusText(m), "." + baseName(path) + ".*.tmp", {});
  if (!e) return e;
  return Error::wrap(sformat("无法写入 Prometheus 文件 %s: %s", path, unwritableReason(path, e)), e);
}

}  // namespace korvo
