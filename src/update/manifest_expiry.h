#pragma once
// What diagnose tells about the update manifest's expiry: a publisher who forgets to sign it again
// in time leaves every installation unable to update.
#include <cstdint>
#include <optional>
#include <string>

#include "frame/app.h"
#include "update/update.h"

namespace korvo {

inline constexpr int64_t kManifestExpiryWarningSeconds = 7 * 24 * 3600;

// The notice for the manifest of the configured channel, signed for `origin`, once it has expired
// or expires within seven days of `nowUnix`; nothing when it cannot be read, has no expiry or has
// time left.
std::optional<std::string> manifestExpiryNotice(app& a, const updateOrigin& origin, int64_t nowUnix);

}  // namespace korvo
