// diagnose over a real install root (a space and Chinese characters in its path) with the stand-in
// main program: the checks in order, their levels and texts, the summary row, the exit status and
// the operation-log entries; the warnings of the tool's own shown and not shown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "base/paths.h"
#include "base/target.h"
#include "cli/command_line.h"
#include "console/ui.h"
#include "control/operation_marker.h"
#include "control/port.h"
#include "control/main_process.h"
#include "control/portable.h"
#include "diagnose/diagnose.h"
#include "frame/app.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "platform/service.h"
#include "control/standin_env.h"
#include "support/test_support.h"

namespace korvo {

// GoogleTest finds this printer through the namespace of its argument. It has to stay outside the
// unnamed namespace below, because that lookup does not enter it and a failed comparison would
// then print raw bytes.
void PrintTo(const diagnosticCheck& c, std::ostream* os) {
  *os << "{" << c.name << " | " << c.detail << " | " << c.level << "}";
}

namespace {

using namespace std::chrono_literals;

// 10 GiB, far above the 512 MiB limit of the disk check, so that check passes and reads "10.0 GiB
// 可用" whatever the machine has left.
constexpr uint64_t kPlentyFree = 10ull << 30;

// The name is padded by display columns, not bytes, since the names are mostly Chinese. Rows that
// pass are expected on out; the rows of the next two helpers are expected on err.
std::string okLine(const std::string& name, const std::string& detail) {
  return "[OK] " + padDisplay(name, 16) + " " + detail + "\n";
}
std::string warnLine(const std::string& name, const std::string& detail) {
  return "[!!] " + padDisplay(name, 16) + " " + detail + "\n";
}
std::string errorLine(const std::string& name, const std::string& detail) {
  return "[ER] " + padDisplay(name, 16) + " " + detail + "\n";
}

// Returns the first check of that name, or null if there is none. The pointer leads into the
// caller's vector, so that vector has to outlive it: keep the result of checks() in a local before
// reading through the pointer.
const diagnosticCheck* findCheck(const std::vector<diagnosticCheck>& checks, const std::string& name) {
  for (const auto& c : checks)
    if (c.name == name) return &c;
  return nullptr;
}

// Gives each test a configuration with a free port, a fixed amount of free disk space and a
// service name of its own, so that the state of the machine does not decide the outcome. A test
// then spoils one thing and looks at the check concerned.
class Diagnose : public test::standInTest {
 protected:
  void SetUp() override {
    // The base set-up comes first: root, logDir, out and err are used by the lines below.
    test::standInTest::SetUp();
    port = test::freePort();
    ASSERT_NE(port, 0);
    // No runtime directory in the configuration: the context names its own, and the database in it.
    test::writeText(root.path("application.properties"), "server.port=" + std::to_string(port) + "\n");
    context = std::make_unique<app>(root.root(), logDir, joinPath({logDir, "korvo.db"}), out, err);
    // Tests about disk space put their own function here; the others rely on this one to keep a
    // space warning out of their counts.
    context->freeDisk = [](const std::string&) -> Result<uint64_t> { return kPlentyFree; };
    // A service name of the test's own: a service another test registers is never seen here.
    context->service.name =
        std::string("korvotest-diag-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Starts the stand-in in the background as start would, and waits until it has listened (or
  // decided not to, with listen=false); returns its PID.
  int64_t startStandIn() {
    auto pid = startProcess(binary, programArgs(*context), root.root(), false);
    EXPECT_TRUE(pid.has_value()) << pid.error().message();
    // Zero tells the caller that nothing was started; callers assert a PID above zero before going
    // on.
    if (!pid) return 0;
    std::string log = joinPath({logDir, "korvo.log"});
    // At most 300 waits of 20 ms, about six seconds. The log may not exist at first, which counts
    // as empty text. Running out of time is not reported here; it shows up in the caller's check
    // of the process or port.
    for (int i = 0; i < 300; ++i) {
      std::string text = test::exists(log) ? test::readText(log) : "";
      if (text.find("listening port=") != std::string::npos || text.find("not listening") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    return *pid;
  }

  // Runs the checks anew on each call, so a change to files, processes or the context shows in the
  // next list.
  std::vector<diagnosticCheck> checks() { return localDiagnosticChecks(*context); }

  int port = 0;
};

// Without a configuration file there are 13 checks: 12 pass and the missing file itself is a
// warning. If port 8080 is busy, the process check turns into a second warning, its row moves from
// out to err, and the counts become 11 and 2.
TEST_F(Diagnose, FreshInstallationPassesWithTheDefaultPort) {
  ASSERT_TRUE(test::isOk(removeFile(root.path("application.properties"))));
  // Nothing of this test listens on 8080, but another program on this machine may.
  std::string processLine = portListening(8080)
                                ? warnLine("进程状态", "Korvo 未运行，" + portConflictDescription(8080))
                                : okLine("进程状态", "未运行");
  // Taken from the line built above and not from another probe, so the expected rows and the
  // expected counts cannot disagree if the port changes hands in between.
  bool portTaken = processLine.starts_with("[!!]");

  ASSERT_TRUE(test::isOk(diagnose(*context)));
  std::string oplog = joinPath({logDir, "manager.log"});
  // The configuration row is absent here because warnings go to err. The order of the rows is part
  // of the expectation, since the whole text is compared.
  std::string expectedOut = "\nKorvo Pro 环境诊断\n" + std::string(40, '-') + "\n" +
                            okLine("管理器", std::string(managerVersion) + " " + kTargetOS) +
                            okLine("系统架构", kTargetOS) + okLine("安装目录", root.root()) +
                            okLine("目录结构", "bin、korvo、static 完整") + okLine("主程序", "版本 1.0.0") +
                            okLine("Git 提交", "0c1d2e3") + okLine("服务端口", "8080") +
                            okLine("系统服务", "未注册，当前使用便携进程模式") + (portTaken ? "" : processLine) +
                            okLine("磁盘空间", "10.0 GiB 可用") + okLine("操作日志", oplog) +
                            okLine("更新备份", "0 个可用备份") + std::string(40, '-') + "\n" +
                            "  " + padDisplay("结果", 14) + " " +
                            (portTaken ? "通过 11，警告 2，失败 0" : "通过 12，警告 1，失败 0") + "\n";
  EXPECT_EQ(out.text(), expectedOut);
  EXPECT_EQ(err.text(), warnLine("配置文件", "未创建，将使用程序默认值") + (portTaken ? processLine : ""));

  std::string log = test::readText(oplog);
  EXPECT_NE(log.find("开始日志写入检查"), std::string::npos) << log;
  EXPECT_NE(log.find(portTaken ? "checks=13 warnings=2 failures=0" : "checks=13 warnings=1 failures=0"),
            std::string::npos)
      << log;
  // The entry of the write check comes before the summary entry: the log is tried during the
  // checks, and the counts are known only after the last one.
  EXPECT_LT(log.find("开始日志写入检查"), log.find("checks=13"));
}

// Zero, 65536, text and a negative number are refused, and 65535 is the highest port accepted. A
// leading plus sign is accepted too, and the row shows the value as it is written in the file.
TEST_F(Diagnose, InvalidPortsFailAndEndWithExitStatusOne) {
  struct row {
    std::string value;
    diagnosticCheck expected;
  };
  const row rows[] = {
      {"0", {"服务端口", "server.port 无效", kCheckFailure}},
      {"65536", {"服务端口", "server.port 无效", kCheckFailure}},
      {"http", {"服务端口", "server.port 无效", kCheckFailure}},
      {"-1", {"服务端口", "server.port 无效", kCheckFailure}},
      {"65535", {"服务端口", "65535", kCheckPass}},
      {"+" + std::to_string(port), {"服务端口", "+" + std::to_string(port), kCheckPass}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    // The context already exists when the file changes, so this also relies on the port being read
    // from the file at diagnosis and not kept from construction.
    test::writeText(root.path("application.properties"), "server.port=" + r.value + "\n");
    out.clear();
    err.clear();
    Error got = diagnose(*context);
    if (r.expected.level == kCheckFailure) {
      // The exit status travels inside the returned Error; the rows themselves have already been
      // printed.
      EXPECT_EQ(got.exitCode(), std::optional<int>(1));
      EXPECT_NE(err.text().find(errorLine("服务端口", "server.port 无效")), std::string::npos) << err.text();
      // The configuration file exists here, so its check passes: 12 passes and one failure make up
      // the 13 checks.
      EXPECT_NE(out.text().find("通过 12，警告 0，失败 1"), std::string::npos) << out.text();
      // A port out of range is never probed: the process check stays a plain pass.
      EXPECT_NE(out.text().find(okLine("进程状态", "未运行")), std::string::npos) << out.text();
    } else {
      // A program that happens to listen on 65535 would only add a warning, and warnings do not
      // make diagnose fail.
      EXPECT_TRUE(test::isOk(got));
      auto all = checks();
      const diagnosticCheck* c = findCheck(all, "服务端口");
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(*c, r.expected);
    }
  }
}

TEST_F(Diagnose, MissingDirectoriesAreNamedInOrder) {
  struct row {
    std::vector<std::string> removed;
    std::string detail;
  };
  const row rows[] = {
      {{"static"}, "缺少目录: static"},
      {{"bin", "static"}, "缺少目录: bin, static"},
  };
  for (const auto& r : rows) {
    // Each row starts from a new install root, as the directories removed for one row would
    // otherwise be missing in the next.
    test::installRoot fresh;
    for (const auto& name : r.removed) ASSERT_TRUE(test::isOk(removeAll(fresh.path(name))));
    // This context keeps its own service name and has no port written for it; only the layout
    // check is read from the list, so neither matters.
    app a(fresh.root(), logDir, joinPath({logDir, "korvo.db"}), out, err);
    a.freeDisk = context->freeDisk;
    auto all = localDiagnosticChecks(a);
    const diagnosticCheck* c = findCheck(all, "目录结构");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, (diagnosticCheck{"目录结构", r.detail, kCheckFailure}));
  }

  // A file where a directory belongs counts as missing.
  ASSERT_TRUE(test::isOk(removeAll(root.path("static"))));
  test::writeText(root.path("static"), "not a directory");
  auto all = checks();
  // The row names static although the entry exists, so the check asks for a directory and not just
  // for a name that is taken.
  EXPECT_EQ(*findCheck(all, "目录结构"), (diagnosticCheck{"目录结构", "缺少目录: static", kCheckFailure}));
}

// Installation entries are examined without following links.
TEST_F(Diagnose, LinksInPlaceOfTheLayoutCountAsMissing) {
  // The links lead to a real directory and, below, to a real copy of the main program. A check
  // that followed them would pass, so the expected failures show that it does not.
  std::string elsewhere = root.path("别处 static");
  ASSERT_TRUE(test::isOk(makeDirs(elsewhere, 0755)));
  ASSERT_TRUE(test::isOk(removeAll(root.path("static"))));
  // Making a directory link can be refused by the system or the file system; the test is then
  // skipped, since it has nothing to examine.
  if (Error e = test::makeLink(elsewhere, root.path("static"), test::linkType::directory))
    GTEST_SKIP() << "the system made no directory link: " << e.message();
  std::string realProgram = root.path("korvo-pro 副本");
  test::copyFileForTest(binary, realProgram);
  ASSERT_TRUE(test::isOk(removeFile(binary)));
  ASSERT_TRUE(test::isOk(test::makeLink(realProgram, binary, test::linkType::file)));

  auto all = checks();
  EXPECT_EQ(*findCheck(all, "目录结构"), (diagnosticCheck{"目录结构", "缺少目录: static", kCheckFailure}));
  EXPECT_EQ(*findCheck(all, "主程序"), (diagnosticCheck{"主程序", "文件不存在或不可读", kCheckFailure}));
  // With the main program rejected it is not asked for its details, and the commit row is left out
  // instead of being shown as unknown.
  EXPECT_EQ(findCheck(all, "Git 提交"), nullptr);
}

// The commit row exists only when the program reported a version. A full id is cut to its first
// seven characters, 0123456, and an empty one reads 未知 but still passes.
TEST_F(Diagnose, MainProgramAndItsCommit) {
  struct row {
    const char* name;
    std::string sidecarText;
    bool replaceWithDirectory;
    std::optional<diagnosticCheck> program;
    std::optional<diagnosticCheck> commit;  // nullopt: no Git line at all
  };
  const row rows[] = {
      {"full commit id", "gitCommitId=0123456789abcdef0123456789abcdef01234567\n", false,
       diagnosticCheck{"主程序", "版本 1.0.0", kCheckPass}, diagnosticCheck{"Git 提交", "0123456", kCheckPass}},
      {"empty commit id", "gitCommitId=\n", false, diagnosticCheck{"主程序", "版本 1.0.0", kCheckPass},
       diagnosticCheck{"Git 提交", "未知", kCheckPass}},
      {"no version", "versionExit=2\n", false, diagnosticCheck{"主程序", "无法执行 --version", kCheckFailure},
       std::nullopt},
      {"directory in its place", "", true, diagnosticCheck{"主程序", "文件不存在或不可读", kCheckFailure},
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each write replaces the text of the row before, so the settings do not add up.
    test::writeText(root.path("korvo/korvo-pro.fixture.properties"), r.sidecarText);
    // This row has to stay last: it destroys the main program that the earlier rows run.
    if (r.replaceWithDirectory) {
      ASSERT_TRUE(test::isOk(removeFile(binary)));
      ASSERT_TRUE(test::isOk(makeDir(binary, 0755)));
    }
    auto all = checks();
    ASSERT_GE(all.size(), 6u);
    // Checks are addressed by position: 0 to 3 are the manager, the architecture, the install root
    // and the layout, 4 is the main program. Position 5 is the commit, or the configuration file
    // when the commit row is left out. A check inserted before these shifts the indexes.
    EXPECT_EQ(all[4], *r.program);
    if (r.commit) {
      EXPECT_EQ(all[5], *r.commit);
    } else {
      EXPECT_EQ(findCheck(all, "Git 提交"), nullptr);
      EXPECT_EQ(all[5].name, "配置文件");
    }
  }

  // The main program gone entirely: the install-root check names it too.
  ASSERT_TRUE(test::isOk(removeAll(binary)));
  out.clear();
  err.clear();
  Error got = diagnose(*context);
  EXPECT_EQ(got.exitCode(), std::optional<int>(1));
  // One missing file gives two failures, one from the install root and one from the main program,
  // and err holds nothing else.
  EXPECT_EQ(err.text(), errorLine("安装目录", "主程序不存在: " + binary) + errorLine("主程序", "文件不存在或不可读"));
  // The commit row is missing, so the counts add up to 12 and not 13: ten passes and two failures.
  EXPECT_NE(out.text().find("通过 10，警告 0，失败 2"), std::string::npos) << out.text();
}

// A directory in place of the file exists but cannot be read as one, which is a failure, whereas a
// missing file is only a warning.
TEST_F(Diagnose, UnreadableConfigurationFailsWithTheReadError) {
  ASSERT_TRUE(test::isOk(removeFile(root.path("application.properties"))));
  ASSERT_TRUE(test::isOk(makeDir(root.path("application.properties"), 0755)));
  // The expected text comes from readFile itself, because the system's wording differs between
  // platforms.
  auto readError = readFile(root.path("application.properties"));
  ASSERT_FALSE(readError.has_value());

  auto all = checks();
  const diagnosticCheck* c = findCheck(all, "配置文件");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->level, kCheckFailure);
  EXPECT_EQ(c->detail, readError.error().message());
  EXPECT_FALSE(c->detail.empty());
  // The port falls back to the default as for a file that is not there.
  EXPECT_EQ(*findCheck(all, "服务端口"), (diagnosticCheck{"服务端口", "8080", kCheckPass}));
}

// The limit is 536870912 bytes, 512 MiB, and it still passes. One byte less is rounded to the same
// "512.0 MiB", so only the added words and the level tell the two apart. Space that cannot be read
// is a warning, not a failure.
TEST_F(Diagnose, FreeDiskSpaceAroundTheLimit) {
  struct row {
    const char* name;
    Result<uint64_t> free;
    diagnosticCheck expected;
  };
  const row rows[] = {
      {"one byte short", uint64_t{536870911}, {"磁盘空间", "512.0 MiB 可用，空间偏低", kCheckWarning}},
      {"exactly the limit", uint64_t{536870912}, {"磁盘空间", "512.0 MiB 可用", kCheckPass}},
      {"unreadable", fail(Error::make("无法读取磁盘空间")), {"磁盘空间", "无法读取磁盘空间", kCheckWarning}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string asked;
    // The function refers to this iteration's row and to asked, so it is valid only until the
    // iteration ends; the next one replaces it.
    context->freeDisk = [&](const std::string& path) {
      asked = path;
      return r.free;
    };
    auto all = checks();
    const diagnosticCheck* c = findCheck(all, "磁盘空间");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(*c, r.expected);
    // The space is measured at the install root, which may lie on another volume than the runtime
    // directory.
    EXPECT_EQ(asked, root.root());
  }
}

// The context's default is the real probe.
TEST_F(Diagnose, RealFreeSpaceProbeAnswersForTheInstallRoot) {
  // A context built without touching freeDisk keeps the probe it was constructed with. The service
  // name is still borrowed from the fixture, so no other service is looked up.
  app fresh(root.root(), logDir, joinPath({logDir, "korvo.db"}), out, err);
  fresh.service = context->service;
  auto all = localDiagnosticChecks(fresh);
  const diagnosticCheck* c = findCheck(all, "磁盘空间");
  ASSERT_NE(c, nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(c->detail, m, std::regex("[0-9]+(\\.[0-9])? (B|[KMGTP]iB) 可用(，空间偏低)?")))
      << c->detail;
  // The third group is the low-space suffix. The level has to agree with it, which keeps the test
  // valid on a machine with little space as well as on one with plenty.
  EXPECT_EQ(c->level, m[3].matched ? kCheckWarning : kCheckPass);
}

// A directory named manager.log cannot be opened for writing, so the check fails while the
// directory around it stays usable.
TEST_F(Diagnose, OperationLogThatCannotBeCreatedFails) {
  std::string oplog = joinPath({logDir, "manager.log"});
  ASSERT_TRUE(test::isOk(makeDir(oplog, 0755)));
  Error got = diagnose(*context);
  EXPECT_EQ(got.exitCode(), std::optional<int>(1));
  EXPECT_NE(err.text().find(errorLine("操作日志", "无法创建或写入 " + oplog)), std::string::npos) << err.text();
}

TEST_F(Diagnose, RunningMainProgramWithItsPortAndLog) {
  int64_t pid = startStandIn();
  ASSERT_GT(pid, 0);
  auto all = checks();
  // The pointer is used below to reach the entry after it, so the list must not be refilled in
  // between.
  const diagnosticCheck* process = findCheck(all, "进程状态");
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(*process, (diagnosticCheck{"进程状态", "运行中，PID " + std::to_string(pid) + "，端口已监听", kCheckPass}));
  // The run log follows the process check directly.
  ASSERT_LT(process - all.data() + 1, static_cast<long>(all.size()));
  // Safe to read only after the assertion above has shown that the process check is not the last
  // entry.
  EXPECT_EQ(process[1], (diagnosticCheck{"运行日志", joinPath({logDir, "korvo.log"}), kCheckPass}));

  // Diagnosed with a runtime directory that holds no korvo.log, the same process draws a warning.
  std::string otherDir = root.path("其他 运行目录");
  ASSERT_TRUE(test::isOk(makeDirs(otherDir, 0755)));
  // Same install root, other runtime directory: the process is still recognised as running, so the
  // run log is looked for, but in the directory of this context.
  app other(root.root(), otherDir, joinPath({otherDir, "korvo.db"}), out, err);
  other.freeDisk = context->freeDisk;
  auto otherChecks = localDiagnosticChecks(other);
  const diagnosticCheck* log = findCheck(otherChecks, "运行日志");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(*log, (diagnosticCheck{"运行日志", "服务运行中但日志文件不存在: " + joinPath({otherDir, "korvo.log"}),
                                   kCheckWarning}));
}

// The process is found but its port is silent, which is a warning and not a failure.
TEST_F(Diagnose, RunningMainProgramThatDoesNotListen) {
  sidecar("listen=false\n");
  int64_t pid = startStandIn();
  ASSERT_GT(pid, 0);
  auto all = checks();
  EXPECT_EQ(*findCheck(all, "进程状态"),
            (diagnosticCheck{"进程状态", "PID " + std::to_string(pid) + " 存活，但端口未监听", kCheckWarning}));
}

// The test process itself holds the port, so the PID and program path expected in the message are
// its own.
TEST_F(Diagnose, AnotherProgramOnThePortIsNamed) {
  auto holder = tcpListener::listen("127.0.0.1", port);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  auto self = processImage(currentProcessID());
  ASSERT_TRUE(self.has_value()) << self.error().message();

  auto all = checks();
  EXPECT_EQ(*findCheck(all, "进程状态"),
            (diagnosticCheck{"进程状态",
                             "Korvo 未运行，端口 " + std::to_string(port) + " 正被其他进程占用（PID: " +
                                 std::to_string(currentProcessID()) + "，程序路径: " + *self + "）",
                             kCheckWarning}));
  // The run log is examined only when the main program runs; another program on the port does not
  // count as that.
  EXPECT_EQ(findCheck(all, "运行日志"), nullptr);
}

// Calls the decision directly, without a process or a service. An unreadable process list outranks
// the other findings. A PID of 0 means none was found, which is a warning if the service claims to
// be running and otherwise a pass. A port that is absent or beyond 65535 adds nothing.
TEST(DiagnoseProcessCheck, DecidedFromWhatWasFound) {
  int port = test::freePort();
  ASSERT_NE(port, 0);
  // The three flags are, in order, installed, running and started with the system.
  const serviceState none{};
  const serviceState running{true, true, false};
  const serviceState installedStopped{true, false, true};
  struct row {
    const char* name;
    Result<int64_t> pid;
    serviceState service;
    std::optional<int64_t> port;
    diagnosticCheck expected;
  };
  const row rows[] = {
      {"process list unreadable", fail(Error::make("无法读取进程列表")), running, port,
       {"进程状态", "无法读取进程列表", kCheckFailure}},
      {"service running, no PID", int64_t{0}, running, port,
       {"进程状态", "系统服务正在运行，但暂未读取到主程序 PID", kCheckWarning}},
      {"service stopped, no PID", int64_t{0}, installedStopped, port, {"进程状态", "未运行", kCheckPass}},
      {"nothing", int64_t{0}, none, std::nullopt, {"进程状态", "未运行", kCheckPass}},
      {"port out of range", int64_t{0}, none, int64_t{65536 + port}, {"进程状态", "未运行", kCheckPass}},
      {"PID, port silent", int64_t{4242}, running, port, {"进程状态", "PID 4242 存活，但端口未监听", kCheckWarning}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The port was free when the test chose it, so the row with PID 4242 meets silence; no process
    // of that number is needed, as the PID is only passed in.
    EXPECT_EQ(processCheck(r.pid, r.service, r.port), r.expected);
  }
}

// Only a console whose output code page lacks Chinese draws the warning; without a console
// (0, as in these tests) nothing is added to the list.
TEST(DiagnoseConsoleEncoding, OnlyCodePagesWithoutChineseWarn) {
  const std::string advice = "不能显示中文，重定向或管道中的输出会成为乱码；请先执行 chcp 65001，"
                             "PowerShell 中另设 [Console]::OutputEncoding = [System.Text.Encoding]::UTF8";
  struct row {
    uint32_t codePage;
    bool warns;
  } rows[] = {{0, false}, {65001, false}, {936, false}, {950, false}, {54936, false}, {20936, false},
              {437, true}, {850, true}, {1252, true}, {932, true}};
  // The expectation stays empty unless the row warns, so the comparison also fails if a warning
  // appears where none belongs.
  for (const row& r : rows) {
    SCOPED_TRACE(r.codePage);
    std::optional<diagnosticCheck> want;
    if (r.warns) want = diagnosticCheck{"控制台编码", sformat("输出代码页 %d ", static_cast<int64_t>(r.codePage)) + advice, 1};
    EXPECT_EQ(consoleEncodingWarning(r.codePage), want);
  }
}

// A service that is absent or stopped is a valid state and passes; only a state that could not be
// read fails.
TEST(DiagnoseServiceCheck, StateAsRead) {
  struct row {
    Result<serviceState> state;
    diagnosticCheck expected;
  };
  const row rows[] = {
      {serviceState{}, {"系统服务", "未注册，当前使用便携进程模式", kCheckPass}},
      {serviceState{true, true, true},
       {"系统服务", "Windows Service Control Manager，运行中，开机自启已启用", kCheckPass}},
      {serviceState{true, false, false},
       {"系统服务", "Windows Service Control Manager，已停止，开机自启未启用", kCheckPass}},
      {fail(Error::make("查询 Windows 服务失败: 权限不足")), {"系统服务", "查询 Windows 服务失败: 权限不足", kCheckFailure}},
  };
  for (const auto& r : rows) EXPECT_EQ(serviceCheck(r.state), r.expected);
}

// The staged manager adds a row to the usual 13. Of those, the layout fails and the disk space
// warns, which leaves 11 passes, two warnings and one failure.
TEST_F(Diagnose, SummaryCountsWarningsAndFailures) {
  // Two warnings (little disk space, a staged manager) and one failure (no static) in 14 checks.
  ASSERT_TRUE(test::isOk(removeAll(root.path("static"))));
  test::writeText(root.path(joinPath({"bin", std::string("korvo-manager.new") + kExeSuffix})), "staged");
  context->freeDisk = [](const std::string&) -> Result<uint64_t> { return uint64_t{1024}; };

  Error got = diagnose(*context);
  EXPECT_EQ(got.exitCode(), std::optional<int>(1));
  // The result row is the last thing on out, after the second rule of 40 dashes.
  EXPECT_TRUE(out.text().ends_with(std::string(40, '-') + "\n  " + padDisplay("结果", 14) + " 通过 11，警告 2，失败 1\n"))
      << out.text();
  // Failures and warnings share err in the order of the checks, not grouped by level. The text
  // stops after the padded name of the staged manager, whose long detail has a test of its own.
  ASSERT_NE(err.text().find(errorLine("目录结构", "缺少目录: static") + warnLine("磁盘空间", "1.0 KiB 可用，空间偏低") +
                            "[!!] " + padDisplay("待替换管理器", 16)),
            std::string::npos)
      << err.text();
  std::string log = test::readText(joinPath({logDir, "manager.log"}));
  EXPECT_NE(log.find("checks=14 warnings=2 failures=1"), std::string::npos) << log;
}

// An unknown option is an error with a message and no exit status of its own, whereas a failed
// diagnosis carries status 1. Help is given when its word comes first, even if more arguments
// follow.
TEST_F(Diagnose, OptionsAreRefusedAndHelpIsShown) {
  Error refused = dispatchCommand(*context, {"diagnose", "--verbose"});
  EXPECT_EQ(refused.message(), "diagnose 不支持选项: --verbose");
  EXPECT_FALSE(refused.exitCode().has_value());
  for (const char* word : {"-h", "--help"}) {
    out.clear();
    EXPECT_TRUE(test::isOk(dispatchCommand(*context, {"diagnose", word, "extra"})));
    EXPECT_EQ(out.text(), "用法: diagnose\n");
  }
  EXPECT_EQ(err.text(), "");
  // Neither a refusal nor the help text starts a diagnosis, so the operation log is not even
  // created.
  EXPECT_FALSE(test::exists(joinPath({logDir, "manager.log"})));
}

// A manager placed in the bin directory of a volume's root has that root as its install root.
TEST_F(Diagnose, VolumeRootIsRefusedAsInstallRoot) {
  std::string volumeRoot = kWindows ? winpath::volumeName(root.root()) + "\\" : "/";
  app a(volumeRoot, logDir, joinPath({logDir, "korvo.db"}), out, err);
  a.freeDisk = context->freeDisk;
  a.service = context->service;
  auto all = localDiagnosticChecks(a);
  ASSERT_GE(all.size(), 3u);
  // The third entry is the install-root check; the wording speaks of an update because the refusal
  // is worded for that command.
  EXPECT_EQ(all[2], (diagnosticCheck{"安装目录", "拒绝在危险目录执行更新: " + volumeRoot, kCheckFailure}));
}

// The command as a whole process: the exit status a monitoring script sees, and nothing printed
// after the result row.
TEST_F(Diagnose, ExitStatusOfTheCommandLine) {
  // The separate process does not see the fixture's context, so the real probes answer. Warnings
  // may therefore appear, and only failures are ruled out here.
  auto healthy = root.run({"diagnose"});
  EXPECT_EQ(healthy.exitCode, 0) << healthy.output << healthy.errorOutput;
  EXPECT_TRUE(healthy.output.starts_with("\nKorvo Pro 环境诊断\n")) << healthy.output;
  EXPECT_EQ(healthy.errorOutput.find("[ER]"), std::string::npos) << healthy.errorOutput;

  test::writeText(root.path("application.properties"), "server.port=http\n");
  auto broken = root.run({"diagnose"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.errorOutput.find(errorLine("服务端口", "server.port 无效")), std::string::npos)
      << broken.errorOutput;
  EXPECT_TRUE(broken.output.ends_with("失败 1\n")) << broken.output;
  // The exit status carries the outcome: no further error line is printed for it.
  size_t firstError = broken.errorOutput.find("[ER]");
  // Searching on from just behind the first mark proves that the bad port is the only [ER] line.
  EXPECT_EQ(broken.errorOutput.find("[ER]", firstError + 1), std::string::npos) << broken.errorOutput;

  auto refused = root.run({"diagnose", "--verbose"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.errorOutput, "[ER] diagnose 不支持选项: --verbose\n");
}

TEST_F(Diagnose, BackupsThatCanBeRolledBackToAreCounted) {
  std::string backups = root.path("backup");
  for (const char* name : {"20260101_080000", "20260102_080000", "不完整"}) {
    std::string dir = joinPath({backups, name});
    for (const char* sub : {"bin", "korvo", "static"}) ASSERT_TRUE(test::isOk(makeDirs(joinPath({dir, sub}), 0700)));
    if (std::string(name) == "不完整") continue;
    test::copyFileForTest(binary, joinPath({dir, "korvo", std::string("korvo-pro") + kExeSuffix}));
    // The descriptor is written last: a backup without one is incomplete.
    test::writeText(joinPath({dir, "manager-backup.properties"}),
                    "schemaVersion=2\ncreatedAt=2026-01-01T08:00:00+08:00\ndatabaseType=sqlite\ndatabaseIncluded=false\n");
  }
  auto all = checks();
  EXPECT_EQ(*findCheck(all, "更新备份"),
            (diagnosticCheck{"更新备份", "2 个可用备份；不完整的备份（不可用于回滚）: 不完整；修复: 确认不再需要后手动删除",
                             kCheckWarning}))
      << "the half-copied backup is named apart, not counted";
  ASSERT_TRUE(test::isOk(removeAll(joinPath({backups, "不完整"}))));
  all = checks();
  EXPECT_EQ(*findCheck(all, "更新备份"), (diagnosticCheck{"更新备份", "2 个可用备份", kCheckPass}));

  // A backup directory that cannot be listed counts as none.
  ASSERT_TRUE(test::isOk(removeAll(backups)));
  test::writeText(backups, "not a directory");
  all = checks();
  EXPECT_EQ(*findCheck(all, "更新备份"), (diagnosticCheck{"更新备份", "0 个可用备份", kCheckPass}));
}

// --- Warnings of the tool's own. ---

TEST_F(Diagnose, StagedManagerIsReported) {
  std::string staged = root.path(joinPath({"bin", std::string("korvo-manager.new") + kExeSuffix}));
  EXPECT_EQ(stagedManagerWarning(*context), std::nullopt);
  test::writeText(staged, "newer manager");
  std::string installed = root.manager();
  diagnosticCheck expected{"待替换管理器",
                           staged + " 已暂存，尚未替换 " + installed + "；修复: 关闭所有管理器窗口后，用它替换 " + installed,
                           kCheckWarning};
  auto all = checks();
  // The tool's own warnings come after the regular checks, so the new entry is the last of the
  // list.
  EXPECT_EQ(all.back(), expected);
  // A warning of our own leaves the exit status alone.
  out.clear();
  err.clear();
  EXPECT_TRUE(test::isOk(diagnose(*context)));
  // Only the end of err is compared, which leaves room for other warnings before this one.
  EXPECT_TRUE(err.text().ends_with(warnLine(expected.name, expected.detail))) << err.text();
}

TEST_F(Diagnose, ChangeCutShortIsReportedWithTheCommandThatRestoresIt) {
  // The temporary list is gone after this statement, which does no harm as the pointer is only
  // compared with null.
  EXPECT_EQ(findCheck(checks(), "未完成的操作"), nullptr);
  // The marker of an update whose process has ended: this test's own PID is never still inside a change.
  operationMarker m = newOperationMarker(kOperationUpdate, root.path("backup/4.1.0_20260822_204825_4242"), true);
  // The directory stays empty: the warning repeats the path recorded in the marker and does not
  // need a complete backup there.
  ASSERT_TRUE(test::isOk(makeDirs(m.backup, 0700)));
  ASSERT_TRUE(test::isOk(writeOperationMarker(*context, m)));
  diagnosticCheck expected{"未完成的操作",
                           "上次更新（开始于 " + m.startedAt + "）未正常结束，安装可能处于新旧文件混合的状态；修复: 执行 "
                           "korvo-manager rollback 恢复到备份 " + m.backup,
                           kCheckWarning};
  // The start time comes from the marker itself, so the expected text does not depend on the
  // clock.
  EXPECT_EQ(checks().back(), expected);
  EXPECT_TRUE(test::isOk(diagnose(*context)));
  EXPECT_TRUE(err.text().ends_with(warnLine(expected.name, expected.detail))) << err.text();
}

// There are two separate limits: more than ten directories, and a total above a fifth of the free
// space. Either one draws the warning, and when both are passed the two reasons share one row.
TEST_F(Diagnose, BackupsThatGrowTooManyOrTooLarge) {
  std::string backups = root.path("backup");
  // Ten empty directories reach the number still allowed. They need no main program or descriptor
  // to count here, unlike in the count of usable backups.
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(test::isOk(makeDirs(joinPath({backups, "备份 " + std::to_string(i)}), 0700)));
  test::writeText(joinPath({backups, "备份 1", "data.bin"}), std::string(3000, 'x'));
  // This file alone would break the space limit, so a count that included it would fail the first
  // expectation below.
  test::writeText(joinPath({backups, "不是备份.txt"}), std::string(100000, 'x'));
  const std::string fix = "；修复: 确认不再需要后手动删除较旧的备份（工具不会自动删除备份）";

  // Ten directories and 3000 bytes against 15000 free: exactly a fifth is still fine; files
  // beside the backups are not backups.
  EXPECT_EQ(backupSpaceWarning(*context, uint64_t{15000}), std::nullopt);
  // With the free space unknown the size is not judged at all; only the number of directories
  // could warn.
  EXPECT_EQ(backupSpaceWarning(*context, std::nullopt), std::nullopt);
  // Five times 3000 is 15000, one more than 14999, so the limit is passed by the smallest step.
  // The sizes shown are 3000 / 1024 = 2.9 and 14999 / 1024 = 14.6.
  EXPECT_EQ(backupSpaceWarning(*context, uint64_t{14999}),
            (diagnosticCheck{"备份占用", "备份占用 2.9 KiB，超过可用空间 14.6 KiB 的五分之一" + fix, kCheckWarning}));

  ASSERT_TRUE(test::isOk(makeDirs(joinPath({backups, "备份 11", "bin"}), 0700)));
  // The file lies two levels down, so the total of 4000 bytes is reached only if subdirectories
  // are added up.
  test::writeText(joinPath({backups, "备份 11", "bin", "x"}), std::string(1000, 'y'));
  EXPECT_EQ(backupSpaceWarning(*context, std::nullopt),
            (diagnosticCheck{"备份占用", backups + " 中有 11 个备份目录" + fix, kCheckWarning}));
  // Five times 4000 is 20000, just above 19999, so both reasons appear, joined by a comma and
  // followed by one common fix.
  EXPECT_EQ(backupSpaceWarning(*context, uint64_t{19999}),
            (diagnosticCheck{"备份占用",
                             backups + " 中有 11 个备份目录，备份占用 3.9 KiB，超过可用空间 19.5 KiB 的五分之一" + fix,
                             kCheckWarning}));

  // In the diagnosis it follows the checks, with the free space the disk check read.
  context->freeDisk = [](const std::string&) -> Result<uint64_t> { return uint64_t{19999}; };
  auto all = checks();
  EXPECT_EQ(all.back().name, "备份占用");
  // The count of usable backups is the last regular check, and nothing else of the tool's own
  // stands between it and this warning.
  EXPECT_EQ(all[all.size() - 2].name, "更新备份");
}

#ifdef _WIN32
// A service registered with Wine's Service Control Manager through the system's own sc.exe, so
// that its command line can be written quoted or not, as other tools may have left it.
class DiagnoseRegistered : public Diagnose {
 protected:
  // Services outlast the test process, so they are deleted even when the test failed. The result
  // is ignored so that one failed deletion does not keep the rest from being tried.
  void TearDown() override {
    for (const auto& name : registered) (void)sc({"delete", name});
    Diagnose::TearDown();
  }

  // Runs sc.exe without input, for at most 30 seconds. If it cannot be started the test is marked
  // as failed and a default result is returned, so callers can go on to read the fields.
  childResult sc(const std::vector<std::string>& args) {
    const char* windows = std::getenv("SystemRoot");
    childSpec launch;
    launch.program = joinPath({windows != nullptr ? windows : "C:\\windows", "system32", "sc.exe"});
    launch.args = args;
    launch.input = childInput::null;
    launch.output = childOutput::capture;
    launch.errorOutput = childOutput::capture;
    launch.timeLimit = 30s;
    auto ran = runChild(launch);
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    return ran ? *ran : childResult{};
  }

  // Registers a service of a fresh name with this command line and points the context at it.
  void registerWith(const std::string& commandLine) {
    // The number of services so far is appended to the current name, which already carries the
    // earlier suffix: the first ends in -0, the second in -0-1. A new name avoids meeting a
    // service that is still being deleted.
    std::string name = context->service.name + "-" + std::to_string(registered.size());
    // sc.exe expects the option with its equals sign and the value as two separate arguments.
    childResult created = sc({"create", name, "binPath=", commandLine});
    ASSERT_EQ(created.exitCode, 0) << created.output << created.errorOutput;
    // Recorded only after the creation succeeded, so TearDown does not delete a service this test
    // did not make.
    registered.push_back(name);
    context->service.name = name;
  }

  std::vector<std::string> registered;
};

// Goes from a sound registration to a host that differs and then to an unquoted command line, each
// step keeping the fault of the one before.
TEST_F(DiagnoseRegistered, ServiceStateHostAndCommandLine) {
  std::string host = root.path(joinPath({"bin", "korvo-service.exe"}));
  test::copyFileForTest(root.manager(), host);
  // The install root has a space in its path, so the quoting done here decides that no
  // command-line warning appears.
  registerWith(windowsCommandLine(host, {"service", "run"}));
  auto all = checks();
  EXPECT_EQ(*findCheck(all, "系统服务"),
            (diagnosticCheck{"系统服务", "Windows Service Control Manager，已停止，开机自启未启用", kCheckPass}));
  EXPECT_EQ(findCheck(all, "服务宿主"), nullptr);
  EXPECT_EQ(findCheck(all, "服务命令行"), nullptr);

  test::writeText(host, "an older host");
  all = checks();
  const diagnosticCheck* stale = findCheck(all, "服务宿主");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->level, kCheckWarning);
  // Only the beginning is compared; the advice that follows is covered by the test of
  // serviceHostWarning.
  EXPECT_TRUE(stale->detail.starts_with("服务宿主 " + host + " 与已安装的管理器不同；")) << stale->detail;

  std::string unquoted = host + " service run";
  registerWith(unquoted);
  all = checks();
  // The host is still the altered one, so its warning is in the list too; the one about the
  // command line comes after it and is last.
  EXPECT_EQ(all.back(), *serviceCommandLineWarning(unquoted));
  EXPECT_EQ(all.back().level, kCheckWarning);
}
#endif

// A line is at fault only if the program path has a space and no quotes around it. The spaces
// before the arguments do not count, and the .exe ending is recognised in either case. An empty
// line gives no warning.
TEST(DiagnoseServiceCommandLine, UnquotedProgramPathWithSpaces) {
  struct row {
    const char* line;
    bool unquoted;
  };
  const row rows[] = {
      {R"(C:\Program Files\Korvo\bin\korvo-service.exe service run)", true},
      {R"(C:\Korvo 安装\bin\KORVO-SERVICE.EXE service run)", true},
      {R"("C:\Program Files\Korvo\bin\korvo-service.exe" service run)", false},
      {R"(C:\Korvo\bin\korvo-service.exe service run)", false},
      {R"(C:\Korvo\bin\korvo-service service run)", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(unquotedServiceCommandLine(r.line), r.unquoted);
    EXPECT_EQ(serviceCommandLineWarning(r.line).has_value(), r.unquoted);
  }
  EXPECT_EQ(serviceCommandLineWarning(rows[0].line)->detail,
            std::string("服务命令行未加引号: ") + rows[0].line +
                "；修复: 执行 korvo-manager service uninstall 后再执行 service install 重新注册");
}

// The steps build on each other: no host, a true copy, a staged manager that takes over as the
// reference, and the installed manager again once the staged file is gone.
TEST_F(Diagnose, ServiceHostAgainstTheManagerItCopies) {
  std::string host = root.path(joinPath({"bin", std::string("korvo-service") + kExeSuffix}));
  const std::string fix = "；修复: 执行 korvo-manager service restart，启动前会重新复制服务宿主";
  EXPECT_EQ(serviceHostWarning(*context),
            (diagnosticCheck{"服务宿主", "服务宿主 " + host + " 不存在" + fix, kCheckWarning}));

  test::copyFileForTest(root.manager(), host);
  EXPECT_EQ(serviceHostWarning(*context), std::nullopt);

  // Once a manager is staged, the host should be its copy.
  std::string staged = root.path(joinPath({"bin", std::string("korvo-manager.new") + kExeSuffix}));
  test::writeText(staged, "staged manager");
  EXPECT_EQ(serviceHostWarning(*context),
            (diagnosticCheck{"服务宿主", "服务宿主 " + host + " 与暂存的管理器不同" + fix, kCheckWarning}));
  test::copyFileForTest(staged, host);
  EXPECT_EQ(serviceHostWarning(*context), std::nullopt);
  ASSERT_TRUE(test::isOk(removeFile(staged)));
  // The host still holds the staged text, so it now differs from the installed manager without
  // having been touched.
  EXPECT_EQ(serviceHostWarning(*context),
            (diagnosticCheck{"服务宿主", "服务宿主 " + host + " 与已安装的管理器不同" + fix, kCheckWarning}));

  // By build date: a host built before the installed manager is older; one built after it (or one
  // whose date cannot be read) only differs.
  test::copyFileForTest(root.manager(), host);
  // The installed manager becomes a stub that answers with the text of the file beside it, while
  // the host stays a copy of the real one. The two now differ, and the stub's answer sets the date
  // to compare with.
  test::copyFileForTest(test::fixtureExe("manager-stub"), root.manager());
  // Skips the five characters before the date and takes its eight digits, as in
  // menu-29991231-0000000, which gives 29991231.
  std::string hostDate = std::string(managerVersion).substr(5, 8);
  struct row {
    const char* answer;
    std::string detail;
  };
  // The first date is later than the host's, so the host is called older and both dates are shown.
  // The second is earlier. The third has the late date again, but the stub exits with 1, so the
  // date is not used and the host merely differs.
  const row rows[] = {
      {"menu-29991231-0000000\n", "服务宿主 " + host + " 旧于已安装的管理器（构建日期 " + hostDate + "，管理器 29991231）" + fix},
      {"menu-20000101-0000000\n", "服务宿主 " + host + " 与已安装的管理器不同" + fix},
      {"exit 1 menu-29991231-0000000\n", "服务宿主 " + host + " 与已安装的管理器不同" + fix},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer);
    test::writeText(root.manager() + ".answer", r.answer);
    EXPECT_EQ(serviceHostWarning(*context), (diagnosticCheck{"服务宿主", r.detail, kCheckWarning}));
  }
}

}  // namespace
}  // namespace korvo
