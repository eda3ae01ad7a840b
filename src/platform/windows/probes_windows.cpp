#include <windows.h>
// After windows.h:
#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>

#include "base/format.h"
#include "platform/probes.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

constexpr DWORD kQueryLimited = 0x1000;              // PROCESS_QUERY_LIMITED_INFORMATION
constexpr DWORD kQueryLimitedAndRead = 0x1000 | 0x0010;  // ... | PROCESS_VM_READ
// An extended Windows path holds at most 32767 UTF-16 units; one more leaves room for the
// terminator.
constexpr DWORD kImagePathUnits = 32768;

// In "return fail(lastError())" the code is read before local handles are destroyed, so closing
// them cannot change it.
Error lastError() { return systemErrorFrom(static_cast<long>(GetLastError())); }

uniqueHandle openProcess(int64_t pid, DWORD access) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return uniqueHandle();
  }
  return uniqueHandle(OpenProcess(access, FALSE, static_cast<DWORD>(pid)));
}

// FILETIME counts 100 ns ticks from 1601, so the ticks up to 1970 are subtracted before scaling.
// For example, 116444736010000000 leaves 10000000 ticks, which is 1000000000 ns or one second
// after the Unix epoch.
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
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator,
  // which the resize relies on.
  DWORD size = kImagePathUnits;
  if (!QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) return fail(lastError());
  buf.resize(size);
  return narrow(buf);
}

Result<std::vector<int64_t>> listProcesses() {
  // Failure here is INVALID_HANDLE_VALUE rather than null, hence the file handle owner instead of
  // uniqueHandle.
  uniqueFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return fail(lastError());
  std::vector<int64_t> pids;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
    pids.push_back(static_cast<int64_t>(entry.th32ProcessID));
  return pids;
}

// Only a failed open gives nullopt. The two queries are independent, so if one fails its field
// keeps its initial value and the other is still reported.
std::optional<processCounters> readProcessCounters(int64_t pid) {
  uniqueHandle process = openProcess(pid, kQueryLimitedAndRead);
  if (!process) return std::nullopt;
  processCounters out;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(process.get(), &memory, sizeof memory))
    out.workingSetBytes = static_cast<uint64_t>(memory.WorkingSetSize);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) out.startUnixNs = unixNanos(created);
  return out;
}

// Success means termination was started with exit code 1; this does not wait for the process to be
// gone.
Error terminateProcess(int64_t pid) {
  uniqueHandle process = openProcess(pid, PROCESS_TERMINATE);
  if (!process) return lastError();
  if (!TerminateProcess(process.get(), 1)) return errorf("停止进程失败: %w", lastError());
  return {};
}

Result<uint64_t> availableDisk(const std::string& path) {
  // Win32 stops at the first NUL, so a path with one inside would be answered for its shortened
  // form, a different directory.
  if (path.find('\0') != std::string::npos) return fail(systemErrorFrom(ERROR_INVALID_PARAMETER));
  auto w = win32Path(path);
  if (!w) return fail(w.error());
  // In the "\\?\" form the directory must end with a separator.
  if (w->back() != L'\\') w->push_back(L'\\');
  // This is the space available to the calling user, which quotas can make smaller than the
  // volume's total free space.
  ULARGE_INTEGER freeToCaller{};
  if (!GetDiskFreeSpaceExW(w->c_str(), &freeToCaller, nullptr, nullptr)) return fail(lastError());
  return static_cast<uint64_t>(freeToCaller.QuadPart);
}

// Asks twice: first without a buffer to learn the size, then for the table. The result is the raw
// table bytes in the layout of the given address family, in no sorted order.
Result<std::string> queryWindowsTCPListeners(int addressFamily) {
  DWORD size = 0;
  DWORD rc = GetExtendedTcpTable(nullptr, &size, FALSE, static_cast<ULONG>(addressFamily),
                                 TCP_TABLE_OWNER_PID_LISTENER, 0);
  // ERROR_INSUFFICIENT_BUFFER is the expected answer to the size question, not a failure.
  if (rc != NO_ERROR && rc != ERROR_INSUFFICIENT_BUFFER) return fail(systemErrorFrom(static_cast<long>(rc)));
  if (Error e = checkTCPTableSize(size)) return fail(e);
  std::string table(size, '\0');
  // A table that grew in between fails here; the next question asks afresh.
  rc = GetExtendedTcpTable(table.data(), &size, FALSE, static_cast<ULONG>(addressFamily),
                           TCP_TABLE_OWNER_PID_LISTENER, 0);
  if (rc != NO_ERROR) return fail(systemErrorFrom(static_cast<long>(rc)));
  // The second call may report a smaller size; the minimum drops the unused tail and never extends
  // the table.
  table.resize(std::min<size_t>(size, table.size()));
  return table;
}

// The second argument has no effect here: the listeners of all processes are returned.
Result<std::string> queryTCPListenersFor(int addressFamily, int) { return queryWindowsTCPListeners(addressFamily); }

}  // namespace korvo
