// status and diagnose --prometheus: the text format as a parser reads it (every sample after the
// HELP and TYPE of its family, label values escaped), the last update from the operation log, and
// the file as the built manager writes it, checked by promtool where the machine has it.
#include <gtest/gtest.h>

#include <map>

#include "cli/prometheus.h"
#include "frame/timestamp.h"
#include "control/operation_marker.h"
#include "control/standin_env.h"
#include "platform/fs.h"

namespace korvo {
namespace {

// Sample name with its labels -> value; fails the test on a line of another shape or a sample
// whose family was not announced by HELP and TYPE first.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> found;
  std::map<std::string, int> announced;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the last line ends with a line feed";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      ++announced[name];
      if (line.starts_with("# TYPE ")) {
        EXPECT_TRUE(line.ends_with(" gauge")) << line;
      }
      continue;
    }
    size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    std::string series = line.substr(0, space);
    std::string family = series.substr(0, series.find('{'));
    EXPECT_EQ(announced[family], 2) << "HELP and TYPE before " << line;
    EXPECT_FALSE(found.contains(series)) << "repeated series " << series;
    found[series] = line.substr(space + 1);
  }
  return found;
}

TEST(PrometheusText, EveryFigureAfterItsFamilyWithEscapedLabels) {
  metricsInput m;
  m.status.version.version = "4.2.1-rc.1 \"quoted\" \\ back\nslash";
  m.status.version.details = {{"gitCommitId", "0c1d2e3"}};
  m.status.pid = 4242;
  m.status.port = 18080;
  m.status.portListening = true;
  m.status.counters = processCounters{uint64_t{52428800}, int64_t{1767225600} * 1000000000 + 999};
  m.status.interrupted = newOperationMarker(kOperationUpdate, "b", true);
  m.backups = 2;
  m.backupBytes = 1234567;
  m.update = lastUpdate{1767225000, false};
  m.diagnosis = diagnosisCounts{14, 2, 1};

  auto s = samples(prometheusText(m));
  std::string info = std::string("korvo_info{version=\"4.2.1-rc.1 \\\"quoted\\\" \\\\ back\\nslash\",git_commit=\"0c1d2e3\",") +
                     "manager_version=\"" + managerVersion + "\",run_mode=\"portable\"}";
  std::map<std::string, std::string> expected{
      {"korvo_up", "1"},
      {info, "1"},
      {"korvo_process_start_time_seconds", "1767225600"},
      {"korvo_process_resident_memory_bytes", "52428800"},
      {"korvo_port_listening", "1"},
      {"korvo_backups", "2"},
      {"korvo_backup_bytes", "1234567"},
      {"korvo_interrupted_operation", "1"},
      {"korvo_last_update_timestamp_seconds", "1767225000"},
      {"korvo_last_update_success", "0"},
      {"korvo_diagnose_checks{level=\"pass\"}", "11"},
      {"korvo_diagnose_checks{level=\"warning\"}", "2"},
      {"korvo_diagnose_checks{level=\"failure\"}", "1"},
  };
  EXPECT_EQ(s, expected);

  // Under a registered service that is stopped, with nothing read: only the figures that exist.
  metricsInput stopped;
  stopped.status.service = {true, false, false, "Windows Service Control Manager"};
  s = samples(prometheusText(stopped));
  EXPECT_EQ(s["korvo_up"], "0");
  EXPECT_FALSE(s.contains("korvo_process_start_time_seconds"));
  EXPECT_FALSE(s.contains("korvo_last_update_success"));
  EXPECT_FALSE(s.contains("korvo_diagnose_checks{level=\"pass\"}"));
}

std::string logLine(const std::string& time, const std::string& command, int pid, const std::string& message) {
  return time + " level=INFO command=" + command + " manager=menu-20260101-0c1d2e3 os=windows/amd64 user=u host=h pid=" +
         std::to_string(pid) + " message=\"" + message + "\"\n";
}

TEST(LastUpdate, OnlyRealUpdatesThatEndedCount) {
  const std::string start = "开始 args=--yes";
  struct row {
    const char* name;
    std::vector<std::string> logs;
    std::optional<lastUpdate> expected;
  } rows[] = {
      {"none", {""}, std::nullopt},
      {"succeeded, another process in between",
       {logLine("2026-01-01T08:00:00+08:00", "update", 7, start) +
        logLine("2026-01-01T08:00:01+08:00", "status", 8, "开始 args=") +
        logLine("2026-01-01T08:00:05+08:00", "update", 7, "完成 duration=5s")},
       lastUpdate{1767225605, true}},
      {"failed in the newer file after a success in the rotated one",
       {logLine("2025-12-31T23:00:00Z", "update", 7, start) + logLine("2025-12-31T23:00:09Z", "update", 7, "完成 duration=9s"),
        logLine("2026-01-01T00:00:00-01:30", "update", 9, start) +
            logLine("2026-01-01T00:00:02-01:30", "update", 9, "失败 duration=2s error=x")},
       lastUpdate{1767231002, false}},
      {"checks, help and backup lists are no updates",
       {logLine("2026-01-01T08:00:00Z", "update", 1, "开始 args=--check") +
        logLine("2026-01-01T08:00:01Z", "update", 1, "完成 duration=1s") +
        logLine("2026-01-01T08:00:02Z", "update", 2, "开始 args=--list-backups") +
        logLine("2026-01-01T08:00:03Z", "update", 2, "完成 duration=1s")},
       std::nullopt},
      {"still running", {logLine("2026-01-01T08:00:00Z", "update", 3, start)}, std::nullopt},
      {"lines refused before they ran are no updates",
       {logLine("2026-01-01T08:00:00Z", "update", 4, "开始 args=--yes --channel prerelease") +
        logLine("2026-01-01T08:00:07Z", "update", 4, "完成 duration=7s") +
        logLine("2026-01-01T08:01:00Z", "update", 5, "开始 args=--json") +
        logLine("2026-01-01T08:01:00Z", "update", 5, "失败 duration=0s error=x") +
        logLine("2026-01-01T08:02:00Z", "update", 6, "开始 args=--yes --bogus") +
        logLine("2026-01-01T08:02:00Z", "update", 6, "失败 duration=0s error=x") +
        logLine("2026-01-01T08:03:00Z", "update", 8, "开始 args=--channel") +
        logLine("2026-01-01T08:03:00Z", "update", 8, "失败 duration=0s error=x")},
       lastUpdate{1767254407, true}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto found = lastUpdateInLogs(r.logs);
    ASSERT_EQ(found.has_value(), r.expected.has_value());
    if (!found) continue;
    EXPECT_EQ(found->unixSeconds, r.expected->unixSeconds);
    EXPECT_EQ(found->success, r.expected->success);
  }
  for (const char* bad : {"2026-01-01 08:00:00Z", "2026-13-01T08:00:00Z", "2026-01-01T08:00:00+0800", "2026-01-01T08:00:00"})
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

class PrometheusFile : public test::standInTest {};

TEST_F(PrometheusFile, WrittenInOneStepBesideNothingElse) {
  configureFreePort();
  test::tempDir out("textfile 收集");
  const std::string file = out / "korvo 状态.prom";
  test::writeText(file, "stale\n");

  childResult r = root.run({"status", "--prometheus", file});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  EXPECT_TRUE(r.output.find("Korvo Pro 运行状态") != std::string::npos) << "the rows are still shown";
  EXPECT_EQ(test::listDir(out.path()), std::vector<std::string>{"korvo 状态.prom"}) << "no temporary file left";
  auto s = samples(test::readText(file));
  EXPECT_EQ(s["korvo_up"], "0");
  EXPECT_EQ(s["korvo_backups"], "0");
  EXPECT_FALSE(s.contains("korvo_diagnose_checks{level=\"pass\"}"));

  r = root.run({"diagnose", "--json", "--prometheus", file});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("{\"checks\":")) << r.output;
  s = samples(test::readText(file));
  EXPECT_EQ(s["korvo_diagnose_checks{level=\"failure\"}"], "0");
  EXPECT_NE(s["korvo_diagnose_checks{level=\"pass\"}"], "0");

  r = root.run({"status", "--prometheus", joinPath({out.path(), "missing dir", "x.prom"})});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.errorOutput.starts_with("[ER] ")) << r.errorOutput;

  if (kWindows) return;  // promtool is a Linux program
  // scripts/setup.sh installs it; a machine set up by it must have it.
  const std::string promtool = "/usr/bin/promtool";
  if (!test::exists(promtool)) {
    std::string setup = test::readText(std::string(KORVO_TEST_FIXTURES) + "/../../scripts/setup.sh");
    ASSERT_EQ(setup.find("prometheus"), std::string::npos) << "scripts/setup.sh installs prometheus, but " << promtool
                                                           << " is missing: run scripts/setup.sh";
    GTEST_SKIP() << "no promtool and scripts/setup.sh does not install it";
  }
  childSpec check;
  check.program = promtool;
  check.args = {"check", "metrics"};
  check.input = childInput::bytes;
  check.inputBytes = test::readText(file);
  check.output = childOutput::capture;
  check.errorOutput = childOutput::capture;
  check.timeLimit = std::chrono::seconds(30);
  auto checked = runChild(check);
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(checked->exitCode, 0) << checked->output << checked->errorOutput;
}

}  // namespace
}  // namespace korvo
