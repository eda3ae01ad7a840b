/*
 * Finds the account name in the user database by real user id and asks the system for the host
 * name.
 */
#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/identity.h"
#include "platform/syserror.h"

namespace korvo {

Result<std::string> accountName() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles, 4096 to 8192 and so on, until it has
    // reached 1 MiB; then ERANGE is the error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(systemErrorFrom(rc));
    // Success without an entry means the user id is unknown.
    if (found == nullptr) return fail(systemErrorFrom(ENOENT));
    return std::string(found->pw_name ? found->pw_name : "");
  }
}

Result<std::string> accountSid() { return fail(Error::make("security identifiers exist only on Windows")); }

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back, so the zeroed buffer stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace korvo
