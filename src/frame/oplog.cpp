#include "frame/oplog.h"

namespace korvo {

// Filled in with the log format, redaction and rotation.
void operationLogger::write(std::string_view, std::string_view, std::string_view) {}
void operationLogger::rotate() {}

}  // namespace korvo
