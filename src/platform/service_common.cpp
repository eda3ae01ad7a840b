// The part of the service adapter that needs no Service Control Manager: the error wording.
#include "base/format.h"
#include "base/target.h"
#include "platform/service.h"

namespace korvo {
namespace {

constexpr int64_t kWindowsAccessDenied = 5;            // ERROR_ACCESS_DENIED

}  // namespace

Error elevatedWindowsError(std::string_view context, const Error& err) {
  // errno 5 (EIO) is no lack of rights: only a Windows build carries Windows codes.
  auto sys = err.systemCause();
  if (kWindows && sys && sys->code == kWindowsAccessDenied)
    return errorf("%s: 权限不足，请以管理员身份运行（%w）", context, err);
  // The old registration goes only once every handle on it is closed, and an open Services
  // console holds one.
  if (kWindows && sys && sys->code == kServiceMarkedForDeleteCode)
    return errorf("%s: 旧的服务仍在等待删除，请关闭“服务”控制台（services.msc）后重试（%w）", context, err);
  return errorf("%s: %w", context, err);
}

}  // namespace korvo
