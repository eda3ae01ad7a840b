#pragma once
// printf-style formatting with the verbs the messages use: %s %d %v %w %q %t %c %x %f and widths
// ("%3d", "%-36s", "%.1f"). "%w" formats an error's message; errorf keeps that error as the cause.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace korvo {

class fmtArg {
 public:
  enum class type { text, sint, uint, real, boolean, error };

  fmtArg(std::string_view s) : type_(type::text), text_(s) {}
  fmtArg(const std::string& s) : type_(type::text), text_(s) {}
  fmtArg(const char* s) : type_(type::text), text_(s ? s : "") {}
  fmtArg(bool b) : type_(type::boolean), sint_(b) {}
  fmtArg(double d) : type_(type::real), real_(d) {}
  fmtArg(const Error& e) : type_(type::error), error_(&e) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  fmtArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      type_ = type::sint;
      sint_ = i;
    } else {
      type_ = type::uint;
      uint_ = i;
    }
  }
  fmtArg(char c) : type_(type::sint), sint_(static_cast<unsigned char>(c)) {}

  type kind() const { return type_; }
  std::string_view text() const { return text_; }
  int64_t sint() const { return sint_; }
  uint64_t uint() const { return uint_; }
  double real() const { return real_; }
  const Error& error() const { return *error_; }

 private:
  type type_ = type::text;
  std::string_view text_;
  int64_t sint_ = 0;
  uint64_t uint_ = 0;
  double real_ = 0;
  const Error* error_ = nullptr;
};

std::string formatList(std::string_view fmt, std::initializer_list<fmtArg> args);
Error errorfList(std::string_view fmt, std::initializer_list<fmtArg> args);

template <typename... A>
std::string sformat(std::string_view fmt, const A&... args) {
  return formatList(fmt, {fmtArg(args)...});
}

// Builds an Error from the formatted message; the argument consumed by "%w" becomes its cause.
template <typename... A>
Error errorf(std::string_view fmt, const A&... args) {
  return errorfList(fmt, {fmtArg(args)...});
}

// The "%q" form: a double-quoted string with backslash escapes; Chinese text stays as it is.
std::string quoteText(std::string_view text);

}  // namespace korvo
