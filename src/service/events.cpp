/*
 * Hands an entry to the app's reporter and drops the result.
 */
#include "service/events.h"

#include "frame/app.h"

namespace korvo {

void reportServiceEvent(app& a, const eventEntry& entry) { (void)a.reportEvent(a.service.eventSource, entry); }

}  // namespace korvo
