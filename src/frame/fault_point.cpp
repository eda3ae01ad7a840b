#include "frame/fault_point.h"

namespace korvo {

// Alone in its file: the test build of the manager links a definition of its own ahead of the
// core library, so this object is never pulled into that build.
void faultPoint(std::string_view) {}

}  // namespace korvo
