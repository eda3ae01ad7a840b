/*
 * Turns errno values into the program's errors: the system's message text plus a kind that callers
 * can test without knowing the platform's codes. Codes outside the table get the kind other.
 */
#include <errno.h>
#include <string.h>

#include "base/format.h"
#include "platform/syserror.h"

namespace korvo {

std::string systemMessage(long code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return text;
}

systemError classifySystemError(long code) {
  systemErrorKind kind = systemErrorKind::other;
  switch (code) {
    case ENOENT: case ENOTDIR: kind = systemErrorKind::notFound; break;
    case EACCES: case EPERM: case EROFS: kind = systemErrorKind::accessDenied; break;
    case EEXIST: case ENOTEMPTY: kind = systemErrorKind::alreadyExists; break;
    // On Linux EWOULDBLOCK equals EAGAIN, so a lock attempt that would block also lands here.
    case EBUSY: case EWOULDBLOCK: kind = systemErrorKind::sharingViolation; break;
    case ENAMETOOLONG: case EINVAL: kind = systemErrorKind::invalidName; break;
  }
  return {code, kind};
}

Error pathError(std::string_view op, std::string_view path, long code) {
  return Error::system(sformat("%s %s: %s", op, path, systemMessage(code)), classifySystemError(code));
}

Error systemErrorFrom(long code) { return Error::system(systemMessage(code), classifySystemError(code)); }

// Must be read right after the failed call, before another call changes errno.
long lastSystemErrorCode() { return errno; }

}  // namespace korvo
