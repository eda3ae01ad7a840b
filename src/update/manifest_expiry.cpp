#include "update/manifest_expiry.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"

namespace korvo {

std::optional<std::string> manifestExpiryNotice(app& a, const updateOrigin& origin, int64_t nowUnix) {
  // A diagnosis must not wait out an update server that does not answer.
  const auto saved = a.limits.httpsRequest;
  a.limits.httpsRequest = std::min<std::chrono::milliseconds>(saved, std::chrono::seconds(10));
  updateRequest request;
  request.origin = origin;
  auto found = findUpdate(a, request, true);
  a.limits.httpsRequest = saved;
  if (!found) {
    // Verification refuses an expired manifest; that refusal is the notice.
    const std::string& message = found.error().message();
    if (message.starts_with("更新清单已过期: ")) return message;
    return std::nullopt;
  }
  const updateManifest& m = found->manifest;
  if (m.expiresAt.empty()) return std::nullopt;
  if (Error e = checkManifestExpiry(m, nowUnix)) return e.message();
  if (m.expiresAtUnix - nowUnix > kManifestExpiryWarningSeconds) return std::nullopt;
  return sformat("更新清单将于 %s 过期，不足 7 天；请发布者重新签名（korvo-publish.py --resign）", m.expiresAt);
}

}  // namespace korvo
