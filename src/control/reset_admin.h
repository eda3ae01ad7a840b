#pragma once
// The administrator reset's password handling, shared by the command and the menu.
#include <string>

#include "base/error.h"
#include "base/secret.h"

namespace korvo {

// Asks twice with hidden input until both entries match. An empty first entry is the request
// for a random password chosen by the main program and is returned as it is.
Result<std::string> promptNewPassword();

}  // namespace korvo
