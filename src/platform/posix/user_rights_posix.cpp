/*
 * Reads the others-write bit from the path's own mode; lstat does not follow a final symbolic
 * link.
 */
#include <sys/stat.h>

#include "platform/syserror.h"
#include "platform/user_rights.h"

namespace korvo {

Result<bool> writableByOrdinaryUsers(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace korvo
