#pragma once
// Secrets (typed passwords) are overwritten when no longer needed, so they do not linger in freed
// memory where a crash dump or a later allocation could show them.
#include <string>

namespace korvo {

// Overwrites every byte the string owns, up to its capacity, in a way the compiler may not drop,
// then empties it.
void wipeSecret(std::string& secret);
void wipeSecret(std::u16string& secret);

}  // namespace korvo
