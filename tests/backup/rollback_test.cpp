#include "backup/rollback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "backup/backup_env.h"
#include "backup/catalogue.h"
#include "backup/catalogue_env.h"
#include "backup/install.h"
#include "cli/command_line.h"
#include "console/linereader.h"
#include "control/operation_marker.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "control/version.h"
#include "frame/app.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::readText;
using test::writeText;

constexpr const char* kUsage = "用法: rollback [--list [--json]] [备份目录名] [--yes] [--external-db-restored]\n";
// No data is included, so restoring such a backup does not touch the database; the type alone is
// enough to raise the external database gate.
constexpr const char* kMySQLDescriptor =
    "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=mysql\ndatabaseIncluded=false\n";

class rollbackTest : public test::liveInstallTest {
 protected:
  // Runs the command through the dispatcher inside this process, so a PID in a backup name or
  // marker is the test's own. Both outputs are cleared first, which lets the assertions see the
  // latest command alone. The typed text serves as standard input, and interactive decides whether
  // that input counts as a terminal. The reader is a local that is passed by address, so it must
  // outlive the dispatch call.
  Error run(const argList& args, bool interactive = false, const std::string& typed = "") {
    out.clear();
    err.clear();
    stringLineReader in(typed);
    in.terminal = interactive;
    argList line{"rollback"};
    line.insert(line.end(), args.begin(), args.end());
    return dispatchCommand(*context, line, {.answers = &in});
  }
};

TEST_F(rollbackTest, OptionsAndRefusalsChangeNothing) {
  makeBackup("good", "4.2.0");
  makeBackup("mysql", "4.0.0", kMySQLDescriptor);
  // Without its static directory the backup counts as incomplete and cannot be chosen, though its
  // directory still shows up in the final listing.
  ASSERT_TRUE(test::isOk(removeAll(joinPath({makeBackup("no-static", "4.1.0"), "static"}))));
  // These names hold no time, so the modification time is what makes this one the default target.
  touch(backupPath("mysql"));
  const auto before = installation();

  struct optionCase {
    const char* name;
    argList args;
    std::string error;  // empty: success
  };
  // The advised command holds the resolved backup name, even when the user gave none, so it can be
  // repeated as printed.
  const std::string gate =
      "备份使用 mysql 外部数据库，管理器无法回滚其 Flyway 结构；请先将数据库恢复到该版本对应的备份，再执行 rollback "
      "mysql --external-db-restored --yes";
  // Arguments are judged from left to right and the first decisive one wins: "-h --bogus" prints
  // the help, "--bogus -h" is refused. In "--yes good '' mysql -h" the empty argument is skipped
  // and mysql is refused as a second name before -h is reached. Names must match a catalogue entry
  // exactly, so paths that would lead to the same directory and other letter case are refused too.
  const optionCase cases[] = {
      {"help first", {"-h", "--bogus"}, ""},
      {"long help", {"x", "--help", "y"}, ""},
      {"bogus first", {"--bogus", "-h"}, "rollback 不支持选项: --bogus"},
      {"two names", {"good", "mysql"}, "只能指定一个备份"},
      {"two names after yes", {"--yes", "good", "", "mysql", "-h"}, "只能指定一个备份"},
      {"unknown name", {"nothing", "--yes"}, "备份不存在或不完整: nothing"},
      {"incomplete backup", {"no-static", "--yes"}, "备份不存在或不完整: no-static"},
      {"parent", {"..", "--yes"}, "备份不存在或不完整: .."},
      {"through the parent", {"../backup/good", "--yes"}, "备份不存在或不完整: ../backup/good"},
      {"separator", {"good/", "--yes"}, "备份不存在或不完整: good/"},
      {"backslash", {"x\\..\\good", "--yes"}, "备份不存在或不完整: x\\..\\good"},
      {"letter case", {"GOOD", "--yes"}, "备份不存在或不完整: GOOD"},
      // The newest backup is the MySQL one; the gate holds even with --yes on a non-terminal.
      {"external database by default", {"--yes"}, gate},
      {"empty argument then a name", {"", "mysql", "-y"}, gate},
      {"not a terminal", {"good"}, "当前不是交互终端，请使用 rollback --yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = run(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(test::isOk(e));
      EXPECT_EQ(out.text(), kUsage);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // An unchanged listing also shows that no refusal got as far as taking a safety backup.
  EXPECT_EQ(test::listDir(root.path("backup")), (std::vector<std::string>{"good", "mysql", "no-static"}));
  EXPECT_EQ(installation(), before);
}

TEST_F(rollbackTest, ListingAndAnEmptyCatalogue) {
  Error none = run({"--yes"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none.message(), "没有可用的更新备份");

  ASSERT_TRUE(test::isOk(run({"--list"})));
  EXPECT_EQ(out.text(), test::titleBlock("可用更新备份") + "[..] 没有可用备份\n");

  makeBackup("4.2.0_20250307_140509_42", "4.2.0");
  Error named = run({"nothing", "--list-backups"});
  EXPECT_EQ(named.message(), "rollback 不支持选项: nothing") << "the list takes no name";
  out.clear();
  ASSERT_TRUE(test::isOk(run({"--list-backups"})));
  auto listed = listBackups(*context);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(out.text(), test::titleBlock("可用更新备份") + "  4.2.0_20250307_140509_42" + std::string(12, ' ') +
                            "  4.2.0" + std::string(13, ' ') + "  sqlite（含数据）" + std::string(8, ' ') + "  " +
                            formatLocalTimestamp(listed->front().modified) + "\n");
}

TEST_F(rollbackTest, RefusedOrCancelledConfirmationChangesNothing) {
  makeBackup("good", "4.2.0");
  const auto before = installation();

  // Declining is a success with a notice, not an error.
  ASSERT_TRUE(test::isOk(run({"good"}, true, "maybe\nNo\n")));
  EXPECT_NE(out.text().find("确认回滚吗？当前程序会先建立安全备份 [y/N]: "), std::string::npos) << out.text();
  EXPECT_TRUE(out.text().ends_with("[..] 已取消回滚\n")) << out.text();

  // Input that ends without an answer is kept apart from a "no": it comes back as an end-of-input
  // error.
  Error ended = run({"good"}, true, "");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended.isEndOfInput()) << ended.message();

  // The safety backup is taken after the confirmation, so neither run may add a directory here.
  EXPECT_EQ(test::listDir(root.path("backup")), std::vector<std::string>{"good"});
  EXPECT_EQ(installation(), before);
}

TEST_F(rollbackTest, TwoRollbacksWithoutANameReturnToTheFirstVersion) {
  sidecar("version=4.2.0\n");
  const auto original = installation();
  // The snapshot above comes before this backup and must still match after two rollbacks have
  // added more, so installation() does not cover the backup directory.
  makeBackup("4.1.0_20250301_080000_17", "4.1.0", kMySQLDescriptor);

  // The newest backup was taken with MySQL: only the user's word lets the rollback through.
  ASSERT_TRUE(test::isOk(run({"--yes", "--external-db-restored"})));
  EXPECT_EQ(programVersion(*context).version, "4.1.0");
  // Nothing ran before, so the rollback neither stops nor starts anything and says that it keeps
  // the service stopped.
  EXPECT_FALSE(mainProgramRuns());
  const std::string firstOut = out.text();
  EXPECT_EQ(firstOut.find("停止当前服务"), std::string::npos) << firstOut;
  EXPECT_NE(firstOut.find("保持服务停止状态"), std::string::npos) << firstOut;
  EXPECT_NE(firstOut.find("[OK] 回滚完成: 4.2.0 -> 4.1.0\n"), std::string::npos) << firstOut;

  auto afterFirst = listBackups(*context);
  ASSERT_TRUE(afterFirst.has_value());
  ASSERT_EQ(afterFirst->size(), 2u);
  // The list is sorted newest first, so the front entry is the safety backup and the other one is
  // the target.
  const backupInfo safety = afterFirst->front();
  EXPECT_TRUE(safety.name.starts_with("before-rollback_")) << safety.name;
  EXPECT_TRUE(safety.name.ends_with("_" + std::to_string(currentProcessID()))) << safety.name;
  EXPECT_EQ(safety.version, "4.2.0");
  EXPECT_TRUE(firstOut.ends_with(test::rowLine("回滚前备份", safety.path))) << firstOut;

  // Asked and confirmed this time; the newest backup is the safety backup just taken.
  ASSERT_TRUE(test::isOk(run({}, true, "yes\n")));
  EXPECT_EQ(programVersion(*context).version, "4.2.0");
  EXPECT_NE(out.text().find("[OK] 回滚完成: 4.1.0 -> 4.2.0\n"), std::string::npos) << out.text();
  EXPECT_EQ(installation(), original);

  auto afterSecond = listBackups(*context);
  ASSERT_TRUE(afterSecond.has_value());
  // The target plus one safety backup for each rollback. Both rollbacks share a PID and may fall
  // in the same second, so the two names must still differ.
  ASSERT_EQ(afterSecond->size(), 3u);
  EXPECT_NE(afterSecond->front().path, safety.path) << "the second safety backup landed in the first";
  EXPECT_EQ(afterSecond->front().version, "4.1.0");
}

// Descriptors edited by hand or cut short: one that does not say what it holds is refused before
// anything changes; a type that names no external database is SQLite, and its data comes back.
TEST_F(rollbackTest, HandEditedDescriptors) {
  struct descriptorCase {
    const char* name;
    const char* descriptor;
    const char* refusal;  // nullptr: the rollback goes through
  };
  const descriptorCase cases[] = {
      {"empty", "", "备份不存在或不完整: empty"},
      {"keys-missing", "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\n", "备份不存在或不完整: keys-missing"},
      {"type-cut-short", "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=sq\ndatabaseIncluded=true\n",
       nullptr},
  };
  sidecar("version=4.2.0\n");
  makeBackup("4.0.0_complete", "4.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string backup = makeBackup(c.name, "4.1.0", "");
    writeText(joinPath({backup, kBackupDescriptorName}), c.descriptor);
    writeText(joinPath({backup, "database", "sqlite"}), "backed-up sqlite main file");
    writeText(root.path("数据/korvo"), "newer rows");
    const auto before = installation();

    Error e = run({c.name, "--yes"});
    if (c.refusal) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.refusal);
      EXPECT_EQ(installation(), before);
      EXPECT_EQ(programVersion(*context).version, "4.2.0");
      continue;
    }
    ASSERT_TRUE(test::isOk(e)) << err.text();
    EXPECT_NE(out.text().find("[OK] 回滚完成: 4.2.0 -> 4.1.0\n"), std::string::npos) << out.text();
    EXPECT_EQ(readText(root.path("数据/korvo")), "backed-up sqlite main file");
  }
}

// Under a process limit the pool gets fewer threads than it asks for, or none: the rollback still
// finishes with what it has. The limit does not bind root, so the manager runs as another account.
TEST_F(rollbackTest, ProcessLimitLeavesTheRollbackFewerWorkers) {
  if (kWindows) GTEST_SKIP() << "process limits are set with prlimit on Linux";
  const std::string why = test::otherAccountUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!test::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit here";
  sidecar("version=4.2.0\n");
  makeBackup("4.1.0_20250301_080000_17", "4.1.0");
  // Enough files that the copy asks for every worker it may have.
  for (int i = 0; i < 64; ++i) writeText(root.path("static/file " + std::to_string(i)), std::string(i * 100, 'x'));
  ASSERT_TRUE(test::isOk(test::giveTreeTo(root.root(), test::kOtherAccount)));

  // Room for the manager, one probe of the main program at a time and a thread or two more (the
  // sanitizer build runs one of its own), far from the workers the copies ask for.
  childResult limited = root.runAs(test::kOtherAccount, {"/usr/bin/prlimit", "--nproc=3", "--"},
                                   {"rollback", "4.1.0_20250301_080000_17", "--yes"});
  EXPECT_EQ(limited.exitCode, 0) << limited.output << limited.errorOutput;
  EXPECT_EQ(limited.errorOutput.find("terminate called"), std::string::npos) << limited.errorOutput;
  EXPECT_NE(limited.output.find("回滚完成: 4.2.0 -> 4.1.0"), std::string::npos) << limited.output;
  EXPECT_EQ(programVersion(*context).version, "4.1.0");
}

TEST_F(rollbackTest, WrongRestoredVersionIsRecoveredByteForByte) {
  // Each copy of the main program reports what the file above its directory says, so the backup's
  // copy answers 4.1.1 in the catalogue and 4.1.0 once restored into the installation.
  sidecar("version=4.2.0\n");
  const std::string target = makeBackup("4.1.1_20250301_080000_17", "", test::kSQLiteWithData, "versionFrom=../reported.txt\n");
  writeText(joinPath({target, "reported.txt"}), "4.1.1\n");
  writeText(root.path("reported.txt"), "4.1.0\n");
  // The older data and the extra page make the target differ from the installation in more than
  // its version. The comparison below then shows that the recovery puts changed files back and
  // also removes added ones.
  writeText(joinPath({target, "database", "sqlite"}), "older sqlite main file");
  writeText(joinPath({target, "static", "old.html"}), "old page");
  const auto before = installation();

  Error e = run({"--yes"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "回滚版本校验失败，期望 4.1.1，实际 4.1.0；已自动恢复回滚前版本");
  EXPECT_EQ(installation(), before);
  EXPECT_EQ(programVersion(*context).version, "4.2.0");
  EXPECT_FALSE(mainProgramRuns()) << "nothing ran before, so the recovery starts nothing";
  // A staged copy of the manager may remain after the recovery; if it does, it must hold the same
  // bytes as the manager in place.
  const std::string staged = root.path("bin/korvo-manager.new" + std::string(kExeSuffix));
  if (test::exists(staged)) {
    EXPECT_EQ(readText(staged), readText(root.manager()));
  }
}

TEST_F(rollbackTest, FailedRestoreOfTheTargetIsRecovered) {
  // The target says it holds SQLite data but brings no configuration, and the installation uses
  // MySQL now: its database restore must refuse.
  writeText(root.path("application.properties"),
            config("spring.datasource.url=jdbc:mysql://db:3306/korvo\n"));
  makeBackup("4.1.0_20250301_080000_17", "4.1.0");
  const auto before = installation();

  Error e = run({"--yes"});
  ASSERT_TRUE(e);
  // The message begins with the step that failed and ends with the recovery's success. MySQL does
  // not lead to the external database ending here: nothing ran before, so no start had to be held
  // back.
  EXPECT_EQ(e.message(),
            "恢复目标备份失败: 恢复数据库失败: 备份包含 SQLite 数据库，但目标配置不是 SQLite；已自动恢复回滚前版本");
  EXPECT_EQ(installation(), before);
}

// A backup whose descriptor promises a database it no longer holds is refused before anything
// stops: the same main program runs on, and no safety backup, staging or marker is made.
TEST_F(rollbackTest, ABackupMissingItsDatabaseIsRefusedBeforeAnythingStops) {
  sidecar("version=4.2.0\n");
  const std::string target = makeBackup("4.1.0_20250301_080000_17", "4.1.0");
  ASSERT_TRUE(test::isOk(removeFile(joinPath({target, "database", "sqlite"}))));
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  const int64_t pid = findProcess(binary, "").value_or(0);
  ASSERT_GT(pid, 0);
  const auto before = installation();

  Error e = run({"--yes", "4.1.0_20250301_080000_17"});
  EXPECT_EQ(e.message(), "备份中缺少数据库文件: " + joinPath({target, "database", "sqlite"}));
  EXPECT_EQ(findProcess(binary, "").value_or(0), pid) << "the main program was never stopped";
  EXPECT_EQ(out.text().find("停止当前服务"), std::string::npos) << out.text();
  for (const auto& name : test::listDir(root.path("backup")))
    EXPECT_TRUE(name == "4.1.0_20250301_080000_17") << name << " was made for a refused rollback";
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
  EXPECT_EQ(installation(), before);
}

// A rollback that lacks room for its safety backup and the staged target says how much it needs,
// what is free and which other backups could go, before anything stops.
TEST_F(rollbackTest, TooLittleRoomNamesTheNeedAndTheBackupsThatCouldGo) {
  sidecar("version=4.2.0\n");
  makeBackup("4.0.0_20250101_080000_15", "4.0.0");
  touch(backupPath("4.0.0_20250101_080000_15"));
  makeBackup("4.1.0_20250301_080000_17", "4.1.0");
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  const int64_t pid = findProcess(binary, "").value_or(0);
  context->freeDisk = [](const std::string&) -> Result<uint64_t> { return 1024; };

  Error e = run({"--yes", "4.1.0_20250301_080000_17"});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("磁盘空间不足：回滚前安全备份和暂存至少需要 ")) << e.message();
  EXPECT_TRUE(e.message().ends_with("，可用 1.0 KiB；可删除不再需要的较旧备份腾出空间（rollback --list 查看）: "
                                    "4.0.0_20250101_080000_15"))
      << e.message();
  EXPECT_EQ(findProcess(binary, "").value_or(0), pid);
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
}

TEST_F(rollbackTest, RunningMainProgramIsStoppedRolledBackAndStartedAgain) {
  sidecar("version=4.2.0\n");
  makeBackup("4.1.0_20250301_080000_17", "4.1.0");
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  ASSERT_TRUE(mainProgramRuns());

  ASSERT_TRUE(test::isOk(run({"-y"})));
  const std::string target = backupPath("4.1.0_20250301_080000_17");
  EXPECT_TRUE(out.text().starts_with(test::titleBlock("Korvo Pro 版本回滚") + test::rowLine("当前版本", "4.2.0") +
                                     test::rowLine("目标版本", "4.1.0") + test::rowLine("备份目录", target) +
                                     test::rowLine("数据库", "sqlite") + "[..] 复制当前版本到备份目录（服务继续运行）: " +
                                     backupPath("before-rollback_")))
      << out.text();
  EXPECT_NE(out.text().find("\n[1/4] 停止当前服务\n"), std::string::npos) << "the copy comes before the stop";
  for (const char* line : {"\n[2/4] 备份当前安装到 ", "\n[3/4] 恢复目标备份\n", "\n[4/4] 启动已回滚的服务\n",
                           "\n[OK] 回滚完成: 4.2.0 -> 4.1.0\n"})
    EXPECT_NE(out.text().find(line), std::string::npos) << line << "\n" << out.text();
  EXPECT_TRUE(mainProgramRuns());
  EXPECT_EQ(programVersion(*context).version, "4.1.0");
}

TEST_F(rollbackTest, FailedStartWithAnExternalDatabaseLeavesEverythingStopped) {
  // Running on PostgreSQL now; the target was taken with SQLite and its main program cannot serve.
  writeText(root.path("application.properties"),
            config("spring.datasource.url=jdbc:postgresql://db:5432/korvo\n"));
  // The descriptor's type is sqlite, so the gate lets the rollback through, and
  // databaseIncluded=false keeps the restore from refusing over the PostgreSQL configuration. The
  // failure therefore comes at the last step, when the restored program is started.
  makeBackup("4.1.0_20250301_080000_17", "4.1.0",
             "schemaVersion=2\ncreatedAt=2025-01-01T00:00:00Z\ndatabaseType=sqlite\ndatabaseIncluded=false\n",
             "serverExit=3\n");
  sidecar("version=4.2.0\n");
  // Shortens the wait for a program that does not become ready. The context is shared, so the
  // limit has to leave enough time for the good start below as well.
  context->limits.readinessWait = 3s;
  const auto before = installation();
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  ASSERT_TRUE(mainProgramRuns());

  Error e = run({"--yes"});
  ASSERT_TRUE(e);
  // The database named is the one of the installation being recovered, not the sqlite of the
  // target.
  const std::string external =
      "；程序文件和配置已恢复，但 postgresql 数据库无法自动回滚，因此未启动旧程序；请恢复匹配的数据库备份后再启动";
  EXPECT_TRUE(e.message().starts_with("回滚版本启动失败: ")) << e.message();
  EXPECT_TRUE(e.message().ends_with(external)) << e.message();
  // The two checks above would also pass with nothing between the fixed beginning and ending; the
  // size shows that the reason for the failed start stands there.
  EXPECT_GT(e.message().size(), std::string("回滚版本启动失败: ").size() + external.size()) << "the start failure is missing";
  EXPECT_FALSE(mainProgramRuns());
  EXPECT_EQ(installation(), before);
  EXPECT_EQ(programVersion(*context).version, "4.2.0");
}

TEST_F(rollbackTest, CommandWordReachesTheRollback) {
  childResult listed = root.run({"rollback", "--list"});
  EXPECT_EQ(listed.exitCode, 0) << listed.errorOutput;
  EXPECT_EQ(listed.output, test::titleBlock("可用更新备份") + "[..] 没有可用备份\n");

  childResult refused = root.run({"rollback", "--yes"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.errorOutput.find("没有可用的更新备份"), std::string::npos) << refused.errorOutput;

  // The update command hands both of its forms over.
  childResult forwardedList = root.run({"update", "--list-backups"});
  EXPECT_EQ(forwardedList.exitCode, 0) << forwardedList.errorOutput;
  EXPECT_EQ(forwardedList.output, listed.output);
  childResult extra = root.run({"update", "--list-backups", "extra"});
  EXPECT_EQ(extra.exitCode, 1);
  EXPECT_EQ(extra.errorOutput, "[ER] update 不支持选项: extra\n");
  childResult forwardedOption = root.run({"update", "--rollback", "--bogus", "-h"});
  EXPECT_EQ(forwardedOption.exitCode, 1);
  EXPECT_NE(forwardedOption.errorOutput.find("rollback 不支持选项: --bogus"), std::string::npos) << forwardedOption.errorOutput;

  // Standard input is the null device here: no question is asked.
  makeBackup("good", "4.2.0");
  childResult unasked = root.run({"rollback", "good"});
  EXPECT_EQ(unasked.exitCode, 1);
  EXPECT_NE(unasked.errorOutput.find("当前不是交互终端，请使用 rollback --yes"), std::string::npos) << unasked.errorOutput;
  EXPECT_EQ(unasked.output.find("确认回滚吗"), std::string::npos) << unasked.output;
}

// --- A change cut short: the marker it left behind. ---

// The marker of an update whose process has ended: this test's own PID is never still inside a
// change, so the marker counts as left behind.
operationMarker leftBehind(app& context, const std::string& backup, bool running) {
  // The last argument records whether the main program ran before the change; a later rollback
  // uses it to decide on a start. The marker is returned because its start time is part of the
  // expected messages.
  operationMarker m = newOperationMarker(kOperationUpdate, backup, running);
  EXPECT_TRUE(test::isOk(writeOperationMarker(context, m)));
  return m;
}

TEST_F(rollbackTest, InterruptedChangeChoosesTheTargetAndASuccessRemovesTheMarker) {
  sidecar("version=4.2.0\n");
  const std::string older = makeBackup("4.1.0_20250301_080000_17", "4.1.0");
  const std::string newer = makeBackup("4.3.0_20250302_080000_17", "4.3.0");
  // Makes the other backup the newest, so a rollback that overlooked the marker would end at 4.3.0
  // and not at 4.1.0.
  touch(newer);
  // The main program ran before the update and was stopped by it: the recovery starts it again.
  const operationMarker m = leftBehind(*context, older, true);
  // The program is down although the marker says it ran: the stop step is decided by the present
  // state, the start step by the marker.
  ASSERT_FALSE(mainProgramRuns());

  ASSERT_TRUE(test::isOk(run({"--yes"}))) << err.text();
  EXPECT_EQ(programVersion(*context).version, "4.1.0") << "the marker's backup, not the newest one";
  EXPECT_EQ(err.text(), "[!!] 上次更新（开始于 " + m.startedAt +
                            "）未正常结束，安装可能处于新旧文件混合的状态；将恢复到其开始前的备份\n");
  EXPECT_NE(out.text().find(test::rowLine("备份目录", older)), std::string::npos) << out.text();
  EXPECT_EQ(out.text().find("停止当前服务"), std::string::npos) << "nothing ran, so nothing is stopped";
  EXPECT_NE(out.text().find("\n[4/4] 启动已回滚的服务\n"), std::string::npos) << out.text();
  EXPECT_TRUE(mainProgramRuns());
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));

  // A name given still wins, and its success removes the marker as well.
  leftBehind(*context, older, false);
  ASSERT_TRUE(test::isOk(run({"4.3.0_20250302_080000_17", "--yes"})));
  EXPECT_EQ(programVersion(*context).version, "4.3.0");
  // The warning explains a target the user did not choose, so a run with an explicit name prints
  // none.
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(test::exists(operationMarkerPath(*context)));
}

TEST_F(rollbackTest, RecoveredFailureRemovesTheMarkerUnlessAnEarlierChangeWasCutShort) {
  // The backup's copy answers 4.1.1 in the catalogue and 4.1.0 once restored (as above).
  sidecar("version=4.2.0\n");
  const std::string target = makeBackup("4.1.1_20250301_080000_17", "", test::kSQLiteWithData, "versionFrom=../reported.txt\n");
  writeText(joinPath({target, "reported.txt"}), "4.1.1\n");
  writeText(root.path("reported.txt"), "4.1.0\n");
  const std::string failure = "回滚版本校验失败，期望 4.1.1，实际 4.1.0；已自动恢复回滚前版本";

  Error plain = run({"4.1.1_20250301_080000_17", "--yes"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain.message(), failure);
  // The recovery has brought back an installation that was whole before this run, so there is
  // nothing left to warn about.
  EXPECT_FALSE(test::exists(operationMarkerPath(*context))) << "the installation is whole again";

  // Over an update cut short, the recovery puts the broken installation back: the marker stays,
  // still naming the backup from before that update.
  leftBehind(*context, target, false);
  Error over = run({"--yes"});
  ASSERT_TRUE(over);
  EXPECT_EQ(over.message(), failure);
  auto kept = interruptedOperation(*context);
  ASSERT_TRUE(kept.has_value());
  // The operation was an update before this run: the rollback has put its own marker in place of
  // the old one but carried the backup over. Naming its safety backup instead would point later
  // runs at the half-updated files.
  EXPECT_EQ(kept->operation, "rollback");
  EXPECT_EQ(kept->backup, target);
  EXPECT_EQ(kept->pid, currentProcessID());
}

TEST_F(rollbackTest, InterruptedChangeWhoseBackupIsGoneIsReported) {
  makeBackup("good", "4.2.0");
  // This directory is not created. The complete backup "good" is there, but it must not be taken
  // silently in its place.
  const operationMarker m = leftBehind(*context, backupPath("4.1.0_gone"), false);
  const auto before = installation();
  Error e = run({"--yes"});
  ASSERT_TRUE(e);
  // A plain rollback would fail again: the way out is another backup.
  EXPECT_EQ(e.message(), "上次更新（开始于 " + m.startedAt +
                             "）未正常结束，安装可能处于新旧文件混合的状态；请执行 korvo-manager rollback --list "
                             "查看可用备份，再执行 korvo-manager rollback <名称>（标记中的备份 " +
                             m.backup + " 已不存在）");
  EXPECT_EQ(installation(), before);
  // The refusal leaves the marker equal in every compared field, so the next run still knows about
  // the interrupted update.
  EXPECT_EQ(readOperationMarker(*context), m);
}

TEST(SafetyBackup, NameTakenInTheSameSecondGetsASuffix) {
  test::tempDir dir;
  const int64_t when = 1741327509;  // a fixed moment; its local form depends on the zone
  const std::string first = safetyBackupPath(dir.path(), when, 4242);
  const std::string name = baseName(first);
  EXPECT_TRUE(name.starts_with("before-rollback_")) << name;
  EXPECT_TRUE(name.ends_with("_4242")) << name;
  // The digits of the local time vary with the zone but their number does not: 16 characters of
  // prefix, 15 of date and time and 5 for "_4242" make 36.
  EXPECT_EQ(name.size(), std::string("before-rollback_20250307_140509_4242").size()) << name;
  EXPECT_EQ(dirName(first), joinPath({dir.path(), "backup"}));

  ASSERT_TRUE(test::isOk(makeDirs(first, 0700)));
  // A name counts as taken once its directory exists, so the same second and PID give a new path
  // only after the makeDirs above. Numbering starts at 2, and the next call finds both taken and
  // moves on to "_3".
  EXPECT_EQ(safetyBackupPath(dir.path(), when, 4242), first + "_2");
  ASSERT_TRUE(test::isOk(makeDirs(first + "_2", 0700)));
  EXPECT_EQ(safetyBackupPath(dir.path(), when, 4242), first + "_3");
}

}  // namespace
}  // namespace korvo
