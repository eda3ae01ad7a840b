#include <windows.h>
// After windows.h:
#include <iphlpapi.h>
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>

#include "base/casefold.h"
#include "base/format.h"
#include "platform/syserror.h"
#include "platform/system_probes.h"
#include "platform/windows/handles.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

constexpr DWORD kQueryLimited = 0x1000;              // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kQueryLimitedAndRead = 0x1000 | 0x0010;  // ... | PROCESS_VM_READ
constexpr DWORD kImagePathUnits = 32768;

Error lastError() { return systemErrorFrom(static_cast<long>(GetLastError())); }

// Lets an elevated manager open processes of other accounts whose DACL leaves Administrators out
// (a service's main program started by an older host). Without the privilege in the token, as for
// every process that is not elevated, nothing changes. Tried once per process.
bool enableDebugPrivilege() {
  static const bool enabled = [] {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return false;
    uniqueHandle token(raw);
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) return false;
    // Succeeds without enabling anything when the token lacks the privilege: that says the last error.
    return AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
  }();
  return enabled;
}

uniqueHandle openProcess(int64_t pid, DWORD access) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return uniqueHandle();
  }
  uniqueHandle process(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
  if (process) return process;
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED && enableDebugPrivilege()) {
    process.reset(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
    if (process) return process;
    code = GetLastError();
  }
  SetLastError(code);
  return process;
}

int64_t unixNanos(const FILETIME& ft) {
  ULARGE_INTEGER v;
  v.LowPart = ft.dwLowDateTime;
  v.HighPart = ft.dwHighDateTime;
  return (static_cast<int64_t>(v.QuadPart) - 116444736000000000LL) * 100;
}

}  // namespace

Result<std::string> processImage(int64_t pid) {
  uniqueHandle process = openProcess(pid, kQueryLimited);
  if (!process) return fail(lastError());
  std::wstring buf(kImagePathUnits, L'\0');
  DWORD size = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return fail(lastError());
  buf.resize(size);
  return narrow(buf);
}

namespace {

// Wine 8 answers no ProcessCommandLineInformation query; the parameter block read works there
// as on Windows.
Result<std::wstring> commandLineFromParameterBlock(HANDLE process) {
  using queryFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  using statusFn = ULONG(NTAPI*)(NTSTATUS);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = reinterpret_cast<queryFn>(
      reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "NtQueryInformationProcess") : nullptr));
  auto toWin32 = reinterpret_cast<statusFn>(
      reinterpret_cast<void*>(ntdll ? GetProcAddress(ntdll, "RtlNtStatusToDosError") : nullptr));
  if (query == nullptr || toWin32 == nullptr) return fail(lastError());
  PROCESS_BASIC_INFORMATION basic{};
  NTSTATUS status = query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr);
  if (status < 0) return fail(systemErrorFrom(static_cast<long>(toWin32(status))));
  if (basic.PebBaseAddress == nullptr) return fail(systemErrorFrom(ERROR_PARTIAL_COPY));
  auto readAt = [&](const void* at, void* into, size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, at, into, size, &got) && got == size;
  };
  PRTL_USER_PROCESS_PARAMETERS parameters = nullptr;
  if (!readAt(reinterpret_cast<const char*>(basic.PebBaseAddress) + offsetof(PEB, ProcessParameters), &parameters,
              sizeof parameters))
    return fail(lastError());
  UNICODE_STRING line{};
  if (!readAt(reinterpret_cast<const char*>(parameters) + offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine), &line,
              sizeof line))
    return fail(lastError());
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!text.empty() && !readAt(line.Buffer, text.data(), text.size() * sizeof(wchar_t))) return fail(lastError());
  return text;
}

}  // namespace

Result<std::vector<std::string>> processCommandLine(int64_t pid) {
  uniqueHandle process = openProcess(pid, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ);
  if (!process) return fail(lastError());
  auto line = commandLineFromParameterBlock(process.get());
  if (!line) return fail(line.error());
  std::vector<std::string> args;
  // CommandLineToArgvW answers an empty line with our own program's path.
  if (line->empty()) return args;
  int count = 0;
  uniqueLocalMemory<wchar_t*> argv(CommandLineToArgvW(line->c_str(), &count));
  if (!argv) return fail(lastError());
  for (int i = 0; i < count; ++i) args.push_back(narrow(argv.get()[i]));
  return args;
}

Result<std::vector<int64_t>> listProcesses() {
  uniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail(lastError());
  std::vector<int64_t> pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    pids.push_back(static_cast<int64_t>(entry.th32ProcessID));
  return pids;
}

std::optional<processCounters> readProcessCounters(int64_t pid) {
  // Each read with the least access it needs: a child whose descriptor grants other accounts only
  // query-limited information (the service's main program) still tells them its start time.
  uniqueHandle limited = openProcess(pid, kQueryLimited);
  if (!limited) return std::nullopt;
  processCounters out;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(limited.get(), &created, &exited, &kernel, &user)) out.startUnixNs = unixNanos(created);
  uniqueHandle readable = openProcess(pid, kQueryLimitedAndRead);
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (readable && GetProcessMemoryInfo(readable.get(), &memory, sizeof memory))
    out.workingSetBytes = static_cast<uint64_t>(memory.WorkingSetSize);
  return out;
}

bool processEnded(int64_t pid) {
  uniqueHandle process = openProcess(pid, SYNCHRONIZE);
  return process && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

bool processGone(int64_t pid) {
  if (pid <= 0) return true;
  uniqueHandle process = openProcess(pid, SYNCHRONIZE);
  // OpenProcess answers an unknown PID with an invalid parameter; any other refusal leaves it open.
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

bool processExiting(int64_t) { return false; }

Error terminateProcess(int64_t pid) {
  uniqueHandle process = openProcess(pid, PROCESS_TERMINATE);
  if (!process) return lastError();
  if (!TerminateProcess(process.get(), 1)) return errorf("停止进程失败: %w", lastError());
  return {};
}

Result<uint64_t> availableDisk(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemErrorFrom(ERROR_INVALID_PARAMETER));
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  // In the "\\?\" form the directory must end with a separator.
  if (w->back() != L'\\') w->push_back(L'\\');
  ULARGE_INTEGER freeToCaller{};
  if (!GetDiskFreeSpaceExW(w->c_str(), &freeToCaller, nullptr, nullptr)) return fail(lastError());
  return static_cast<uint64_t>(freeToCaller.QuadPart);
}

Result<uint64_t> allocationUnit(const std::string& path) {
  auto volume = volumeOf(path);
  if (!volume) return fail(volume.error());
  auto w = widen(*volume);
  if (!w) return fail(w.error());
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  if (!GetDiskFreeSpaceW(w->c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters))
    return fail(lastError());
  return static_cast<uint64_t>(sectorsPerCluster) * bytesPerSector;
}

Result<std::string> volumeOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemErrorFrom(ERROR_INVALID_PARAMETER));
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  std::wstring mount(w->size() + 2, L'\0');
  if (!GetVolumePathNameW(w->c_str(), mount.data(), static_cast<DWORD>(mount.size()))) return fail(lastError());
  mount.resize(wcslen(mount.c_str()));
  return foldCase(narrow(mount));
}

Result<std::string> queryWindowsTCPListeners(int addressFamily) {
  // A connection opened between asking for the size and reading the table makes it larger.
  auto table = queryGrowing([addressFamily](unsigned char* buffer, DWORD size, DWORD* needed) {
    *needed = size;
    DWORD rc = GetExtendedTcpTable(buffer, needed, FALSE, static_cast<ULONG>(addressFamily),
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
    SetLastError(rc);
    return rc == NO_ERROR;
  });
  if (!table) return fail(table.error());
  if (Error e = checkTCPTableSize(table->size())) return fail(e);
  return std::string(table->begin(), table->end());
}

Result<std::string> queryTCPListenersFor(int addressFamily, int) { return queryWindowsTCPListeners(addressFamily); }

}  // namespace korvo
