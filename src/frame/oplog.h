#pragma once
// The operation log: one line per event in <logDir>\manager.log, written whole under a
// cross-process lock, secrets redacted, rotated at 10 MiB keeping five old files.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace korvo {

inline constexpr uint64_t kOperationLogLimit = 10485760;
inline constexpr int kOperationLogKeep = 5;

class operationLogger {
 public:
  explicit operationLogger(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // A line that cannot be written is dropped silently: logging never fails a command.
  void write(std::string_view level, std::string_view command, std::string_view message);
  // manager.log becomes manager.log.1, older files move up one and manager.log.5 goes.
  void rotate();

 private:
  std::string path_;
  std::mutex mu_;
};

// The line as written, line feed included; `time` is the RFC 3339 local time.
std::string operationLogLine(std::string_view time, std::string_view level, std::string_view command,
                             std::string_view user, std::string_view host, int64_t pid, std::string_view message);

// The system's account name, else USERNAME, else USER, else "unknown".
std::string currentUser();
std::string currentUserFrom(std::string_view account, std::string_view username, std::string_view user);

}  // namespace korvo
