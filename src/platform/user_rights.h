#pragma once
// Whether ordinary users may change a file or directory: what the service account runs must not
// be replaceable by them.
#include <string>

#include "base/error.h"

namespace korvo {

// Windows: whether the object's access list allows Everyone, Authenticated Users, BUILTIN\Users
// or INTERACTIVE to write, append, delete, delete children, or change its owner or access list
// (an object without an access list allows everyone everything). Deny entries are not weighed:
// the answer errs towards "writable". Elsewhere: whether the mode gives others write access.
// A path that cannot be read fails with the system's error.
Result<bool> writableByOrdinaryUsers(const std::string& path);

}  // namespace korvo
