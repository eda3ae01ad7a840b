#pragma once
#include <string>
#include <string_view>

namespace korvo {
std::string randomDecimal();
std::string expandPattern(std::string_view pattern);
}  // namespace korvo
