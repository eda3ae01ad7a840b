#pragma once
// Who and where this process runs: its user account and the computer's name.
#include <string>

#include "base/error.h"

namespace korvo {

// The account name of the process's user as the system reports it (Windows: "DOMAIN\user").
Result<std::string> accountName();
// The computer's host name; empty when it cannot be determined.
std::string hostName();

}  // namespace korvo
