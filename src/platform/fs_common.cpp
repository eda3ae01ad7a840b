// Parts of the file layer that are the same on both targets.
#include <random>

#include "platform/fs.h"

namespace korvo {

file::file(file&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

file& file::operator=(file&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

file::~file() { (void)close(); }

bool file::isOpen() const { return handle_ != -1; }

// Random decimal names for temporary files; collisions are retried by the callers.
std::string randomDecimal() {
  static thread_local std::mt19937_64 engine{std::random_device{}() ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&engine))};
  return std::to_string(engine() % 10000000000ULL);
}

std::string expandPattern(std::string_view pattern) {
  std::string name(pattern);
  size_t star = name.rfind('*');
  std::string number = randomDecimal();
  if (star == std::string::npos) return name + number;
  return name.replace(star, 1, number);
}

}  // namespace korvo
