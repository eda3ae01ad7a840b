// The service framework: the dispatcher thread, the control handler that only forwards requests,
// and the service entry that runs the handler and passes its reports to SetServiceStatus.
#include <windows.h>

#include <mutex>

#include "base/format.h"
#include "platform/service_host.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

// The one service this process runs. ServiceMain and the control handler receive no context of
// ours from the dispatcher (the handler does, but ServiceMain does not), so it lives here.
struct runningService : statusSink {
  std::wstring name;
  serviceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  serviceEvents requests;
  std::mutex mu;
  serviceStatusReport last;  // the status reported last, carried with each request

  void report(const serviceStatusReport& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = static_cast<DWORD>(status.state);
    s.dwControlsAccepted = (status.acceptStop ? SERVICE_ACCEPT_STOP : 0u) |
                           (status.acceptShutdown ? SERVICE_ACCEPT_SHUTDOWN : 0u) |
                           (status.acceptPreshutdown ? SERVICE_ACCEPT_PRESHUTDOWN : 0u);
    s.dwCheckPoint = status.checkPoint;
    s.dwWaitHint = status.waitHint;
    if (status.serviceSpecific) {
      s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      s.dwServiceSpecificExitCode = status.exitCode;
    } else {
      s.dwWin32ExitCode = status.exitCode;
    }
    std::lock_guard lock(mu);
    last = status;
    SetServiceStatus(statusHandle, &s);
  }
};

runningService* current = nullptr;

DWORD WINAPI controlHandler(DWORD control, DWORD eventType, LPVOID, LPVOID context) {
  auto* service = static_cast<runningService*>(context);
  changeRequest request;
  request.control = control;
  request.eventType = eventType;
  {
    std::lock_guard lock(service->mu);
    request.current = service->last;
  }
  service->requests.post(request);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  runningService* service = current;
  service->statusHandle = RegisterServiceCtrlHandlerExW(service->name.c_str(), controlHandler, service);
  // Without a status handle nothing can be reported; the SCM times the start out on its own.
  if (service->statusHandle == nullptr) return;
  std::vector<std::string> args;
  for (DWORD i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  handlerResult result = service->handler->execute(args, service->requests, *service);
  serviceStatusReport stopped;
  stopped.state = serviceRunState::stopped;
  stopped.serviceSpecific = result.serviceSpecific;
  stopped.exitCode = result.exitCode;
  service->report(stopped);
}

}  // namespace

Error platformRunService(const std::string& name, serviceHandler& handler) {
  auto wide = widen(name);
  if (!wide) return errorf("运行 Windows 服务失败: %w", wide.error());
  // Never freed: the service entry's thread may still be returning from its last report when the
  // dispatcher returns here, and the process ends after the run anyway.
  auto* service = new runningService;
  service->name = *wide;
  service->handler = &handler;
  current = service;
  SERVICE_TABLE_ENTRYW table[] = {{service->name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD code = GetLastError();
  if (ok) return {};
  // Wine fails without setting an error where Windows reports the missing controller connection.
  if (code == NO_ERROR) code = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  return errorf("运行 Windows 服务失败: %w", systemErrorFrom(static_cast<long>(code)));
}

}  // namespace korvo
