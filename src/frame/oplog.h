#pragma once
// The operation log: one line per event in <logDir>\manager.log, written whole under a
// cross-process lock, secrets redacted, rotated at 10 MiB keeping five old files.
#include <mutex>
#include <string>
#include <string_view>

namespace korvo {

class operationLogger {
 public:
  explicit operationLogger(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // A line that cannot be written is dropped silently: logging never fails a command.
  void write(std::string_view level, std::string_view command, std::string_view message);
  void rotate();

 private:
  std::string path_;
  std::mutex mu_;
};

}  // namespace korvo
