// status and diagnose --prometheus: the text format as a parser reads it (every sample after the
// HELP and TYPE of its family, label values escaped), the last update's record in the install root, and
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
  // Counts the announcements of a family: one HELP and one TYPE make 2.
  std::map<std::string, int> announced;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the last line ends with a line feed";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are 7 characters long, so the name runs from there to the next space. In "#
      // HELP korvo_up ..." that space is at 15, which gives 15 - 7 = 8 characters, "korvo_up".
      std::string name = line.substr(7, line.find(' ', 7) - 7);
      ++announced[name];
      if (line.starts_with("# TYPE ")) {
        EXPECT_TRUE(line.ends_with(" gauge")) << line;
      }
      continue;
    }
    // Searched from the end because label values may contain spaces themselves, as the version in
    // korvo_info does below; the value follows the last one.
    size_t space = line.rfind(' ');
    if (space == std::string::npos) {
      ADD_FAILURE() << "not a sample: " << line;
      continue;
    }
    std::string series = line.substr(0, space);
    // Without labels find() returns npos and substr() keeps the whole series as the family name.
    std::string family = series.substr(0, series.find('{'));
    // A family that was never announced is inserted here with 0 and fails. Exactly 2 is required,
    // so a repeated HELP or TYPE fails as well.
    EXPECT_EQ(announced[family], 2) << "HELP and TYPE before " << line;
    EXPECT_FALSE(found.contains(series)) << "repeated series " << series;
    found[series] = line.substr(space + 1);
  }
  return found;
}

// promtool, the format's own checker, on the text. scripts/setup.sh installs it; a machine set up
// by it must have it.
void expectPromtoolAccepts(const std::string& text) {
  if (kWindows) return;  // promtool is a Linux program; the text is the same on both targets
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
  check.inputBytes = text;
  const childResult checked = test::runCaptured(check, std::chrono::seconds(30));
  EXPECT_EQ(checked.exitCode, 0) << checked.output << checked.errorOutput << text;
}

TEST(PrometheusText, EveryFigureAfterItsFamilyWithEscapedLabels) {
  metricsInput m;
  // Holds the three characters a label value must escape: a double quote, a backslash and a line
  // feed. Left raw, the line feed would split the sample in two.
  m.status.version.version = "4.2.1-rc.1 \"quoted\" \\ back\nslash";
  m.status.version.details = {{"gitCommitId", "0c1d2e3"}};
  m.status.pid = 4242;
  m.status.port = 18080;
  m.status.portListening = true;
  // The extra 999 nanoseconds must vanish: the start time is expected in whole seconds,
  // 1767225600.
  m.status.counters = processCounters{uint64_t{52428800}, int64_t{1767225600} * 1000000000 + 999};
  m.status.interrupted = newOperationMarker(kOperationUpdate, "b", true);
  m.backups = 2;
  m.backupBytes = 1234567;
  m.update = lastUpdate{1767225000, false};
  // Total, warnings, failures. The passed checks are not given but derived: 14 - 2 - 1 = 11, as
  // expected below.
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
  // Whole maps are compared, so an unexpected extra series fails just like a missing or wrong one.
  EXPECT_EQ(s, expected);

  // Under a registered service that is stopped, with nothing read: only the figures that exist.
  metricsInput stopped;
  stopped.status.service = {true, false, false, "Windows Service Control Manager"};
  s = samples(prometheusText(stopped));
  // Indexing a missing series yields an empty string, which differs from "0", so this also proves
  // the sample exists. Absence is tested with contains(), which does not insert.
  EXPECT_EQ(s["korvo_up"], "0");
  EXPECT_FALSE(s.contains("korvo_process_start_time_seconds"));
  EXPECT_FALSE(s.contains("korvo_last_update_success"));
  EXPECT_FALSE(s.contains("korvo_diagnose_checks{level=\"pass\"}"));
}

TEST(PrometheusText, InvalidUtf8InALabelAndAProgramWaitingForTheService) {
  metricsInput m;
  m.status.version.version = "4.2.1\xff\xfe-\xe4\xb8";
  m.status.service = {true, false, true, "Windows Service Control Manager"};
  m.status.pid = 1800;
  m.status.counters = processCounters{uint64_t{4096}, int64_t{1767225600} * 1000000000};
  auto s = samples(prometheusText(m));
  EXPECT_EQ(s["korvo_up"], "1") << "the main program runs, though not under the service";
  EXPECT_EQ(s["korvo_process_resident_memory_bytes"], "4096");
  EXPECT_EQ(s["korvo_process_start_time_seconds"], "1767225600");
  const std::string info = std::string("korvo_info{version=\"4.2.1\xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD\",git_commit=\"\",") +
                           "manager_version=\"" + managerVersion + "\",run_mode=\"service\"}";
  EXPECT_EQ(s[info], "1") << prometheusText(m);
  expectPromtoolAccepts(prometheusText(m));
}

class PrometheusFile : public test::standInTest {};

TEST_F(PrometheusFile, LastUpdateRecordReadsBackAndRefusesWhatIsNoRecord) {
  app& context = *this->context;
  EXPECT_FALSE(readLastUpdate(context).has_value()) << "no record before the first update";

  const lastUpdate failed{1767225605, false, "4.2.1"};
  ASSERT_TRUE(test::isOk(writeLastUpdate(context, failed)));
  EXPECT_EQ(readLastUpdate(context), failed);
  if (!kWindows) {
    auto info = statPath(lastUpdatePath(context));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->mode & 0777, 0644u) << "every account reads it";
  }
  // Only an update is recorded; a rollback's end leaves the record as it was.
  recordChangeOutcome(context, kOperationRollback, "4.0.0", true);
  EXPECT_EQ(readLastUpdate(context), failed);
  recordChangeOutcome(context, kOperationUpdate, "4.3.0", true);
  auto now = readLastUpdate(context);
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(now->success);
  EXPECT_EQ(now->version, "4.3.0");
  EXPECT_GT(now->unixSeconds, failed.unixSeconds);

  for (const char* broken : {"finishedAt=2026-01-01T08:00:00+08:00\n", "finishedAt=yesterday\nsuccess=true\n",
                             "finishedAt=2026-01-01T08:00:00Z\nsuccess=yes\n"}) {
    test::writeText(lastUpdatePath(context), broken);
    EXPECT_FALSE(readLastUpdate(context).has_value()) << broken;
  }
  test::writeText(lastUpdatePath(context), "finishedAt=2026-01-01T00:00:02-01:30\nsuccess=true\n");
  EXPECT_EQ(readLastUpdate(context), (lastUpdate{1767231002, true, ""}));
  for (const char* bad : {"2026-01-01 08:00:00Z", "2026-13-01T08:00:00Z", "2026-01-01T08:00:00+0800", "2026-01-01T08:00:00"})
    EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

// Another account has its own home, runtime directory and operation log, and reads the record of
// an update that this one ran.
TEST_F(PrometheusFile, AnotherAccountSeesTheLastUpdateAndNoMetricsRunIsLogged) {
  ASSERT_TRUE(test::isOk(writeLastUpdate(*context, {1767225605, false, "4.2.1"})));
  const int port = test::freePort();
  test::writeText(root.path("application.properties"),
                  "server.port=" + std::to_string(port) + "\nkorvo.log.path=${user.home}/运行 日志\n");

  test::tempDir other("另一个 账户");
  const std::string file = other / "korvo.prom";
  childResult r = root.run({"status", "--prometheus", file}, childInput::null, {},
                           {{kWindows ? "USERPROFILE" : "HOME", other.path()}});
  EXPECT_EQ(r.exitCode, 0) << r.errorOutput;
  auto s = samples(test::readText(file));
  EXPECT_EQ(s["korvo_last_update_timestamp_seconds"], "1767225605");
  EXPECT_EQ(s["korvo_last_update_success"], "0");
  // Wine sets USERPROFILE itself, so only natively is the other home the runtime directory's.
  if (!kWindows) {
    EXPECT_TRUE(test::exists(other / "运行 日志")) << "the other account's own runtime directory";
    EXPECT_FALSE(test::exists(other / "运行 日志/manager.log")) << "a metrics run writes no log lines";
  }
}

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

  // A failure names the file asked for, not the temporary one beside it, and says why.
  struct unwritable {
    std::string path, reason;
  } failures[] = {
      {joinPath({out.path(), "missing dir", "x.prom"}), "所在目录不存在"},
      {out.path(), "该路径是一个目录"},
  };
  for (const unwritable& f : failures) {
    r = root.run({"status", "--prometheus", f.path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.errorOutput, "[ER] 无法写入 Prometheus 文件 " + f.path + ": " + f.reason + "\n");
  }

  expectPromtoolAccepts(test::readText(file));
}

}  // namespace
}  // namespace korvo
