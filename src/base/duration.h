#pragma once
// The operation log's duration form: "850ms", "1.234s", "2m3.5s", "1h0m0s", "0s".
#include <chrono>
#include <string>

namespace korvo {

std::string logDuration(std::chrono::nanoseconds elapsed);

}  // namespace korvo
