#pragma once
// A source of bytes read in pieces: a response body, an archive entry, a decoder over either.
#include <cstddef>
#include <span>

#include "base/error.h"

namespace korvo {

class byteReader {
 public:
  virtual ~byteReader() = default;
  // Reads up to buffer.size() bytes; 0 means the end.
  virtual Result<size_t> read(std::span<char> buffer) = 0;
};

}  // namespace korvo
