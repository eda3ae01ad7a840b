#include <windows.h>

#include <vector>

#include "platform/identity.h"
#include "platform/syserror.h"
#include "platform/windows/wide.h"

namespace korvo {

Result<std::string> accountName() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  uniqueHandle token(raw);
  DWORD need = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &need);
  if (need == 0) return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  std::vector<unsigned char> info(need);
  if (!GetTokenInformation(token.get(), TokenUser, info.data(), need, &need))
    return fail(systemErrorFrom(static_cast<long>(GetLastError())));
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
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
