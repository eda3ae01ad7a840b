#pragma once
// Where output goes: the process's standard streams, or a string in tests.
#include <string>
#include <string_view>

namespace korvo {

class writer {
 public:
  virtual ~writer() = default;
  virtual void write(std::string_view text) = 0;
  // True only for an open file that is an interactive console.
  virtual bool isConsole() const { return false; }
};

class stringWriter : public writer {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace korvo
