// The service adapter's portable parts (host switch, error wording) on every build, and the
// answers of a build without a Service Control Manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "service/adapter.h"
#include "platform/syserror.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::exists;
using test::listDir;
using test::readText;
using test::tempDir;
using test::writeText;

// Checks how a service host is replaced on disk, which directories may be granted, how errors are
// worded, and what a platform without services answers. The host tests share a fixture: SetUp
// writes a manager and creates bin, the test arranges host, ".new" and ".old" files, then
// syncWindowsServiceHost runs and the files left behind are compared. The grant tests pass plain
// paths or a fake tool and look at the error and the directories made. Where platforms differ,
// kWindows picks the input or expected text, or skips the test.
std::string exe(const std::string& name) { return name + kExeSuffix; }

// An install root with bin\ and a manager somewhere else, as the host switch sees them.
class hostSwitch : public ::testing::Test {
 protected:
  // Members initialise in the order declared, and root, bin, manager and host build on dir, so dir
  // must stay first.
  tempDir dir;
  std::string root = dir.path();
  std::string bin = joinPath({root, "bin"});
  std::string manager = joinPath({root, "elsewhere", exe("korvo-manager")});
  std::string host = serviceHostPath(root);

  // The two empty strings are the runtime directory and the database path, which these tests leave
  // unset.
  servicePaths paths(const std::string& managerPath) const { return {root, "", "", managerPath}; }

  void SetUp() override {
    // The manager's content serves as a marker: a host that reads "running manager" was copied
    // from this file.
    writeText(manager, "running manager");
    // makeDirs returns an error that tests true on failure, hence ASSERT_FALSE for success.
    ASSERT_FALSE(makeDirs(bin, 0755));
  }
};

TEST_F(hostSwitch, CopiesTheRunningManagerAndClearsLeftovers) {
  writeText(host, "old host");
  writeText(host + ".new", "half-written copy");
  writeText(host + ".old", "older host");
  ASSERT_TRUE(test::isOk(syncWindowsServiceHost(paths(manager))));
  EXPECT_EQ(readText(host), "running manager");
  // Listing the whole directory shows that both the ".new" and the ".old" leftovers are gone, not
  // just that the host is right.
  EXPECT_EQ(listDir(bin), std::vector<std::string>{exe("korvo-service")});
}

// With no earlier host there is nothing to move aside, and that must not count as a failure.
TEST_F(hostSwitch, CreatesTheFirstHost) {
  ASSERT_TRUE(test::isOk(syncWindowsServiceHost(paths(manager))));
  EXPECT_EQ(readText(host), "running manager");
  EXPECT_EQ(listDir(bin), std::vector<std::string>{exe("korvo-service")});
}

TEST_F(hostSwitch, PrefersTheStagedManagerThatAnswers) {
  test::copyFileForTest(test::fixtureExe("manager-stub"), stagedManagerPath(root));
  // The stub's reply is set through the file beside it, so the same executable can play a working
  // or a failing manager.
  writeText(stagedManagerPath(root) + ".answer", "menu-20260822-0c1d2e3\n");
  writeText(host, "old host");
  ASSERT_TRUE(test::isOk(syncWindowsServiceHost(paths(manager))));
  // Compared with the staged file rather than a literal, because the stub is a real executable;
  // "running manager" here would mean the staged copy was passed over.
  EXPECT_EQ(readText(host), readText(stagedManagerPath(root)));
}

// A staged manager cut short (a 0-byte file, say) would make a host that never starts.
TEST_F(hostSwitch, PassesOverAStagedFileThatDoesNotAnswer) {
  // A null answer means no stub at all, just an empty file. The second row holds the same text as
  // a good answer but makes the stub fail, so that text alone must not be enough.
  const std::pair<const char*, const char*> rows[] = {{"empty file", nullptr}, {"stub that fails", "exit 1 menu-20260822-0c1d2e3\n"}};
  for (const auto& [name, answer] : rows) {
    SCOPED_TRACE(name);
    if (answer) {
      test::copyFileForTest(test::fixtureExe("manager-stub"), stagedManagerPath(root));
      writeText(stagedManagerPath(root) + ".answer", answer);
    } else {
      writeText(stagedManagerPath(root), "");
    }
    // Reset in each round: without it the second row would find "running manager" left by the
    // first and pass even if nothing was copied.
    writeText(host, "old host");
    ASSERT_TRUE(test::isOk(syncWindowsServiceHost(paths(manager))));
    EXPECT_EQ(readText(host), "running manager");
  }
}

TEST_F(hostSwitch, RunningFromTheHostCopiesNothing) {
  writeText(host, "the host itself");
  // A normal switch clears this file, so its survival shows that the call returned before any
  // cleanup or copying.
  writeText(host + ".new", "left alone");
  std::string self = host;
  if (kWindows) {  // the file system ignores letter case there, and so must the comparison
    std::transform(self.begin(), self.end(), self.begin(), [](unsigned char c) { return std::toupper(c); });
    // Adds a "." component, so C:\T\BIN\X.EXE becomes C:\T\BIN\.\X.EXE. The two spellings match
    // only if the paths are normalised as well as compared without case.
    self = winpath::dir(self) + "\\.\\" + winpath::base(self);
  }
  ASSERT_TRUE(test::isOk(syncWindowsServiceHost(paths(self))));
  EXPECT_EQ(readText(host), "the host itself");
  EXPECT_EQ(readText(host + ".new"), "left alone");
}

TEST_F(hostSwitch, AFailedCopyLeavesTheHostUntouched) {
  writeText(host, "old host");
  // The manager's directory does not exist, so the copy fails at its source.
  Error e = syncWindowsServiceHost(paths(joinPath({root, "missing", exe("korvo-manager")})));
  ASSERT_TRUE(e);
  // rfind with position 0 is a starts-with test; the rest of the message is the system's reason,
  // which differs between platforms.
  EXPECT_EQ(e.message().rfind("同步 Windows 服务宿主失败: ", 0), 0u) << e.message();
  EXPECT_EQ(readText(host), "old host");
  // No ".old" means the host was not moved aside before a complete copy was ready.
  EXPECT_FALSE(exists(host + ".old"));

  // A directory in the way of the fresh copy: the copy fails the same way.
  writeText(joinPath({host + ".new", "blocker"}), "x");
  e = syncWindowsServiceHost(paths(manager));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("同步 Windows 服务宿主失败: ", 0), 0u) << e.message();
  EXPECT_EQ(readText(host), "old host");
  EXPECT_FALSE(exists(host + ".old"));
}

TEST_F(hostSwitch, AHostThatCannotMoveAsideStaysAndTheCopyGoes) {
  writeText(host, "old host");
  writeText(joinPath({host + ".old", "blocker"}), "x");  // a non-empty directory cannot be replaced
  Error e = syncWindowsServiceHost(paths(manager));
  ASSERT_TRUE(e);
  // This prefix differs from the one for a failed copy, so the message tells which step went
  // wrong.
  EXPECT_EQ(e.message().rfind("替换 Windows 服务宿主失败: ", 0), 0u) << e.message();
  EXPECT_EQ(readText(host), "old host");
  EXPECT_FALSE(exists(host + ".new"));
}

// The rules differ in depth: Windows is refused with everything below it, Users with its direct
// children, ProgramData and Program Files only themselves. Paths are normalised first, so
// D:\data\.. counts as D:\, and names match by whole component, so C:\Windows2 passes.
TEST(grantRefusal, VolumesTheSystemAndWholeProfilesAreRefused) {
  const systemFolderSet folders{"C:\\Windows", "C:\\Users", "C:\\ProgramData",
                                {"C:\\Program Files", "C:\\Program Files (x86)"}};
  struct row {
    const char* dir;
    bool refused;
  } rows[] = {
      {"C:\\", true},
      {"c:\\.", true},
      {"D:\\data\\..", true},
      {"\\\\server\\share", true},
      {"\\\\server\\share\\", true},
      {"C:\\WINDOWS", true},
      {"c:\\windows\\", true},
      {"C:\\Windows\\Temp", true},
      {"C:\\Windows\\System32\\config", true},
      {"C:\\users", true},
      {"C:\\Users\\张三", true},
      {"C:\\Users\\Public\\", true},
      {"C:\\ProgramData", true},
      {"C:\\Program Files", true},
      {"c:\\program files (x86)", true},
      {"C:\\korvo", false},
      {"C:\\Windows2", false},
      {"C:\\Users\\张三\\.korvo-v4\\logs", false},
      {"C:\\ProgramData\\Korvo", false},
      {"C:\\Program Files\\Korvo 数据", false},
      {"\\\\server\\share\\korvo", false},
      {"D:\\Korvo 数据", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.dir);
    EXPECT_EQ(refusedGrantDirectory(r.dir, folders), r.refused);
  }
  // Empty folder names must not match every path: C:\Windows\Temp, refused in the table, passes
  // once the Windows folder is unknown.
  EXPECT_FALSE(refusedGrantDirectory("C:\\Windows\\Temp", systemFolderSet{})) << "unknown folders refuse nothing more";
}

TEST(grantRefusal, NothingIsCreatedOrGrantedForARefusedDirectory) {
  if (!kWindows) GTEST_SKIP() << "directory rights are granted only on Windows";
  // A database at the top of a drive: its directory is the drive root itself.
  tempDir dir;
  std::string root = "C:\\";
  // The runtime directory would be acceptable by itself, so its absence afterwards shows that the
  // database's directory was checked before anything was created.
  servicePaths paths{dir.path(), joinPath({dir.path(), "runtime"}), joinPath({root, "korvo.db"}), ""};
  Error e = grantWindowsServiceAccess(paths, serviceIdentity{});
  EXPECT_EQ(e.message(), sformat("授予服务账户目录权限失败 (%s): 不能对磁盘或共享的根目录、Windows 目录及其下的目录，"
                                 "或 Users、用户主目录、ProgramData、Program Files 目录本身授权，请把数据库路径和运行目录设到专用的文件夹中",
                                 root));
  EXPECT_FALSE(exists(joinPath({dir.path(), "runtime"}))) << "the refusal comes before any directory is made";
}

// icacls refusing the runtime directory: its own words end the grants there, the database's
// directory is never granted; a tool that cannot start is reported with its reason.
TEST(grantRefusal, ToolFailureForTheRuntimeDirectoryStopsTheGrants) {
  tempDir dir;
  servicePaths paths{dir.path(), joinPath({dir.path(), "运行 日志"}), joinPath({dir.path(), "数据", "korvo.db"}), ""};
  serviceIdentity id{"korvo-test"};
  std::vector<std::string> asked;
  // Stands in for icacls and records each request. A tool that ran and exited with 5 is still a
  // successful Result; a failed Result means that it could not be started.
  auto tool = [&](const std::string& d, const std::string& account, std::string_view rights) -> Result<childResult> {
    asked.push_back(d + " " + account + ":" + std::string(rights));
    childResult r;
    r.exitCode = d == paths.runtimeDir ? 5 : 0;
    // The leading spaces and the final line break must be trimmed from the message, while the
    // break between the two lines stays.
    if (r.exitCode != 0) r.output = "  运行 日志: 拒绝访问。\r\n已成功处理 0 个文件; 处理 1 个文件时失败\r\n";
    return r;
  };
  Error e = grantWindowsServiceAccess(paths, id, tool);
  EXPECT_EQ(e.message(), sformat("授予服务账户目录权限失败 (%s): 运行 日志: 拒绝访问。\r\n已成功处理 0 个文件; 处理 1 个文件时失败",
                                 paths.runtimeDir));
  // Order and rights both matter: the root comes first with read and execute (RX), then the
  // runtime directory with modify (M). (OI)(CI) lets files and subdirectories inherit the right.
  EXPECT_EQ(asked, (std::vector<std::string>{paths.root + " NT SERVICE\\korvo-test:(OI)(CI)RX",
                                             paths.runtimeDir + " NT SERVICE\\korvo-test:(OI)(CI)M"}));
  // The runtime directory exists although its grant failed, while the database's directory does
  // not: directories are made as the grants reach them, not all up front.
  EXPECT_TRUE(exists(paths.runtimeDir));
  EXPECT_FALSE(exists(joinPath({dir.path(), "数据"})));

  auto missing = [](const std::string&, const std::string&, std::string_view) -> Result<childResult> {
    return fail(Error::make("找不到 icacls.exe"));
  };
  // The error names the root because that is the first directory granted.
  EXPECT_EQ(grantWindowsServiceAccess(paths, id, missing).message(),
            sformat("授予服务账户目录权限失败 (%s): 找不到 icacls.exe", paths.root));
}

TEST(elevatedWindowsError, AccessDeniedAndMarkedForDeleteAnywhereInTheChainGiveTheirHints) {
  const long accessDenied = 5;  // ERROR_ACCESS_DENIED; errno EIO on other systems
  const long markedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
  Error denied = systemErrorFrom(accessDenied);
  // %w keeps the denied error in the chain, so its code can still be found beneath the new text.
  Error wrapped = errorf("打开文件失败: %w", denied);
  Error marked = systemErrorFrom(markedForDelete);
  // A code with no hint of its own on either platform, so the plain wording is expected.
  Error other = systemErrorFrom(kWindows ? 1060 : 2);
  std::string adminHint = "查询 Korvo 服务失败: 权限不足，请以管理员身份运行（%s）";
  std::string consoleHint = "查询 Korvo 服务失败: 旧的服务仍在等待删除，请关闭“服务”控制台（services.msc）后重试（%s）";
  std::string plain = "查询 Korvo 服务失败: %s";
  struct row {
    const char* name;
    // References are fine here because the errors and strings are named locals that outlive the
    // table; both arms of each conditional are lvalues, so no temporary is bound.
    const Error& err;
    const std::string& want;
  } rows[] = {{"direct", denied, kWindows ? adminHint : plain},
              {"wrapped", wrapped, kWindows ? adminHint : plain},
              {"marked for delete", marked, kWindows ? consoleHint : plain},
              {"other code", other, plain}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Error e = elevatedWindowsError("查询 Korvo 服务失败", r.err);
    // The expected text is itself a format: its %s takes the full message of the error passed in,
    // including the "wrapped" row's own prefix.
    EXPECT_EQ(e.message(), sformat(r.want, r.err.message()));
    EXPECT_EQ(e.cause().message(), r.err.message());
    ASSERT_TRUE(e.systemCause().has_value());
    EXPECT_EQ(e.systemCause()->code, r.err.systemCause()->code);
  }
  // An error without a system code gets the plain wording too.
  EXPECT_EQ(elevatedWindowsError("启动 Windows 服务失败", Error::make("没有系统代码")).message(),
            "启动 Windows 服务失败: 没有系统代码");
}

TEST(serviceWithoutManager, NotInstalledAndEveryChangeRefused) {
  if (kWindows) GTEST_SKIP() << "this build has a Service Control Manager (tested under Wine in scm_windows_test)";
  tempDir dir;
  servicePaths paths{dir.path(), joinPath({dir.path(), "runtime"}), joinPath({dir.path(), "data", "korvo.db"}),
                     joinPath({dir.path(), "bin", "korvo-manager"})};
  serviceIdentity id;

  auto state = platformServiceState(id);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_FALSE(state->installed);
  EXPECT_FALSE(state->running);
  EXPECT_FALSE(state->autostart);
  EXPECT_EQ(state->manager, "Windows Service Control Manager");

  serviceState installed{true, true, true};
  auto grant = platformGrantDirectoryAccess(dir.path(), id.account(), "(OI)(CI)M");
  struct row {
    const char* name;
    Error err;
  } rows[] = {
      {"install", registerWindowsService(paths, {true}, id)},
      {"uninstall", unregisterWindowsService(paths, installed, {}, id)},
      {"start", startWindowsService(paths, id)},
      {"stop", platformStopService(id)},
      {"autostart", platformSetServiceAutostart(false, id)},
      {"grant", grant ? Error() : grant.error()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err.message(), "当前平台不支持系统服务，仅 Windows 可以注册和管理 Korvo 系统服务");
  }
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{}) << "nothing may be created";
}

}  // namespace
}  // namespace korvo
