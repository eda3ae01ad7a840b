#pragma once
// The main program run as the registered Windows service: what start and stop do once the
// service exists. Both receive the service state as read just before the call.
#include "base/error.h"
#include "platform/service.h"

namespace korvo {

class app;

Error startRegisteredService(app& a, const serviceState& state);
Error stopRegisteredService(app& a, const serviceState& state);

}  // namespace korvo
