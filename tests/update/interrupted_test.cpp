// An update or rollback killed between its steps, and the next run's recovery: the manager built
// for the tests ends itself (SIGKILL; TerminateProcess under Wine) at the point that
// KORVO_TEST_FAULT_POINT names; then status warns, update refuses, and rollback without a name
// brings the installation back byte for byte, SQLite file set included, and removes the marker.
#include <gtest/gtest.h>

#include "backup/install.h"
#include "control/operation_marker.h"
#include "update_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

struct faultCase {
  const char* operation;  // "update" or "rollback"
  const char* point;
};

const faultCase kFaultCases[] = {
    {"update", "backed-up"},     {"update", "install-between"}, {"update", "install-midway"},
    {"update", "installed"},     {"update", "started"},         {"rollback", "backed-up"},
    {"rollback", "restore-between"}, {"rollback", "restore-midway"}, {"rollback", "restored"},
    {"rollback", "started"},
};

std::string caseName(const ::testing::TestParamInfo<faultCase>& info) {
  std::string name = std::string(info.param.operation) + "_" + info.param.point;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The target of the killed rollback: the installation as it was at 4.0.9, with other static
// content and other SQLite files.
constexpr const char* kOlderBackup = "4.0.9_20250101_080000_17";

class InterruptedChange : public ::testing::TestWithParam<faultCase> {
 protected:
  void SetUp() override {
    ASSERT_NE(test::serverPort(), 0) << "the test HTTPS server is not running (ctest starts it: update.https_server.start)";
    test::copyFileForTest(test::fixtureExe("korvo-manager-testkey"), install.root.manager());
    database("4.0.9");
    install.version("4.0.9");
    test::writeText(install.root.path("static/index.html"), "<h1>Korvo 4.0.9</h1>\n");
    ASSERT_TRUE(test::isOk(backupInstall(install.root.root(), joinPath({install.backupDir(), kOlderBackup}))));
    database("4.1.0");
    install.version("4.1.0");
    test::writeText(install.root.path("static/index.html"), "<h1>Korvo 4.1.0</h1>\n");

    childResult started = install.root.run({"start"});
    ASSERT_EQ(started.exitCode, 0) << started.output << started.errorOutput;
  }

  void TearDown() override {
    for (int i = 0; i < 20; ++i) {
      auto pid = findProcess(install.binary, "");
      if (!pid || *pid == 0) break;
      (void)stopProcess(*pid, install.binary, 5s);
    }
  }

  void database(const std::string& version) {
    for (const char* suffix : {"", "-wal", "-shm"})
      test::writeText(install.root.path(std::string("数据/korvo") + suffix), "SQLite " + version + suffix + "\n");
  }

  childResult run(const std::vector<std::string>& args, const std::string& faultPoint = "") {
    return install.root.run(args, childInput::null, "",
                            {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("release")},
                             {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"},
                             {"KORVO_TEST_FAULT_POINT", faultPoint},
                             {"TMP", temp.path()},
                             {"TEMP", temp.path()},
                             {"TMPDIR", temp.path()}});
  }

  std::string markerPath() const { return install.root.path(kOperationMarkerName); }

  std::string backupStartingWith(const std::string& prefix) const {
    for (const auto& name : test::listDir(install.backupDir()))
      if (name.starts_with(prefix)) return joinPath({install.backupDir(), name});
    return "<no backup " + prefix + "*>";
  }

  std::string mainProgramVersion() { return programVersion(context()).version; }

  app& context() {
    if (!context_) {
      auto made = newAppAt(install.root.root(), out, err);
      EXPECT_TRUE(made.has_value());
      if (made) context_ = std::move(*made);
    }
    return *context_;
  }

  test::tempDir temp{"korvo 临时 目录"};
  test::updateInstall install;
  stringWriter out;
  stringWriter err;
  std::unique_ptr<app> context_;
};

// The same installation, for a test of its own.
class InterruptedChangeHangUp : public InterruptedChange {};

TEST_P(InterruptedChange, KilledBetweenStepsAndRolledBackByteForByte) {
  const faultCase& c = GetParam();
  const bool isUpdate = std::string(c.operation) == "update";
  const auto before = install.snapshot();
  const std::string manager = "bin/" + installedManagerName();
  ASSERT_TRUE(before.contains(manager));

  childResult killed = isUpdate ? run({"update", "--yes"}, c.point) : run({"rollback", "--yes", kOlderBackup}, c.point);
  EXPECT_EQ(killed.exitCode, kWindows ? 1 : 128 + 9) << killed.output << killed.errorOutput;
  EXPECT_EQ(killed.errorOutput, "") << "it ended by the kill, not by an error of its own";

  // The marker names the backup from before the change and the main program that ran then.
  auto marker = readProperties(markerPath());
  const std::string backup = backupStartingWith(isUpdate ? "4.1.0_" : "before-rollback_");
  EXPECT_EQ(marker.get("operation"), c.operation);
  EXPECT_EQ(marker.get("backup"), backup);
  EXPECT_EQ(marker.get("running"), "true");
  const std::string summary = std::string("上次") + (isUpdate ? "更新" : "回滚") + "（开始于 " + marker.get("startedAt") +
                              "）未正常结束，安装可能处于新旧文件混合的状态；";

  // Killed between the two renames of korvo, the installation has no main program at all; the
  // repair that the marker names runs all the same.
  const bool programMissing = std::string(c.point).ends_with("-between");
  EXPECT_EQ(test::exists(install.binary), !programMissing);
  childResult status = run({"status"});
  EXPECT_EQ(status.exitCode, 0) << status.errorOutput;
  EXPECT_EQ(status.errorOutput, "[!!] " + summary + "请执行 korvo-manager rollback 恢复到备份 " + backup + "\n");

  childResult refused = run({"update", "--yes"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.errorOutput,
            "[ER] " + summary + "请先执行 korvo-manager rollback 恢复到备份 " + backup + "，再执行 update\n");

  childResult listed = run({"rollback", "--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.errorOutput;
  childResult recovered = run({"rollback", "--yes"});
  ASSERT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errorOutput;
  EXPECT_EQ(recovered.errorOutput, "[!!] " + summary + "将恢复到其开始前的备份\n");
  EXPECT_NE(recovered.output.find("\n[OK] 回滚完成: "), std::string::npos) << recovered.output;
  EXPECT_NE(recovered.output.find(" -> 4.1.0\n"), std::string::npos) << recovered.output;
  EXPECT_NE(recovered.output.find(test::rowLine("备份目录", backup)), std::string::npos) << recovered.output;

  // Byte for byte as before. The manager cannot replace itself while it runs: a restore stages the
  // backup's copy beside it, and that copy must be the installed manager's bytes. The home
  // directory the runs were given (the package's manager, asked for its build date, logs there)
  // is no part of the installation.
  auto after = install.snapshot();
  std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("home/"); });
  auto staged = after.find("bin/" + stagedManagerName());
  if (staged != after.end()) {
    EXPECT_EQ(staged->second, before.at(manager));
    after.erase(staged);
  }
  EXPECT_EQ(after, before);
  EXPECT_FALSE(test::exists(markerPath()));
  EXPECT_EQ(mainProgramVersion(), "4.1.0");
  EXPECT_GT(findProcess(install.binary, "").value_or(0), 0) << "it ran before the change, so it runs again";
}

// A hang-up (a closed terminal) between the two renames of korvo waits for the entry being moved:
// the process ends right after the swap, with korvo whole, and the marker leads the next rollback
// back. Windows' closed console window takes the same wait through its control handler.
TEST_F(InterruptedChangeHangUp, ASwapInProgressFinishesBeforeTheProcessEnds) {
  if (kWindows) GTEST_SKIP() << "a hang-up signal is POSIX's; Windows' close event cannot be sent to a test child";
  const auto before = install.snapshot();
  childResult hungUp = install.root.run({"update", "--yes"}, childInput::null, "",
                                        {{"KORVO_UPDATE_MANIFEST_URL", test::caseURL("release")},
                                         {"KORVO_UPDATE_ALLOW_CUSTOM_URL", "true"},
                                         {"KORVO_TEST_FAULT_POINT", "install-between"},
                                         {"KORVO_TEST_FAULT_SIGNAL", "hangup"},
                                         {"TMPDIR", temp.path()}});
  EXPECT_EQ(hungUp.exitCode, 128 + 1) << hungUp.output << hungUp.errorOutput;
  EXPECT_TRUE(test::exists(install.binary)) << "korvo was swapped whole before the process ended";
  EXPECT_EQ(mainProgramVersion(), "4.2.1");
  EXPECT_TRUE(test::exists(markerPath()));

  childResult recovered = run({"rollback", "--yes"});
  ASSERT_EQ(recovered.exitCode, 0) << recovered.output << recovered.errorOutput;
  auto after = install.snapshot();
  std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("home/"); });
  after.erase("bin/" + stagedManagerName());
  auto expected = before;
  std::erase_if(expected, [](const auto& kv) { return kv.first.starts_with("home/"); });
  expected.erase("bin/" + stagedManagerName());
  EXPECT_EQ(after, expected);
  EXPECT_FALSE(test::exists(markerPath()));
}

// An update and a rollback stop the running main program the way stop does: asked first, so its
// own shutdown runs (the stand-in writes what it was asked with) before its files move.
class GracefulChange : public InterruptedChange {};

TEST_F(GracefulChange, UpdateAndRollbackAskTheMainProgramToEnd) {
  const std::string asked = joinPath({context().logDir, "korvo-pro.shutdown"});
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* version;
    const char* done;
  } rows[] = {{"update", {"update", "--yes"}, "4.2.1", "[OK] 更新完成: 4.1.0 -> 4.2.1\n"},
              {"rollback", {"rollback", "--yes", kOlderBackup}, "4.0.9", "[OK] 回滚完成: 4.2.1 -> 4.0.9\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    (void)removeFile(asked);
    childResult changed = run(r.args);
    ASSERT_EQ(changed.exitCode, 0) << changed.output << changed.errorOutput;
    EXPECT_EQ(mainProgramVersion(), r.version);
    ASSERT_TRUE(test::exists(asked)) << "the main program was ended without being asked";
    EXPECT_EQ(test::readText(asked), kWindows ? "ctrl-c" : "sigterm");
    // Asking went through the main program's console; what the command says after it still reaches its output.
    EXPECT_NE(changed.output.find(r.done), std::string::npos) << changed.output;
  }
}

INSTANTIATE_TEST_SUITE_P(EachStep, InterruptedChange, ::testing::ValuesIn(kFaultCases), caseName);

}  // namespace
}  // namespace korvo
