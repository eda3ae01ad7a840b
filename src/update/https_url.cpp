#include "update/https_url.h"

#include "base/format.h"
#include "base/url.h"

namespace korvo {
namespace {

bool isHttpsScheme(std::string_view scheme) {
  constexpr std::string_view https = "https";
  if (scheme.size() != https.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != https[i]) return false;
  }
  return true;
}

}  // namespace

Error requireHTTPS(std::string_view url) {
  auto parsed = parseURL(url);
  // An empty host name with only a port (https://:443/) names no server either.
  if (!parsed || !isHttpsScheme(parsed->scheme) || parsed->hostname.empty() || parsed->hasUserInfo) {
    return errorf("仅允许 HTTPS 地址: %s", url);
  }
  return {};
}

}  // namespace korvo
