#pragma once
// Service Control Manager handles for the Windows units (adapter and service host).
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/windows/handles.h"

namespace korvo {

// An open service and its manager. Members are destroyed in reverse order: the service handle
// is closed before the manager's.
struct openedService {
  uniqueServiceHandle manager;
  uniqueServiceHandle service;
};

// The SCM of the local computer, active database. Failure: elevatedWindowsError of
// "连接 Windows 服务管理器失败".
Result<uniqueServiceHandle> connectWindowsServiceManager(DWORD access);
// The named service on an open SCM. Failure: the bare system error (callers add their context;
// ERROR_SERVICE_DOES_NOT_EXIST is recognisable by its code).
Result<uniqueServiceHandle> openWindowsServiceHandle(SC_HANDLE manager, const std::string& name, DWORD access);
// Both, the SCM with SC_MANAGER_CONNECT. Failure: "连接 Windows 服务管理器失败" or
// "打开 Windows 服务失败", through elevatedWindowsError.
Result<openedService> openWindowsService(const std::string& name, DWORD access);

// The SID of the virtual account "NT SERVICE\<name>" in its text form ("S-1-5-80-…"), computed
// from the name as Windows does (SHA-1 of the upper-case name in UTF-16), so it is known before
// the account can be looked up and whatever language the system speaks.
Result<std::string> serviceAccountSid(std::string_view name);

}  // namespace korvo
