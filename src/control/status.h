#pragma once
// status: the main program's version, the service or portable process, memory, uptime and port.
#include <cstdint>
#include <optional>
#include <string>

#include "control/operation_marker.h"
#include "control/version.h"
#include "frame/app.h"
#include "platform/service.h"
#include "platform/system_probes.h"

namespace korvo {

// The service as rows and menus name it.
inline constexpr const char* kServiceNameLine = "korvo（显示名称：Korvo）";

// What status found, read once, for the rows and for the documents scripts read.
struct statusReport {
  programVersionInfo version;
  std::string root;
  serviceState service;
  int port = 0;
  bool portListening = false;
  // The main program found for this installation: under the service a portable one waiting for
  // the switch, otherwise the portable process; 0 when none.
  int64_t pid = 0;
  std::optional<processCounters> counters;  // only for a portable main program
  std::string portOwner;                    // who holds the port when no main program does
  std::optional<operationMarker> interrupted;
  // A failed look-up of the portable process: the rows before it still stand.
  Error lookupError;
};

// Reads the state; fails only when the service state cannot be read.
Result<statusReport> readStatus(app& a);
// The rows of a report; returns its look-up error after the rows it still has.
Error printStatus(app& a, const statusReport& report);
Error showStatus(app& a);

}  // namespace korvo
