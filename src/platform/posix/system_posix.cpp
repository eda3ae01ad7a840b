/*
 * Supplies the executable's path, environment values and the temporary directory; the Windows
 * folder queries return empty results.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/syserror.h"
#include "platform/system.h"

namespace korvo {

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(systemErrorFrom(errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// An unset variable and an empty one both give "".
std::string environmentValue(std::string_view name) {
  const char* v = ::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string systemTempDir() {
  // Trailing slashes go, but a lone "/" stays: "/var/tmp/" becomes "/var/tmp".
  std::string dir = environmentValue("TMPDIR");
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/tmp" : dir;
}

std::string windowsDirectory() { return ""; }

systemFolderSet systemFolders() { return {}; }

// An empty value removes the variable instead of setting it to "".
void setEnvironmentValue(std::string_view name, std::string_view value) {
  if (value.empty()) ::unsetenv(std::string(name).c_str());
  else ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

}  // namespace korvo
