// The service commands, the service host and the hand-over between the service and a portable
// main program, against Wine's real Service Control Manager with the stand-in main program. The
// service has a name of the test's own, so portable tests running beside it never see it; the
// host that the SCM starts is the built manager.
#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "backup/install.h"
#include "backup/recovery.h"
#include "cli/command_line.h"
#include "control/main_process.h"
#include "frame/layout.h"
#include "frame/properties.h"
#include "platform/event_log.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/net.h"
#include "platform/system_probes.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/syserror.h"
#include "platform/windows/handles.h"
#include "platform/windows/wide.h"
#include "service/adapter.h"
#include "service/main_program.h"
#include "service/service_command.h"
#include "control/standin_env.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;
using test::rowLine;
using test::titleBlock;

// Ended, also while its process object still lingers for a moment after the termination.
bool gone(int64_t pid) { return !processImage(pid).has_value() || processEnded(pid); }

class RegisteredService : public test::standInTest {
 protected:
  void SetUp() override {
    test::standInTest::SetUp();
    port = configureFreePort();
    ASSERT_NE(port, 0);
    // A name of this run's own: an earlier run's registration that could not be removed (Wine's SCM
    // keeps a killed host's service as running) does not stand in the way.
    context->service.name = sformat("korvotest-%s-%d", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                    currentProcessID());
    context->service.displayName = "Korvo " + context->service.name;
    context->service.eventSource = context->service.name;
    context->limits.readinessWait = 20s;
    context->limits.readinessPoll = 200ms;
    context->limits.serviceStopWait = 20s;
    context->limits.serviceStopPoll = 100ms;
    context->limits.stopWait = 10s;
    // The host is synchronised from a staged manager when there is one: so the SCM runs the built
    // manager rather than this test program.
    test::copyFileForTest(root.manager(), stagedManagerPath(root.root()));
  }

  void TearDown() override {
    if (auto state = platformServiceState(context->service); state && state->installed) {
      if (hostKilled) markForDeletion();
      else EXPECT_TRUE(test::isOk(unregisterWindowsService(servicePathsOf(*context), *state, {}, context->service)));
    }
    test::standInTest::TearDown();
  }

  void registerService() { ASSERT_TRUE(test::isOk(registerWindowsService(servicePathsOf(*context), {false}, context->service))); }

  Error service(const std::vector<std::string>& args) {
    std::vector<std::string> line{"service"};
    line.insert(line.end(), args.begin(), args.end());
    return dispatchCommand(*context, line);
  }

  // Wine's SCM does not notice that a service's process was killed: the service stays "running"
  // and refuses a stop, so it can only be marked for deletion.
  void markForDeletion() const {
    uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    uniqueServiceHandle svc(OpenServiceW(manager.get(), widen(context->service.name)->c_str(), DELETE));
    if (svc) DeleteService(svc.get());
  }

  // What the SCM reports for the service: its state, host process and exit codes.
  SERVICE_STATUS_PROCESS scmStatus() const {
    SERVICE_STATUS_PROCESS status{};
    uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    uniqueServiceHandle svc(OpenServiceW(manager.get(), widen(context->service.name)->c_str(), SERVICE_QUERY_STATUS));
    DWORD needed = 0;
    EXPECT_TRUE(svc && QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                            sizeof status, &needed));
    return status;
  }

  int64_t recordedPID() const {
    auto pid = parsePIDText(test::readText(context->pidFile));
    return pid ? *pid : 0;
  }

  std::string managerLog() const { return test::readText(context->logger.path()); }

  std::string serviceRows(const std::string& state) const {
    return titleBlock("Korvo Pro 运行状态") + rowLine("程序版本", "1.0.0") + rowLine("Git 提交", "0c1d2e3") +
           rowLine("构建时间", "2026-01-01T08:00:00+08:00") + rowLine("安装目录", root.root()) +
           rowLine("服务名称", "korvo（显示名称：Korvo）") +
           rowLine("运行方式", "系统服务（Windows Service Control Manager）") + rowLine("开机自启", "未启用") +
           rowLine("状态", state);
  }

  std::string startedLines() const {
    return "[..] 正在通过 Windows Service Control Manager 启动 Korvo 系统服务...\n[OK] Korvo 系统服务启动成功\n" +
           rowLine("端口", std::to_string(port));
  }

  int port = 0;
  bool hostKilled = false;
};

TEST_F(RegisteredService, StatusShowsTheServiceAndAPortableProgramWaitingForIt) {
  registerService();
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(out.text(), serviceRows("未运行") + rowLine("端口", std::to_string(port) + " (未监听)"));

  // A main program started in portable mode before the registration keeps running beside it.
  ASSERT_TRUE(test::isOk(unregisterWindowsService(servicePathsOf(*context), serviceState{true}, {}, context->service)));
  ASSERT_TRUE(test::isOk(startMainProgram(*context, false)));
  auto pid = findProcess(binary, context->pidFile);
  ASSERT_TRUE(pid.has_value() && *pid != 0);
  registerService();
  out.clear();
  ASSERT_TRUE(test::isOk(showStatus(*context)));
  EXPECT_EQ(out.text(), serviceRows("便携进程运行中，等待切换到系统服务") + rowLine("PID", std::to_string(*pid)) +
                            rowLine("端口", std::to_string(port) + " (监听中)"));
  out.clear();
  ASSERT_TRUE(test::isOk(service({"status"})));
  EXPECT_NE(out.text().find(rowLine("运行状态", sformat("便携进程运行中（PID: %d，等待切换）", *pid))), std::string::npos)
      << out.text();
}

// The DACL of a running process in its text form, as a console reads it.
std::string processDacl(int64_t pid) {
  uniqueHandle process(OpenProcess(READ_CONTROL, FALSE, static_cast<DWORD>(pid)));
  if (!process) return "cannot open: " + std::to_string(GetLastError());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(process.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                             &descriptor);
  if (rc != ERROR_SUCCESS) return "cannot read: " + std::to_string(rc);
  uniqueLocalMemory<void> owned(descriptor);
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr))
    return "cannot convert: " + std::to_string(GetLastError());
  uniqueLocalMemory<wchar_t> ownedText(text);
  return narrow(text);
}

// Adds write rights for Everyone to what the file's access list already grants (Wine keeps no
// access lists, but it does keep Everyone's rights, as the file mode).
void letEveryoneWrite(const std::string& path) {
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  ASSERT_TRUE(CreateWellKnownSid(WinWorldSid, nullptr, users, &size));
  std::wstring wide = *widen(path);
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions = FILE_GENERIC_WRITE | DELETE;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  PACL updated = nullptr;
  DWORD rc = SetEntriesInAclW(1, &entry, current, &updated);
  if (rc == ERROR_SUCCESS)
    rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated, nullptr);
  LocalFree(updated);
  LocalFree(descriptor);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
}

TEST_F(RegisteredService, StatusNamesAHostFileOrdinaryUsersMayChange) {
  registerService();
  ASSERT_TRUE(test::isOk(service({"status"})));
  EXPECT_EQ(err.text(), "");
  const std::string host = serviceHostPath(root.root());
  letEveryoneWrite(host);
  out.clear();
  ASSERT_TRUE(test::isOk(service({"status"})));
  EXPECT_EQ(err.text(), sformat("[!!] 普通用户可以修改 %s，服务账户会运行其中的程序；请收紧它的权限\n", host));
  EXPECT_NE(out.text().find(rowLine("运行状态", "已停止")), std::string::npos) << out.text();
}

TEST_F(RegisteredService, FromInstallToUninstall) {
  ASSERT_TRUE(test::isOk(service({"install", "--auto", "--manual"})));
  EXPECT_EQ(out.text(), "[OK] Korvo 系统服务注册成功\n" + rowLine("服务名称", "korvo（显示名称：Korvo）") +
                            rowLine("服务管理器", "Windows Service Control Manager") + rowLine("开机自启", "未启用") +
                            rowLine("日志目录", logDir));
  EXPECT_EQ(err.text(), "[!!] 服务注册后，启动、停止、重启、开机自启和卸载均需管理员权限；请打开“Korvo 管理器.bat”并进入服务管理菜单\n");
  EXPECT_TRUE(test::exists(root.path(".korvo-service.properties")));
  EXPECT_TRUE(test::exists(serviceHostPath(root.root())));
  // Event Viewer reads the service's events from the host's message table.
  auto source = platformEventSourceRegistration(context->service.eventSource);
  ASSERT_TRUE(source && source->has_value());
  EXPECT_EQ((*source)->messageFile, serviceHostPath(root.root()));
  EXPECT_EQ((*source)->typesSupported, 7u);

  out.clear();
  ASSERT_TRUE(test::isOk(service({"start"})));
  EXPECT_EQ(out.text(), startedLines());
  EXPECT_TRUE(portListening(port));
  int64_t pid = recordedPID();
  EXPECT_TRUE(processMatches(pid, binary)) << "the host records the main program it started";
  const DWORD host = scmStatus().dwProcessId;
  EXPECT_NE(host, 0u);
  // The host gives its child a DACL that lets consoles of other accounts see and stop it.
  EXPECT_EQ(processDacl(pid), "D:P(A;;0x1fffff;;;" + accountSid().value_or("?") + ")(A;;0x1fffff;;;SY)(A;;0x101001;;;BA)(A;;0x1000;;;AU)");
  // An interrogation through the SCM is answered with the running state and changes nothing.
  {
    uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    uniqueServiceHandle svc(
        OpenServiceW(manager.get(), widen(context->service.name)->c_str(), SERVICE_INTERROGATE | SERVICE_QUERY_STATUS));
    SERVICE_STATUS answered{};
    ASSERT_TRUE(svc && ControlService(svc.get(), SERVICE_CONTROL_INTERROGATE, &answered)) << GetLastError();
    EXPECT_EQ(answered.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(answered.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN));
    EXPECT_TRUE(processMatches(pid, binary));
  }

  out.clear();
  err.clear();
  ASSERT_TRUE(test::isOk(service({"status"})));
  EXPECT_EQ(out.text(), titleBlock("Korvo Pro 系统服务") + rowLine("服务名称", "korvo（显示名称：Korvo）") +
                            rowLine("服务管理器", "Windows Service Control Manager") + rowLine("注册状态", "已注册") +
                            rowLine("运行状态", "运行中") + rowLine("开机自启", "未启用") +
                            rowLine("失败后重启", "未启用"));
  EXPECT_EQ(err.text(), "") << "the host's files are not writable by ordinary users here";

  out.clear();
  ASSERT_TRUE(test::isOk(service({"stop"}))) << managerLog();
  EXPECT_EQ(out.text(), "[..] 正在通过 Windows Service Control Manager 停止 Korvo 系统服务...\n[OK] Korvo 系统服务已停止\n");
  EXPECT_TRUE(gone(host)) << "the stop returns only once the host has ended, so files may be touched";
  EXPECT_TRUE(waitUntil([&] { return gone(pid); }));
  EXPECT_EQ(test::readText(joinPath({context->logDir, "korvo-pro.shutdown"})), "ctrl-c")
      << "the host asks its main program to end before it terminates it";
  EXPECT_FALSE(test::exists(context->pidFile));
  EXPECT_EQ(scmStatus().dwWin32ExitCode, 0u);

  out.clear();
  ASSERT_TRUE(test::isOk(service({"uninstall"})));
  EXPECT_EQ(out.text(), "[OK] Korvo 系统服务已卸载\n");
  EXPECT_FALSE(platformServiceState(context->service)->installed);
  EXPECT_FALSE(test::exists(root.path(".korvo-service.properties")));
  EXPECT_FALSE(test::exists(serviceHostPath(root.root())));
  source = platformEventSourceRegistration(context->service.eventSource);
  ASSERT_TRUE(source.has_value());
  EXPECT_FALSE(source->has_value()) << "uninstall removes the event source";
}

// Without an option the service starts with the system.
TEST_F(RegisteredService, InstallWithoutAnOptionStartsAutomatically) {
  ASSERT_TRUE(test::isOk(service({"install"})));
  EXPECT_NE(out.text().find(rowLine("开机自启", "已启用")), std::string::npos) << out.text();
  auto state = platformServiceState(context->service);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_TRUE(state->installed);
  EXPECT_TRUE(state->autostart);
}

TEST_F(RegisteredService, StartAndStopHandOverToTheService) {
  registerService();
  // A portable main program left from before the registration.
  ASSERT_TRUE(test::isOk(startPortable(*context, false)));
  int64_t portable = recordedPID();
  ASSERT_TRUE(processMatches(portable, binary));
  out.clear();

  ASSERT_TRUE(test::isOk(startMainProgram(*context, true)));
  EXPECT_EQ(out.text(), "[..] 检测到已注册的系统服务，将通过Windows Service Control Manager启动\n" +
                            sformat("[..] 检测到便携进程（PID: %d），正在停止并切换到系统服务...\n", portable) +
                            startedLines());
  EXPECT_TRUE(gone(portable));
  int64_t served = recordedPID();
  EXPECT_NE(served, portable);
  EXPECT_TRUE(processMatches(served, binary)) << "the service's main program owns the port now";
  EXPECT_TRUE(platformServiceState(context->service)->running);

  out.clear();
  ASSERT_TRUE(test::isOk(stopMainProgram(*context))) << managerLog();
  EXPECT_EQ(out.text(), "[..] 正在通过 Windows Service Control Manager 停止 Korvo 系统服务...\n[OK] Korvo 系统服务已停止\n");
  EXPECT_TRUE(waitUntil([&] { return gone(served); }));

  // The service is stopped and a portable program runs again: stop ends that one.
  ASSERT_TRUE(test::isOk(startPortable(*context, false)));
  portable = recordedPID();
  out.clear();
  ASSERT_TRUE(test::isOk(stopMainProgram(*context))) << managerLog();
  EXPECT_EQ(out.text(), sformat("[..] 系统服务未运行，正在停止遗留便携进程（PID: %d）...\n[OK] Korvo 便携进程已停止\n", portable));
  EXPECT_TRUE(gone(portable));
  EXPECT_FALSE(test::exists(context->pidFile));

  out.clear();
  ASSERT_TRUE(test::isOk(stopMainProgram(*context))) << managerLog();
  EXPECT_EQ(out.text(), "[..] Korvo 系统服务当前未运行（Windows Service Control Manager）\n");
}

// While the service starts, the main program found is its own child: start waits for its port and
// never stops it as a portable one; restart starts the service again after its stop.
TEST_F(RegisteredService, StartWaitsForAStartingServiceAndRestartStartsItAgain) {
  sidecar("listenDelayMs=3000\n");
  registerService();
  ASSERT_TRUE(test::isOk(startWindowsService(servicePathsOf(*context), context->service)));
  ASSERT_TRUE(waitUntil([&] { return recordedPID() > 0 && processMatches(recordedPID(), binary); }));
  const int64_t child = recordedPID();
  ASSERT_FALSE(portListening(port)) << "the child is still starting";
  out.clear();

  ASSERT_TRUE(test::isOk(startMainProgram(*context, false))) << managerLog();
  EXPECT_EQ(out.text(), "[..] Korvo 系统服务正在启动，等待端口就绪（Windows Service Control Manager）...\n"
                        "[OK] Korvo 系统服务启动成功\n" +
                            rowLine("端口", std::to_string(port)));
  EXPECT_EQ(recordedPID(), child);
  EXPECT_TRUE(processMatches(child, binary)) << "the service's own child was left alone";

  sidecar("");
  ASSERT_TRUE(test::isOk(service({"restart"}))) << managerLog();
  EXPECT_TRUE(waitUntil([&] { return gone(child); }));
  EXPECT_TRUE(platformServiceState(context->service)->running);
  EXPECT_NE(recordedPID(), child);
  EXPECT_TRUE(portListening(port));
}

// The recovery asks the service to stop before it touches files: its main program is not killed
// under the host, which would log it as ended abnormally.
TEST_F(RegisteredService, RecoveryStopsTheRunningServiceFirst) {
  registerService();
  const std::string backup = root.path("backup/safety");
  ASSERT_TRUE(test::isOk(backupInstall(root.root(), backup)));
  ASSERT_TRUE(test::isOk(service({"start"}))) << managerLog();
  const int64_t child = recordedPID();
  ASSERT_TRUE(processMatches(child, binary));

  ASSERT_TRUE(test::isOk(recoverInstall(*context, backup, false))) << managerLog();
  EXPECT_TRUE(waitUntil([&] { return gone(child); }));
  EXPECT_TRUE(waitUntil([&] { return !platformServiceState(context->service)->running; }));
  EXPECT_EQ(managerLog().find("主程序异常退出"), std::string::npos) << managerLog();
}

TEST_F(RegisteredService, KillingTheHostEndsTheMainProgramAndWhatItStarted) {
  sidecar("grandchild=" + test::fixtureExe("child-helper") + "\n");
  registerService();
  ASSERT_TRUE(test::isOk(service({"start"})));
  int64_t mainProgram = recordedPID();
  ASSERT_TRUE(processMatches(mainProgram, binary)) << "the host records the main program it started";
  std::smatch m;
  std::string log = test::readText(context->logFile());
  ASSERT_TRUE(std::regex_search(log, m, std::regex("grandchild pid=([0-9]+)"))) << log;
  int64_t grandchild = std::stoll(m[1]);
  ASSERT_FALSE(gone(grandchild));
  int64_t host = scmStatus().dwProcessId;
  ASSERT_NE(host, 0);

  ASSERT_TRUE(test::isOk(terminateProcess(host)));
  hostKilled = true;
  EXPECT_TRUE(waitUntil([&] { return gone(mainProgram); })) << "the main program outlived its host";
  EXPECT_TRUE(waitUntil([&] { return gone(grandchild); })) << "a process the main program started outlived the host";
  if (!gone(grandchild)) (void)terminateProcess(grandchild);
}

TEST_F(RegisteredService, AMainProgramEndingWithStatus3StopsTheServiceAsFailed) {
  sidecar("serverExit=3\n");
  context->limits.readinessWait = 2s;
  registerService();
  Error e = service({"start"});
  EXPECT_EQ(e.message(), sformat("系统服务已提交启动，但端口 %d 未在 30 秒内就绪，请检查日志: %s", port, context->logFile()));
  ASSERT_TRUE(waitUntil([&] { return scmStatus().dwCurrentState == SERVICE_STOPPED; }));
  SERVICE_STATUS_PROCESS status = scmStatus();
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 1u);
  EXPECT_NE(managerLog().find("level=ERROR command=service "), std::string::npos);
  EXPECT_NE(managerLog().find("message=\"主程序异常退出: exit status 3\""), std::string::npos) << managerLog();
  EXPECT_FALSE(test::exists(context->pidFile));
}

TEST_F(RegisteredService, AFailedGrantLeavesNothingRegistered) {
  const std::string failing = test::fixtureExe("failing-icacls");
  context->grantDirectoryAccess = [&](const std::string& dir, const std::string& account, std::string_view rights) {
    return platformGrantDirectoryAccess(dir, account, rights, failing);
  };
  struct row {
    const char* name;
    std::optional<std::string> before;  // .korvo-service.properties before the install
  } rows[] = {{"no configuration before", std::nullopt}, {"a configuration before", "korvo.log.path=旧目录\n"}};
  const std::string config = root.path(".korvo-service.properties");
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.before) test::writeText(config, *r.before);
    Error e = service({"install"});
    EXPECT_EQ(e.message(), sformat("授予服务账户目录权限失败 (%s): No mapping between account names and security IDs was "
                                   "done.\r\nSuccessfully processed 0 files; Failed processing 1 files",
                                   root.root()));
    EXPECT_FALSE(platformServiceState(context->service)->installed);
    EXPECT_FALSE(test::exists(serviceHostPath(root.root())));
    EXPECT_EQ(test::exists(config), r.before.has_value());
    if (r.before) {
      EXPECT_EQ(test::readText(config), *r.before);
    }
  }
}

// A directory that may not be granted is refused before the configuration is written, the host
// copied or the service registered.
TEST_F(RegisteredService, ARefusedDirectoryIsRefusedBeforeAnythingIsCopiedOrRegistered) {
  test::writeText(root.path("application.properties"),
                  sformat("server.port=%d\nkorvo.log.path=运行 日志\nkorvo.db.path=C:/korvo\n", port));
  const serviceIdentity id = context->service;
  makeContext();
  context->service = id;
  // A copy of the host would fail here: the refusal must come before the copy is even tried.
  test::writeText(joinPath({serviceHostPath(root.root()) + ".new", "占位"}), "");
  Error e = service({"install"});
  EXPECT_EQ(e.message(), "授予服务账户目录权限失败 (C:\\): 不能对磁盘或共享的根目录、Windows 目录及其下的目录，"
                         "或 Users、用户主目录、ProgramData、Program Files 目录本身授权，请把数据库路径和运行目录设到专用的文件夹中");
  EXPECT_FALSE(platformServiceState(context->service)->installed);
  EXPECT_FALSE(test::exists(serviceHostPath(root.root())));
  EXPECT_FALSE(test::exists(root.path(".korvo-service.properties")));
}

// Uninstalled while another process holds the service open (the Services console does): the
// service lingers marked for deletion, and a new registration fails with the hint until it is gone.
TEST_F(RegisteredService, AServiceMarkedForDeletionIsNotTakenForARegisteredOne) {
  registerService();
  test::tempDir dir;
  const std::string ready = dir / "ready", release = dir / "release";
  childSpec holder;
  holder.program = test::fixtureExe("service-holder");
  holder.args = {context->service.name, ready, release};
  holder.input = childInput::null;
  holder.output = childOutput::null;
  holder.errorOutput = childOutput::null;
  auto held = startChild(holder);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(waitUntil([&] { return test::exists(ready); }));

  ASSERT_TRUE(test::isOk(service({"uninstall"})));
  auto lingering = platformServiceMarkedForDelete(context->service);
  ASSERT_TRUE(lingering.has_value()) << lingering.error().message();
  if (!*lingering) {
    test::writeText(release, "");
    (void)held->wait();
    GTEST_SKIP() << "this SCM deletes a service that is still held open";
  }
  out.clear();
  Error e = service({"install"});
  EXPECT_EQ(e.message(), "注册 Windows 服务失败: 旧的服务仍在等待删除，请关闭“服务”控制台（services.msc）后重试（" +
                             systemMessage(1072) + "）");
  EXPECT_EQ(out.text(), "") << "no success is reported";

  test::writeText(release, "");
  EXPECT_EQ(held->wait().value_or(-1), 0);
  ASSERT_TRUE(waitUntil([&] { return !platformServiceState(context->service)->installed; }));
  ASSERT_TRUE(test::isOk(service({"install"})));
  EXPECT_TRUE(platformServiceState(context->service)->installed);
  EXPECT_TRUE(test::exists(serviceHostPath(root.root())));
}

// stop --force reaches the host as a control of our own: it terminates the main program unasked.
TEST_F(RegisteredService, AForcedStopAsksTheMainProgramNothing) {
  registerService();
  ASSERT_TRUE(test::isOk(service({"start"}))) << managerLog();
  const int64_t pid = recordedPID();
  ASSERT_TRUE(processMatches(pid, binary));
  out.clear();
  ASSERT_TRUE(test::isOk(dispatchCommand(*context, {"stop", "--force"}))) << managerLog();
  EXPECT_EQ(out.text(), "[..] 正在通过 Windows Service Control Manager 停止 Korvo 系统服务...\n[OK] Korvo 系统服务已停止\n");
  EXPECT_TRUE(waitUntil([&] { return gone(pid); }));
  EXPECT_FALSE(test::exists(joinPath({context->logDir, "korvo-pro.shutdown"})));
  EXPECT_FALSE(platformServiceState(context->service)->running);
}

// Wine's SCM keeps failure actions it cannot report and a descriptor it does not store.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// --restart-on-failure sets the failure actions, which service status reports.
TEST_F(RegisteredService, RestartOnFailureReadsBack) {
  ASSERT_TRUE(test::isOk(service({"install", "--manual", "--restart-on-failure"}))) << err.text();
  EXPECT_NE(out.text().find(rowLine("失败后重启", "已启用")), std::string::npos) << out.text();
  uniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  uniqueServiceHandle svc(OpenServiceW(manager.get(), widen(context->service.name)->c_str(), SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(svc);
  std::vector<unsigned char> buffer(8192);
  DWORD needed = 0;
  if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &needed)) {
    DWORD code = GetLastError();
    if (underWine() && code == ERROR_INVALID_LEVEL) GTEST_SKIP() << "Wine's SCM does not report failure actions";
    FAIL() << code;
  }
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  EXPECT_EQ(actions->dwResetPeriod, 86400u);
  ASSERT_EQ(actions->cActions, 3u);
  const DWORD delays[] = {10000, 60000, 300000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(actions->lpsaActions[i].Type, SC_ACTION_RESTART);
    EXPECT_EQ(actions->lpsaActions[i].Delay, delays[i]);
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{};
  ASSERT_TRUE(QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<BYTE*>(&flag),
                                   sizeof flag, &needed));
  EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
  out.clear();
  ASSERT_TRUE(test::isOk(service({"status"})));
  EXPECT_NE(out.text().find(rowLine("失败后重启", "已启用")), std::string::npos) << out.text();
}

// The descriptor lets Authenticated Users query status and configuration.
TEST_F(RegisteredService, TheDescriptorLetsAuthenticatedUsersQuery) {
  registerService();
  auto dacl = platformServiceDacl(context->service);
  ASSERT_TRUE(dacl.has_value()) << dacl.error().message();
  if (underWine() && dacl->find("(A;;CCLC;;;AU)") == std::string::npos)
    GTEST_SKIP() << "Wine's SCM answers a fixed descriptor (" << *dacl << ") and ignores a new one";
  EXPECT_NE(dacl->find("(A;;CCLC;;;AU)"), std::string::npos) << *dacl;
}

}  // namespace
}  // namespace korvo
#endif
