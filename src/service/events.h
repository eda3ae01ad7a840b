#pragma once
// What the service host, an update and a rollback leave in the system's event log. The IDs are
// stable: monitoring filters on them (docs/events.md lists them), and events.mc words each one
// for Event Viewer from the insertion strings given here.
#include <cstdint>
#include <string>

#include "platform/event_log.h"

namespace korvo {

class app;

enum korvoEvent : uint32_t {
  kEventServiceStarted = 1000,        // main program PID, port
  kEventServiceStopped = 1001,        // the request ("停止" or "关机")
  kEventServiceStoppedUnclean = 1002, // the request, the operation log's failure text
  kEventProgramEnded = 1003,          // exit status
  kEventProgramFailed = 1004,         // the operation log's failure text
  kEventServiceStartFailed = 1005,    // the operation log's failure text
  kEventUpdateDone = 1100,            // version before, version after
  kEventUpdateFailed = 1101,          // the update's error
  kEventRollbackDone = 1102,          // version before, version after
  kEventRollbackFailed = 1103,        // the rollback's error
};

// Writes the entry under the service's event source. A log that refuses it changes nothing: the
// operation log holds the same facts, and the host has nowhere else to say so.
void reportServiceEvent(app& a, const eventEntry& entry);

}  // namespace korvo
