#pragma once
// Errors are values: an empty Error is success. A non-empty one carries a message, an optional
// cause (what "%w" wraps) and optional kind payloads that callers find anywhere in the chain.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace korvo {

// Portable classes of operating-system failures, so "access denied" and "not found" are tested
// the same way on both targets; the raw code is kept for messages.
enum class systemErrorKind { other, notFound, accessDenied, alreadyExists, sharingViolation, invalidName };

struct systemError {
  int64_t code = 0;  // Win32 error code or errno
  systemErrorKind kind = systemErrorKind::other;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error make(std::string message);
  static Error wrap(std::string message, Error cause);
  static Error exit(int code);                                   // exitError
  static Error system(std::string message, systemError sys);     // an OS failure
  static Error externalDatabaseRecovery(std::string database);   // externalDatabaseRecoveryError
  static Error endOfInput();                                     // input ended ("EOF")

  explicit operator bool() const { return data_ != nullptr; }
  bool ok() const { return data_ == nullptr; }

  const std::string& message() const;
  // The wrapped error, or an empty Error.
  Error cause() const;

  // Kind look-ups walk the whole chain, like Go's errors.As.
  std::optional<int> exitCode() const;
  std::optional<systemError> systemCause() const;
  std::optional<std::string> externalDatabase() const;
  bool is(systemErrorKind kind) const;
  bool isEndOfInput() const;

 private:
  struct data {
    std::string message;
    std::shared_ptr<const data> cause;
    std::optional<int> exitCode;
    std::optional<systemError> sys;
    std::optional<std::string> externalDatabase;
    bool endOfInput = false;
  };
  explicit Error(std::shared_ptr<const data> d) : data_(std::move(d)) {}
  std::shared_ptr<const data> data_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace korvo
