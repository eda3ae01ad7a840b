#pragma once
// Streamed SHA-256 over the platform's own hash (CNG on Windows, libcrypto elsewhere).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo {

using sha256Digest = std::array<uint8_t, 32>;

class sha256Stream {
 public:
  static Result<sha256Stream> start();
  sha256Stream(sha256Stream&&) noexcept;
  sha256Stream& operator=(sha256Stream&&) noexcept;
  ~sha256Stream();

  Error update(std::string_view bytes);
  // Ends the stream; the object cannot be used afterwards.
  Result<sha256Digest> finish();

  struct state;

 private:
  explicit sha256Stream(std::unique_ptr<state> s);
  std::unique_ptr<state> state_;
};

// Lower-case hexadecimal digits, two per byte.
std::string hexLower(std::span<const uint8_t> bytes);

}  // namespace korvo
