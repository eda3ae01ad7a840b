#include "cli/prometheus.h"

#include <map>

#include "backup/install_root.h"
#include "base/format.h"
#include "base/paths.h"
#include "control/main_process.h"
#include "frame/properties.h"
#include "frame/timestamp.h"
#include "platform/fs.h"

namespace korvo {
namespace {

class metricsWriter {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += sformat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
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

std::string number(uint64_t v) { return std::to_string(v); }
std::string number(int64_t v) { return std::to_string(v); }
std::string flag(bool v) { return v ? "1" : "0"; }

std::string_view fieldOf(std::string_view line, std::string_view key) {
  std::string token = " " + std::string(key) + "=";
  size_t at = line.find(token);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + token.size());
  if (key == "message") return rest;
  return rest.substr(0, rest.find(' '));
}

// The message field unquoted enough to read its first words; escapes inside do not matter here.
std::string_view messageOf(std::string_view line) {
  std::string_view m = fieldOf(line, "message");
  if (m.size() >= 2 && m.front() == '"' && m.back() == '"') m = m.substr(1, m.size() - 2);
  return m;
}

// Only a line the update row accepts and runs counts: checks, the rollback's forms and help are
// no updates, and a line refused before it runs (--json without --check, an unknown argument, a
// missing channel) changed nothing.
bool realUpdateArgs(std::string_view args) {
  bool channelValue = false;
  size_t start = 0;
  while (start <= args.size()) {
    size_t end = args.find(' ', start);
    std::string_view word = args.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? args.size() + 1 : end + 1;
    if (channelValue) {
      channelValue = false;
      continue;
    }
    if (word.empty() || word == "--yes" || word == "-y" || word == "--external-db-backed-up") continue;
    if (word == "--channel") {
      channelValue = true;
      continue;
    }
    return false;
  }
  return !channelValue;
}

}  // namespace

std::string prometheusLabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}


std::optional<lastUpdate> lastUpdateInLogs(const std::vector<std::string>& logs) {
  std::optional<lastUpdate> last;
  std::map<std::string, bool> open;  // pid -> its update line is a real update
  for (const std::string& log : logs) {
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      std::string_view line(log.data() + start, (end == std::string::npos ? log.size() : end) - start);
      start = end == std::string::npos ? log.size() : end + 1;
      if (fieldOf(line, "command") != "update") continue;
      std::string pid(fieldOf(line, "pid"));
      std::string_view message = messageOf(line);
      if (message.starts_with("开始 args=")) {
        open[pid] = realUpdateArgs(message.substr(std::string_view("开始 args=").size()));
        continue;
      }
      bool done = message.starts_with("完成 ");
      if (!done && !message.starts_with("失败 ")) continue;
      auto it = open.find(pid);
      if (it == open.end()) continue;
      bool real = it->second;
      open.erase(it);
      if (!real) continue;
      auto when = parseRFC3339(line.substr(0, line.find(' ')));
      if (when) last = lastUpdate{*when, done};
    }
  }
  return last;
}

std::string prometheusText(const metricsInput& m) {
  const statusReport& s = m.status;
  metricsWriter w;
  bool up = s.service.installed ? s.service.running : s.pid != 0;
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
  // Under the service status has no PID of its own; the figures still belong to the main program.
  if (m.status.service.installed && m.status.service.running) {
    auto pid = findProcess(a.binary, a.pidFile);
    if (pid && *pid != 0) m.status.counters = a.processCountersOf(*pid);
  }
  auto backups = listBackups(a);
  if (backups) m.backups = backups->size();
  auto dir = joinPath({a.root, "backup"});
  if (statPath(dir).has_value()) m.backupBytes = treeBytes(dir);
  std::vector<std::string> logs;
  for (const std::string& path : {a.logger.path() + ".1", a.logger.path()}) {
    auto bytes = readFile(path);
    if (bytes) logs.push_back(std::move(*bytes));
  }
  m.update = lastUpdateInLogs(logs);
  return m;
}

Error writeMetricsFile(const std::string& path, const metricsInput& m) {
  return replaceFile(path, prometheusText(m), "." + baseName(path) + ".*.tmp", {});
}

}  // namespace korvo
