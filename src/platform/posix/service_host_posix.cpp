// No Service Control Manager to serve: the run fails as it does on Windows when no SCM started us.
#include "base/format.h"
#include "platform/service.h"
#include "platform/service_host.h"

namespace korvo {

Error platformRunService(const std::string&, serviceHandler&) {
  return errorf("运行 Windows 服务失败: %w", Error::make(kServiceUnsupportedMessage));
}

}  // namespace korvo
