// The marker of an installation change in progress: how it is written and read, when its process
// counts as still running, and the warning of status and start once it no longer does.
#include "control/operation_marker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "control/main_process.h"
#include "base/target.h"
#include "cli/command_line.h"
#include "control/standin_env.h"
#include "frame/properties.h"
#include "platform/fs.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "platform/system.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// A helper program that sleeps until it is ended; ended by the value at the latest.
class sleeper {
 public:
  sleeper() : exe_(test::fixtureExe("child-helper")) {
    auto started = startBackground(exe_, {"sleep", "120"}, "");
    EXPECT_TRUE(started.has_value()) << started.error().message();
    // A failed start leaves 0, which makes the wait below and end() do nothing.
    pid_ = started.value_or(0);
    // Its image is readable once the system has set the process up.
    for (int i = 0; i < 100 && pid_ > 0 && !processMatches(pid_, exe_); ++i) std::this_thread::sleep_for(20ms);
  }
  // This also runs when a failed ASSERT leaves the test early, so the helper does not sleep on
  // after it.
  ~sleeper() { end(); }
  void end() {
    // The PID is checked against the executable first. After an explicit end() the destructor
    // comes here again, and by then the system may have given the number to another process.
    if (pid_ <= 0 || !processMatches(pid_, exe_)) return;
    EXPECT_TRUE(test::isOk(terminateProcess(pid_)));
    // Waits up to 100 times 20 ms, about two seconds, because the tests expect the process to be
    // gone once end() returns.
    for (int i = 0; i < 100 && processMatches(pid_, exe_); ++i) std::this_thread::sleep_for(20ms);
  }
  int64_t pid() const { return pid_; }
  const std::string& exe() const { return exe_; }
  // An unreadable start time becomes 0, the value a marker uses for an unknown one.
  int64_t started() const {
    auto counters = readProcessCounters(pid_);
    return counters && counters->startUnixNs ? *counters->startUnixNs : 0;
  }

 private:
  std::string exe_;
  int64_t pid_ = 0;
};

class OperationMarker : public test::standInTest {
 protected:
  std::string markerPath() const { return root.path(kOperationMarkerName); }

  // A marker naming a backup that is there.
  operationMarker of(const sleeper& process) const {
    operationMarker m;
    m.operation = kOperationUpdate;
    m.backup = root.path("backup/4.1.0_20260822_204825_4242");
    // The directory has to exist: the warning names a backup to roll back to when it is there, and
    // has another text when it is missing.
    EXPECT_TRUE(test::isOk(makeDirs(m.backup, 0700)));
    m.pid = process.pid();
    m.executable = process.exe();
    m.processStart = process.started();
    m.startedAt = "2026-08-22T20:48:25+08:00";
    return m;
  }

  // The start time in this text is the literal that of() stores in startedAt, so it fits markers
  // made by of() and no others.
  std::string warning(const operationMarker& m) const {
    return "[!!] 上次更新（开始于 2026-08-22T20:48:25+08:00）未正常结束，安装可能处于新旧文件混合的状态；请执行 "
           "korvo-manager rollback 恢复到备份 " +
           m.backup + "\n";
  }
};

TEST_F(OperationMarker, WrittenInOneStepReadBackAndRemoved) {
  operationMarker m = newOperationMarker(kOperationRollback, root.path("backup/before-rollback_1"), true);
  EXPECT_EQ(m.pid, currentProcessID());
  EXPECT_EQ(m.executable, executablePath().value_or("?"));
  EXPECT_GT(m.processStart, 0);
  EXPECT_FALSE(m.startedAt.empty());

  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, m)));
  EXPECT_EQ(operationMarkerPath(*context), markerPath());
  EXPECT_EQ(readOperationMarker(*context), m);
  auto table = readProperties(markerPath());
  EXPECT_EQ(table.get("operation"), "rollback");
  EXPECT_EQ(table.get("backup"), m.backup);
  EXPECT_EQ(table.get("running"), "true");
  EXPECT_EQ(table.get("pid"), std::to_string(m.pid));
  // Only the marker itself: no temporary file is left beside it.
  for (const auto& name : test::listDir(root.root()))
    if (name.starts_with(".korvo-operation")) {
      EXPECT_EQ(name, kOperationMarkerName);
    }

  ASSERT_TRUE(test::isOk(removeOperationMarker(*context)));
  EXPECT_FALSE(test::exists(markerPath()));
  EXPECT_EQ(readOperationMarker(*context), std::nullopt);
  EXPECT_TRUE(test::isOk(removeOperationMarker(*context))) << "a missing marker is no error";

  // A value that would not read back as written is refused, and nothing is written.
  for (const char* backup : {"a\nb", " leading", "trailing\t"}) {
    SCOPED_TRACE(backup);
    m.backup = backup;
    EXPECT_TRUE(writeOperationMarker(*context, m));
    EXPECT_FALSE(test::exists(markerPath()));
  }
}

TEST_F(OperationMarker, AnOlderManagersMarkerInTheRuntimeDirectoryStillCounts) {
  const operationMarker m = newOperationMarker(kOperationUpdate, root.path("backup/4.1.0_x"), false);
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, m)));
  ASSERT_TRUE(test::isOk(makeDirs(logDir, 0755)));
  const std::string legacy = legacyOperationMarkerPath(*context);
  EXPECT_EQ(legacy, joinPath({logDir, kOperationMarkerName}));
  // After the move nothing is left at the current place, so the read below has to look in the log
  // directory.
  ASSERT_TRUE(test::isOk(renameReplace(markerPath(), legacy)));
  EXPECT_EQ(readOperationMarker(*context), m);
  // Removal covers the old place as well; a marker left there would be read again afterwards.
  ASSERT_TRUE(test::isOk(removeOperationMarker(*context)));
  EXPECT_FALSE(test::exists(legacy));
  EXPECT_EQ(readOperationMarker(*context), std::nullopt);
}

TEST_F(OperationMarker, APrunedBackupIsNotOfferedAsTheWayOut) {
  sleeper process;
  operationMarker m = of(process);
  process.end();
  // of() created its own backup directory, but this name replaces it and was never created, which
  // selects the warning with rollback --list.
  m.backup = root.path("backup/已删除的备份");
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, m)));
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(err.text(), "[!!] 上次更新（开始于 2026-08-22T20:48:25+08:00）未正常结束，安装可能处于新旧文件混合的状态；请执行 "
                        "korvo-manager rollback --list 查看可用备份，再执行 korvo-manager rollback <名称>（标记中的备份 " +
                            m.backup + " 已不存在）\n");
}

// A marker that cannot be read whole still says a change began: it counts as one cut short, with
// what it names, and update refuses over it. Only no file at all (or a directory) is no marker.
TEST_F(OperationMarker, MarkersThatCannotBeReadWholeCountAsInterrupted) {
  ASSERT_TRUE(test::isOk(makeDirs(logDir, 0755)));
  const std::string good = "operation=update\nbackup=B\nrunning=false\npid=77\nexecutable=x\n";
  ASSERT_TRUE(test::isOk(replaceFile(markerPath(), good, ".t.*", {})));
  ASSERT_NE(readOperationMarker(*context), std::nullopt) << "the well-formed row of the table";
  EXPECT_EQ(readOperationMarker(*context)->processStart, 0) << "a missing start time reads as unknown";

  struct row {
    const char* text;
    const char* operation;
    const char* backup;
  } rows[] = {
      {"", kOperationUpdate, ""},
      {"operation=install\nbackup=B\npid=77\n", kOperationUpdate, "B"},
      {"operation=update\npid=77\n", kOperationUpdate, ""},
      {"operation=rollback\nbackup=B\npid=0\n", kOperationRollback, "B"},
      {"operation=update\nbackup=B\npid=seven\n", kOperationUpdate, "B"},
      {"operation=update\nbackup=B\n", kOperationUpdate, "B"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    ASSERT_TRUE(test::isOk(replaceFile(markerPath(), r.text, ".t.*", {})));
    auto marker = interruptedOperation(*context);
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->operation, r.operation);
    EXPECT_EQ(marker->backup, r.backup);
    EXPECT_EQ(marker->pid, 0);
    Error refused = refuseOverInterruptedOperation(*context);
    EXPECT_TRUE(refused.message().ends_with("，再执行 update")) << refused.message();
    if (!*r.backup)
      EXPECT_NE(refused.message().find("rollback --list 查看可用备份，再执行 korvo-manager rollback <名称>（标记未写明备份）"),
                std::string::npos)
          << refused.message();
  }
  ASSERT_TRUE(test::isOk(removeFile(markerPath())));
  ASSERT_TRUE(test::isOk(makeDir(markerPath(), 0755)));
  EXPECT_EQ(readOperationMarker(*context), std::nullopt) << "a directory in its place";
}

TEST_F(OperationMarker, ProcessStillRunsOnlyAsTheSameExecutableStartedAtTheSameTime) {
  sleeper live;
  ASSERT_GT(live.pid(), 0);
  operationMarker m = of(live);
  // With an unknown start time the rows that shift it would prove nothing, so the test ends here
  // in that case.
  ASSERT_GT(m.processStart, 0);
  EXPECT_TRUE(operationStillRuns(m));

  struct identityCase {
    const char* name;
    void (*change)(operationMarker&);
    bool runs;
  };
  // Start times are in nanoseconds, so 1'000'000'000 is one second. An unknown start time leaves
  // the executable to decide, while a missing or different executable is never a match. The last
  // row holds the test's own PID, executable and all, and still does not count as running.
  const identityCase cases[] = {
      {"start time unknown", [](operationMarker& c) { c.processStart = 0; }, true},
      // Linux's start times move with the boot time; Windows keeps them exactly and reuses PIDs fast.
      {"a second off", [](operationMarker& c) { c.processStart += 1'000'000'000; }, !kWindows},
      {"two seconds off", [](operationMarker& c) { c.processStart -= 2'000'000'000; }, false},
      {"PID reused an hour later", [](operationMarker& c) { c.processStart -= 3'600'000'000'000; }, false},
      {"another executable", [](operationMarker& c) { c.executable = test::fixtureExe("korvo-pro"); }, false},
      {"no executable", [](operationMarker& c) { c.executable.clear(); }, false},
      {"this very process", [](operationMarker& c) { c.pid = currentProcessID(); c.executable = executablePath().value_or(""); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits its own copy, so the changes do not add up.
    operationMarker changed = m;
    c.change(changed);
    EXPECT_EQ(operationStillRuns(changed), c.runs);
  }

  live.end();
  EXPECT_FALSE(operationStillRuns(m));
}

TEST_F(OperationMarker, StatusAndStartWarnOnceTheChangeHasEnded) {
  configureFreePort();
  sleeper process;
  const operationMarker m = of(process);
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, m)));

  // A change still under way is nobody's concern here.
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(interruptedOperation(*context), std::nullopt);

  process.end();
  // The marker is unchanged; the end of its process alone turns it into an interrupted operation.
  EXPECT_EQ(interruptedOperation(*context), m);
  out.clear();
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(err.text(), warning(m));
  EXPECT_TRUE(out.text().starts_with(test::titleBlock("Korvo Pro 运行状态"))) << "status goes on as before";

  // The start command warns and still starts; the marker stays for rollback to act on. The start
  // that update and rollback run themselves says nothing.
  err.clear();
  ASSERT_TRUE(test::isOk(dispatchCommand(*context, {"start"})));
  EXPECT_EQ(err.text(), warning(m));
  EXPECT_GT(findProcess(binary, context->pidFile).value_or(0), 0);
  EXPECT_TRUE(test::isOk(stopMainProgram(*context)));
  err.clear();
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  EXPECT_TRUE(test::isOk(stopMainProgram(*context)));
  EXPECT_EQ(err.text(), "");
  // Status, start and stop have all run by now, and none of them may alter the marker that
  // rollback depends on.
  EXPECT_EQ(readOperationMarker(*context), m);

  // Help and refused options print nothing else.
  ASSERT_TRUE(test::isOk(dispatchCommand(*context, {"start", "-h"})));
  // The marker still describes an interrupted change, so the empty error output shows that a
  // refused option ends the command before the warning.
  EXPECT_TRUE(dispatchCommand(*context, {"status", "x"}));
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace korvo
