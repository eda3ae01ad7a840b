#pragma once
// The one owner of operating-system handles. A traits type names the handle type, its invalid
// value and how it is closed; each platform declares its traits beside the calls that open them:
//
//   struct traits {
//     using type = ...;
//     static type invalid() noexcept;
//     static bool close(type) noexcept;  // false when the close failed; the system error is still set
//   };
#include <utility>

namespace korvo {

template <typename Traits>
class [[nodiscard]] uniqueOwner {
 public:
  using type = typename Traits::type;

  uniqueOwner() noexcept = default;
  explicit uniqueOwner(type value) noexcept : value_(value) {}
  uniqueOwner(uniqueOwner&& other) noexcept : value_(other.release()) {}
  uniqueOwner& operator=(uniqueOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  uniqueOwner(const uniqueOwner&) = delete;
  uniqueOwner& operator=(const uniqueOwner&) = delete;
  ~uniqueOwner() { reset(); }

  type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

  // Gives the handle up without closing it.
  [[nodiscard]] type release() noexcept { return std::exchange(value_, Traits::invalid()); }

  // Closes the held handle, if any, and takes `value`.
  void reset(type value = Traits::invalid()) noexcept {
    type old = std::exchange(value_, value);
    if (old != Traits::invalid()) (void)Traits::close(old);
  }

  // Closes now for callers that report a failed close (a file's last write can fail there); the
  // caller reads the system error right after. Nothing held counts as success.
  [[nodiscard]] bool close() noexcept {
    type old = release();
    return old == Traits::invalid() || Traits::close(old);
  }

  // The address for APIs that return a new handle through a pointer; what was held is closed.
  type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  type value_ = Traits::invalid();
};

}  // namespace korvo
