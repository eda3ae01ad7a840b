// The service adapter against a real Service Control Manager (Wine's, one per Wine prefix).
// Every test registers a service of its own name and removes it again however the test ends,
// so tests running side by side never touch each other's service, nor the product's "korvo".
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/app.h"
#include "base/format.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/service.h"
#include "service/adapter.h"
#include "platform/syserror.h"
#include "platform/system.h"
#include "platform/windows/service_windows.h"
#include "platform/windows/wide.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using test::exists;
using test::readText;
using test::writeText;

// The configuration as the SCM stores it, read with the raw API so the adapter is not checking itself.
struct storedConfig {
  DWORD serviceType = 0;
  DWORD startType = 0;
  DWORD errorControl = 0;
  std::string commandLine;
  std::string account;
  std::string displayName;
  std::string loadOrderGroup;
  std::string description;
  std::optional<bool> delayed;  // empty where the SCM does not know the setting (Wine)
};

// Level 0 is the basic configuration. An empty answer: the SCM does not know that level.
std::vector<unsigned char> rawQuery(SC_HANDLE service, DWORD level) {
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  BOOL ok = level == 0 ? QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                             static_cast<DWORD>(buffer.size()), &needed)
                       : QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
  DWORD code = GetLastError();
  if (!ok && level != 0 && code == ERROR_INVALID_LEVEL) return {};
  EXPECT_TRUE(ok) << "query level " << level << " failed: " << code;
  return buffer;
}

std::string text(const wchar_t* s) { return s ? narrow(s) : std::string("<null>"); }

// Deletes the named service if it exists.
void deleteService(const std::string& name) {
  uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return;
  uniqueServiceHandle service(OpenServiceW(manager.get(), widen(name)->c_str(), DELETE));
  if (service) DeleteService(service.get());
}

// A uniquely named service for one test: a leftover of a crashed run is removed first, and the
// service is deleted when the test ends, passed or failed.
class scopedService {
 public:
  scopedService() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : test)
      if (!isalnum(static_cast<unsigned char>(c))) c = '-';
    id.name = "korvotest-" + test;
    id.displayName = "Korvo " + test;
    deleteService(id.name);
  }
  ~scopedService() { deleteService(id.name); }
  scopedService(const scopedService&) = delete;
  scopedService& operator=(const scopedService&) = delete;

  serviceIdentity id;

  storedConfig config() const {
    storedConfig c;
    uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    uniqueServiceHandle service(OpenServiceW(manager.get(), widen(id.name)->c_str(), SERVICE_QUERY_CONFIG));
    if (!service) {
      ADD_FAILURE() << "service " << id.name << " cannot be opened: " << GetLastError();
      return c;
    }
    auto basic = rawQuery(service.get(), 0);
    const auto* q = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(basic.data());
    c.serviceType = q->dwServiceType;
    c.startType = q->dwStartType;
    c.errorControl = q->dwErrorControl;
    c.commandLine = text(q->lpBinaryPathName);
    c.account = text(q->lpServiceStartName);
    c.displayName = text(q->lpDisplayName);
    c.loadOrderGroup = text(q->lpLoadOrderGroup);
    auto description = rawQuery(service.get(), SERVICE_CONFIG_DESCRIPTION);
    c.description = text(reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data())->lpDescription);
    auto delayed = rawQuery(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    if (!delayed.empty())
      c.delayed = reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart != FALSE;
    return c;
  }

  // False where the SCM does not know the setting.
  bool setDelayed(bool on) const {
    uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    uniqueServiceHandle service(OpenServiceW(manager.get(), widen(id.name)->c_str(), SERVICE_CHANGE_CONFIG));
    SERVICE_DELAYED_AUTO_START_INFO info{on};
    if (ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) return true;
    DWORD code = GetLastError();
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_LEVEL));
    return false;
  }
};

// An install root whose path holds a space and Chinese characters, with its runtime directory
// and database inside it.
class scmTest : public ::testing::Test {
 protected:
  test::tempDir dir{"korvo 服务 根"};
  stringWriter out, err;
  app a{dir.path(), joinPath({dir.path(), "runtime"}), joinPath({dir.path(), "data", "korvo.db"}), out, err};
  scopedService svc;
  servicePaths paths = servicePathsOf(a);
  std::string host = serviceHostPath(dir.path());

  void SetUp() override { ASSERT_FALSE(makeDirs(joinPath({dir.path(), "bin"}), 0755)); }

  serviceState state() {
    auto s = platformServiceState(svc.id);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : serviceState{};
  }
};

class scmRegistration : public scmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(scmRegistration, RegistersStoppedWithTheQuotedHostAndRemovesItAgain) {
  bool autostart = GetParam();
  ASSERT_TRUE(test::isOk(registerWindowsService(paths, {autostart}, svc.id)));

  serviceState s = state();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.autostart, autostart);
  EXPECT_EQ(s.manager, "Windows Service Control Manager");

  storedConfig c = svc.config();
  EXPECT_EQ(c.commandLine, "\"" + dir.path() + "\\bin\\korvo-service.exe\" service run");
  EXPECT_EQ(c.startType, autostart ? 2u : 3u);
  EXPECT_EQ(c.serviceType, 0x10u);
  EXPECT_EQ(c.errorControl, 0u);
  EXPECT_EQ(c.account, "NT SERVICE\\" + svc.id.name);
  EXPECT_EQ(c.displayName, svc.id.displayName);
  EXPECT_EQ(c.description, "Korvo 文件管理服务");
  EXPECT_NE(c.delayed, std::optional<bool>(true));

  // The host is a copy of the running program, and the account's directories exist.
  auto self = readFile(a.binaryManagerPath());
  auto copy = readFile(host);
  ASSERT_TRUE(self.has_value() && copy.has_value());
  EXPECT_TRUE(*copy == *self) << "the host is not a copy of the running manager";
  EXPECT_TRUE(exists(a.logDir));
  EXPECT_TRUE(exists(joinPath({dir.path(), "data"})));

  ASSERT_TRUE(test::isOk(unregisterWindowsService(paths, s, {}, svc.id)));
  s = state();
  EXPECT_FALSE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(s.autostart);
  EXPECT_FALSE(exists(host));
}

INSTANTIATE_TEST_SUITE_P(startType, scmRegistration, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "automatic" : "onDemand"; });

TEST_F(scmTest, AStagedManagerBecomesTheHost) {
  // Only a staged file that answers as a manager is taken.
  const std::string staged = stagedManagerPath(dir.path());
  test::copyFileForTest(test::fixtureExe("manager-stub"), staged);
  writeText(staged + ".answer", "menu-20260822-0c1d2e3\n");
  ASSERT_TRUE(test::isOk(registerWindowsService(paths, {false}, svc.id)));
  // Compared whole: a printed executable would hold gtest's own "[  SKIPPED ]" and read as a skip.
  EXPECT_TRUE(readText(host) == readText(staged)) << "the host is not a copy of the staged manager";
}

TEST_F(scmTest, SwitchingTheStartTypeKeepsEverythingElse) {
  ASSERT_TRUE(test::isOk(registerWindowsService(paths, {true}, svc.id)));
  // Where the SCM knows the delayed start (not Wine 8), it must survive both switches.
  bool delayed = svc.setDelayed(true);
  EXPECT_TRUE(state().autostart) << "a delayed automatic start is still automatic";
  storedConfig before = svc.config();
  EXPECT_EQ(before.delayed, delayed ? std::optional<bool>(true) : std::nullopt);

  ASSERT_TRUE(test::isOk(platformSetServiceAutostart(false, svc.id)));
  EXPECT_FALSE(state().autostart);
  storedConfig manual = svc.config();
  EXPECT_EQ(manual.startType, 3u);
  EXPECT_EQ(manual.commandLine, before.commandLine);
  EXPECT_EQ(manual.account, before.account);
  EXPECT_EQ(manual.displayName, before.displayName);
  EXPECT_EQ(manual.description, "Korvo 文件管理服务");
  EXPECT_EQ(manual.errorControl, before.errorControl);
  EXPECT_EQ(manual.delayed, before.delayed);

  ASSERT_TRUE(test::isOk(platformSetServiceAutostart(true, svc.id)));
  EXPECT_TRUE(state().autostart);
  storedConfig automatic = svc.config();
  EXPECT_EQ(automatic.startType, 2u);
  EXPECT_EQ(automatic.commandLine, before.commandLine);
  EXPECT_EQ(automatic.account, before.account);
  EXPECT_EQ(automatic.description, "Korvo 文件管理服务");
  EXPECT_EQ(automatic.delayed, before.delayed);

  // A host that is already gone does not stop the removal.
  ASSERT_FALSE(removeFile(host));
  ASSERT_TRUE(test::isOk(unregisterWindowsService(paths, state(), {}, svc.id)));
  EXPECT_FALSE(state().installed);
}

TEST_F(scmTest, AFailedGrantRemovesTheServiceAndTheHost) {
  writeText(joinPath({dir.path(), "data"}), "a file where the database directory belongs");
  Error e = registerWindowsService(paths, {true}, svc.id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind(sformat("创建服务目录 %s 失败: ", joinPath({dir.path(), "data"})), 0), 0u) << e.message();
  EXPECT_FALSE(state().installed);
  EXPECT_FALSE(exists(host));
}

TEST_F(scmTest, RegisteringTwiceFailsAndKeepsTheFirstRegistration) {
  ASSERT_TRUE(test::isOk(registerWindowsService(paths, {true}, svc.id)));
  Error e = registerWindowsService(paths, {false}, svc.id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "注册 Windows 服务失败: " + systemMessage(ERROR_SERVICE_EXISTS));
  serviceState s = state();
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(exists(host)) << "the registered service's host must stay";
}

// An open handle on the old registration (the Services console keeps one) holds its deletion back;
// registering again meanwhile says what to close.
TEST_F(scmTest, RegisteringWhileTheOldServiceAwaitsDeletionSaysToCloseTheConsole) {
  ASSERT_TRUE(test::isOk(registerWindowsService(paths, {true}, svc.id)));
  uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  uniqueServiceHandle console(OpenServiceW(manager.get(), widen(svc.id.name)->c_str(), SERVICE_QUERY_STATUS));
  ASSERT_TRUE(console);
  ASSERT_TRUE(test::isOk(unregisterWindowsService(paths, state(), {}, svc.id)));

  Error e = registerWindowsService(paths, {true}, svc.id);
  EXPECT_EQ(e.message(), "注册 Windows 服务失败: 旧的服务仍在等待删除，请关闭“服务”控制台（services.msc）后重试（" +
                             systemMessage(ERROR_SERVICE_MARKED_FOR_DELETE) + "）");
  ASSERT_TRUE(e.systemCause().has_value());
  EXPECT_EQ(e.systemCause()->code, ERROR_SERVICE_MARKED_FOR_DELETE);

  console.reset();
  EXPECT_TRUE(test::isOk(registerWindowsService(paths, {true}, svc.id))) << "closing the last handle lets it go";
}

TEST_F(scmTest, RefusedControlsKeepTheirContextAndCode) {
  // Not registered: every operation on the service fails to open it.
  struct row {
    const char* name;
    Error err;
  } missing[] = {
      {"stop", platformStopService(svc.id)},
      {"start", startWindowsService(paths, svc.id)},
      {"autostart", platformSetServiceAutostart(true, svc.id)},
      {"uninstall", unregisterWindowsService(paths, serviceState{true, false, false}, {}, svc.id)},
  };
  for (const row& r : missing) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err.message(), "打开 Windows 服务失败: " + systemMessage(ERROR_SERVICE_DOES_NOT_EXIST));
  }
  EXPECT_FALSE(exists(host)) << "a start that cannot open the service leaves the host alone";

  // Registered but stopped: the SCM refuses the stop control.
  ASSERT_TRUE(test::isOk(registerWindowsService(paths, {false}, svc.id)));
  Error e = platformStopService(svc.id);
  EXPECT_EQ(e.message(), "停止 Windows 服务失败: " + systemMessage(ERROR_SERVICE_NOT_ACTIVE));
  ASSERT_TRUE(e.systemCause().has_value());
  EXPECT_EQ(e.systemCause()->code, ERROR_SERVICE_NOT_ACTIVE);
}

// Known answers of `sc showsid`: the SID follows from the name alone, whatever its letter case.
TEST(serviceAccountSid, ComputedFromTheNameAsWindowsDoes) {
  struct row {
    const char* name;
    const char* sid;
  } rows[] = {
      {"TrustedInstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"trustedinstaller", "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto sid = serviceAccountSid(r.name);
    ASSERT_TRUE(sid.has_value()) << sid.error().message();
    EXPECT_EQ(*sid, r.sid);
  }
}

TEST(grantTool, AServiceAccountReachesIcaclsAsItsSidAndOtherAccountsAsGiven) {
  test::tempDir dir{"授权 目录"};
  std::string record = joinPath({dir.path(), "args.txt"});
  setEnvironmentValue("KORVO_TEST_ICACLS_ARGS", record);
  struct row {
    const char* account;
    const char* trustee;
  } rows[] = {
      {"NT SERVICE\\TrustedInstaller", "*S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"BUILTIN\\Users", "BUILTIN\\Users"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.account);
    auto ran = platformGrantDirectoryAccess(dir.path(), r.account, "(OI)(CI)M", test::fixtureExe("failing-icacls"));
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->exitCode, 1332);
    EXPECT_EQ(readText(record), dir.path() + "\n/grant\n" + r.trustee + ":(OI)(CI)M\n");
  }
  setEnvironmentValue("KORVO_TEST_ICACLS_ARGS", "");
}

}  // namespace
}  // namespace korvo
#endif
