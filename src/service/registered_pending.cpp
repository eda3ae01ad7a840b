// Placeholder until the service commands land: a registered service cannot be driven yet, so
// start and stop refuse instead of touching a main program the service may own.
#include "frame/app.h"
#include "service/registered.h"

namespace korvo {

Error startRegisteredService(app&, const serviceState&) { return Error::make("系统服务命令尚未提供"); }
Error stopRegisteredService(app&, const serviceState&) { return Error::make("系统服务命令尚未提供"); }

}  // namespace korvo
