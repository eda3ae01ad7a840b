#pragma once
// Owners of POSIX descriptors and directory streams, and openers that keep errno from the
// failing call.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "platform/syserror.h"
#include "platform/unique_owner.h"

namespace korvo {

struct descriptorTraits {
  using type = int;
  static int invalid() noexcept { return -1; }
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  static bool close(int fd) noexcept { return ::close(fd) == 0; }
};
struct directoryTraits {
  using type = DIR*;
  static DIR* invalid() noexcept { return nullptr; }
  static bool close(DIR* d) noexcept { return ::closedir(d) == 0; }
};

using uniqueDescriptor = uniqueOwner<descriptorTraits>;
using uniqueDirectory = uniqueOwner<directoryTraits>;

// open(2), never inherited by children. Failure: "open <path>: <system message>".
inline Result<uniqueDescriptor> openDescriptor(const std::string& path, int flags, mode_t mode = 0) {
  uniqueDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
  if (!fd) return fail(pathError("open", path, errno));
  return fd;
}

// Failure: "open <path>: <system message>".
inline Result<uniqueDirectory> openDirectory(const std::string& path) {
  uniqueDirectory d(::opendir(path.c_str()));
  if (!d) return fail(pathError("open", path, errno));
  return d;
}

struct descriptorPipe {
  uniqueDescriptor read;
  uniqueDescriptor write;
};

// pipe2 with O_CLOEXEC. Failure: the system's message.
inline Result<descriptorPipe> makeDescriptorPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(systemErrorFrom(errno));
  return descriptorPipe{uniqueDescriptor(ends[0]), uniqueDescriptor(ends[1])};
}

}  // namespace korvo
