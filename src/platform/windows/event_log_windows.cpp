/*
 * Writes entries to the Windows event log and keeps the registry key that describes an event
 * source. Writing goes through a short-lived source handle; registering, deregistering and looking
 * up work on a key beneath the Application log, whose path one helper checks and builds for all
 * three. Text is widened from UTF-8 before a handle is opened, so a failed conversion leaves
 * nothing to undo. The handles sit in owners that close them on each early return.
 */
#include "platform/event_log.h"

#include <windows.h>

#include <vector>

#include "base/format.h"
#include "platform/syserror.h"
#include "platform/unique_owner.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

// RegisterEventSourceW reports failure with a null handle, not INVALID_HANDLE_VALUE, and its
// handle is closed by DeregisterEventSource, not CloseHandle; hence traits of its own.
struct eventSourceTraits {
  using type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static bool close(HANDLE h) noexcept { return DeregisterEventSource(h) != 0; }
};
struct registryKeyTraits {
  using type = HKEY;
  static HKEY invalid() noexcept { return nullptr; }
  // RegCloseKey returns its status directly, so success is ERROR_SUCCESS (0) and not a nonzero
  // BOOL.
  static bool close(HKEY h) noexcept { return RegCloseKey(h) == ERROR_SUCCESS; }
};
using uniqueEventSource = uniqueOwner<eventSourceTraits>;
using uniqueRegistryKey = uniqueOwner<registryKeyTraits>;

// Ends in a backslash so that a source name can be appended as it is.
constexpr const wchar_t* kApplicationLog = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

Error codeError(long code) { return systemErrorFrom(code); }

WORD win32Type(eventType type) {
  switch (type) {
    case eventType::warning: return EVENTLOG_WARNING_TYPE;
    case eventType::error: return EVENTLOG_ERROR_TYPE;
    case eventType::information: break;
  }
  // Also the fallback: a value outside the enumerators leaves the switch and is logged as
  // information.
  return EVENTLOG_INFORMATION_TYPE;
}

Result<std::wstring> sourceKey(const std::string& source) {
  auto name = widen(source);
  if (!name) return fail(name.error());
  // An empty name would leave the path of the Application key itself, and a backslash would reach
  // a deeper key; both are refused before a key is created or deleted.
  if (name->empty() || name->find(L'\\') != std::wstring::npos)
    return fail(Error::make(sformat("事件日志来源名称无效: %q", source)));
  return kApplicationLog + *name;
}

}  // namespace

Error platformReportEvent(const std::string& source, const eventEntry& entry) {
  auto name = widen(source);
  if (!name) return name.error();
  std::vector<std::wstring> strings;
  for (const std::string& s : entry.strings) {
    auto w = widen(s);
    if (!w) return w.error();
    strings.push_back(std::move(*w));
  }
  // Taken only once `strings` is complete: growing the vector moves its strings, and a short one
  // keeps its characters inside the object, so an earlier c_str() would dangle.
  std::vector<LPCWSTR> pointers;
  for (const std::wstring& s : strings) pointers.push_back(s.c_str());

  uniqueEventSource handle(RegisterEventSourceW(nullptr, name->c_str()));
  if (!handle) return errorf("打开事件日志来源 %s 失败: %w", source, codeError(static_cast<long>(GetLastError())));
  // The strings fill the %1, %2 and so on of the message that `entry.id` selects in the source's
  // message file. Category is 0 and no user SID is given.
  if (!ReportEventW(handle.get(), win32Type(entry.type), 0, entry.id, nullptr, static_cast<WORD>(pointers.size()), 0,
                    pointers.empty() ? nullptr : pointers.data(), nullptr))
    return errorf("写入事件日志失败: %w", codeError(static_cast<long>(GetLastError())));
  return {};
}

Error platformRegisterEventSource(const std::string& source, const std::string& messageFile) {
  auto key = sourceKey(source);
  if (!key) return key.error();
  auto file = widen(messageFile);
  if (!file) return file.error();
  HKEY raw = nullptr;
  // Opens the key if it already exists, so registering a source again rewrites its two values.
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS) return codeError(status);
  uniqueRegistryKey opened(raw);
  // The size counts the terminating NUL, which REG_EXPAND_SZ values must carry.
  status = RegSetValueExW(opened.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(file->c_str()),
                          static_cast<DWORD>((file->size() + 1) * sizeof(wchar_t)));
  if (status != ERROR_SUCCESS) return codeError(status);
  // A bit set, 1 | 2 | 4 = 7: the three types win32Type can return.
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  status = RegSetValueExW(opened.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                          sizeof types);
  if (status != ERROR_SUCCESS) return codeError(status);
  return {};
}

Error platformDeregisterEventSource(const std::string& source) {
  auto key = sourceKey(source);
  if (!key) return key.error();
  // A source that is not registered is an error here, while the lookup below answers it with an
  // empty optional.
  LSTATUS status = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key->c_str());
  if (status != ERROR_SUCCESS) return codeError(status);
  return {};
}

Result<std::optional<eventSourceRegistration>> platformEventSourceRegistration(const std::string& source) {
  auto key = sourceKey(source);
  if (!key) return fail(key.error());
  HKEY raw = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key->c_str(), 0, KEY_QUERY_VALUE, &raw);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<eventSourceRegistration>{};
  if (status != ERROR_SUCCESS) return fail(codeError(status));
  uniqueRegistryKey opened(raw);

  eventSourceRegistration found;
  DWORD size = 0;
  // RRF_NOEXPAND: the path as stored, not with its variables expanded.
  status = RegGetValueW(opened.get(), nullptr, L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_SZ | RRF_NOEXPAND,
                        nullptr, nullptr, &size);
  // A key without this value is still a registration; `messageFile` then keeps its default.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fail(codeError(status));
  if (status == ERROR_SUCCESS) {
    // The size is in bytes: 40 bytes make 20 characters, and one spare brings the buffer to 21,
    // offered to the second call as 42 bytes.
    std::wstring file(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(file.size() * sizeof(wchar_t));
    status = RegGetValueW(opened.get(), nullptr, L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_RT_REG_SZ | RRF_NOEXPAND,
                          nullptr, file.data(), &size);
    if (status != ERROR_SUCCESS) return fail(codeError(status));
    // The string still counts the terminating NUL and the spare character; it is cut at the first
    // NUL.
    file.resize(wcsnlen(file.c_str(), file.size()));
    found.messageFile = narrow(file);
  }
  DWORD types = 0;
  // `size` is both input and output, and the calls above have overwritten it.
  size = sizeof types;
  status = RegGetValueW(opened.get(), nullptr, L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &size);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return fail(codeError(status));
  found.typesSupported = types;
  return std::optional<eventSourceRegistration>(found);
}

}  // namespace korvo
