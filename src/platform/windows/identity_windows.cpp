#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/identity.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {

namespace {

// The TOKEN_USER record of this process's token.
Result<std::vector<unsigned char>> tokenUser() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  uniqueHandle token(raw);
  DWORD need = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &need);
  if (need == 0) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  std::vector<unsigned char> info(need);
  if (!GetTokenInformation(token.get(), TokenUser, info.data(), need, &need))
    return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  return info;
}

PSID userSid(std::vector<unsigned char>& info) { return reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid; }

}  // namespace

Result<std::string> accountName() {
  auto info = tokenUser();
  if (!info) return fail(info.error());
  PSID sid = userSid(*info);
  DWORD nameSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
  if (nameSize == 0) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use))
    return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  name.resize(nameSize);
  domain.resize(domainSize);
  if (domain.empty()) return narrow(name);
  return narrow(domain) + "\\" + narrow(name);
}

Result<std::string> accountSid() {
  auto info = tokenUser();
  if (!info) return fail(info.error());
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(userSid(*info), &text)) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  uniqueLocalMemory<wchar_t> owned(text);
  return narrow(text);
}

std::string hostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &size)) return "";
  buf.resize(size);
  return narrow(buf);
}

}  // namespace korvo
