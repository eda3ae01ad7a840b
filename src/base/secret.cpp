#include "base/secret.h"

namespace korvo {
namespace {

template <typename text>
void wipeAll(text& secret) {
  // Bytes beyond the size (a longer value that was shortened) are part of the buffer too.
  secret.resize(secret.capacity());
  volatile auto* units = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) units[i] = 0;
  secret.clear();
}

}  // namespace

void wipeSecret(std::string& secret) { wipeAll(secret); }
void wipeSecret(std::u16string& secret) { wipeAll(secret); }

}  // namespace korvo
