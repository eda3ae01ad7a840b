#pragma once
// The one rule for every URL the update fetches or names: HTTPS, a host, no user information.
#include <string_view>

#include "base/error.h"

namespace korvo {

// Fails with "仅允许 HTTPS 地址: %s" naming the text unchanged.
Error requireHTTPS(std::string_view url);

}  // namespace korvo
