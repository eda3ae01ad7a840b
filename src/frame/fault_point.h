#pragma once
// Named points between the steps with which update and rollback change the installation. The
// manager built for the tests ends its own process at the point a test names, the way a crash or
// a power loss would; the product's points do nothing.
#include <string_view>

namespace korvo {

void faultPoint(std::string_view name);

}  // namespace korvo
