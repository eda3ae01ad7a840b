/*
 * Makes the event log a no-op on POSIX: reports and registration changes succeed without effect,
 * and a lookup succeeds with an empty optional.
 */
#include "platform/event_log.h"

namespace korvo {

Error platformReportEvent(const std::string&, const eventEntry&) { return {}; }
Error platformRegisterEventSource(const std::string&, const std::string&) { return {}; }
Error platformDeregisterEventSource(const std::string&) { return {}; }
Result<std::optional<eventSourceRegistration>> platformEventSourceRegistration(const std::string&) {
  return std::optional<eventSourceRegistration>{};
}

}  // namespace korvo
