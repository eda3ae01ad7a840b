/*
 * Answers for elevation on POSIX: the process counts as elevated, and launching elevated fails.
 */
#include "base/format.h"
#include "platform/elevation.h"

namespace korvo {

Result<bool> processElevated() { return true; }

Error shellExecute(const shellRequest& request) {
  return errorf("当前平台不支持以管理员身份启动: %s", request.file);
}

}  // namespace korvo
