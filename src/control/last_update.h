#pragma once
// The outcome of the last update, kept in the install root where every account reads it: a
// scheduled task of another account, or one polling every minute, still sees an update that an
// administrator ran long ago, which the operation log (each account's own, and rotated) does not
// keep.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

class app;

inline constexpr const char* kLastUpdateName = ".korvo-last-update.properties";

struct lastUpdate {
  int64_t unixSeconds = 0;  // when it ended
  bool success = false;
  std::string version;  // the version it installed, or meant to install
  bool operator==(const lastUpdate&) const = default;
};

std::string lastUpdatePath(const app& a);
// Replaces the record in one step, readable by every account.
Error writeLastUpdate(const app& a, const lastUpdate& record);
// The record, or nothing when there is none or it does not read as one.
std::optional<lastUpdate> readLastUpdate(const app& a);

// The change core's end: an update's outcome is recorded now; a record that cannot be written is
// a warning, never the change's failure.
void recordChangeOutcome(app& a, std::string_view operation, std::string_view version, bool succeeded);

}  // namespace korvo
