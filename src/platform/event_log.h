#pragma once
// The system's event log: entries under a named source in the Application log, and the
// registration that tells Event Viewer where the source's message table is. Only Windows has this
// log; elsewhere every operation here does nothing and succeeds, and no source is ever registered.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvo {

enum class eventType { information, warning, error };

// One entry: its event ID (the message-table entry that words it) and the insertion strings that
// fill that entry's %1, %2, ... in order.
struct eventEntry {
  uint32_t id = 0;
  eventType type = eventType::information;
  std::vector<std::string> strings;
  bool operator==(const eventEntry&) const = default;
};

// Writes one entry under `source` in the Application log.
Error platformReportEvent(const std::string& source, const eventEntry& entry);

// Registers `source` in the Application log with `messageFile` (an executable holding the message
// table) as its message file and all three entry types; an existing registration is overwritten.
Error platformRegisterEventSource(const std::string& source, const std::string& messageFile);
// Removes the registration; one that does not exist is a "not found" error.
Error platformDeregisterEventSource(const std::string& source);

struct eventSourceRegistration {
  std::string messageFile;
  uint32_t typesSupported = 0;
};
// The registration as stored; nothing when the source is not registered.
Result<std::optional<eventSourceRegistration>> platformEventSourceRegistration(const std::string& source);

}  // namespace korvo
