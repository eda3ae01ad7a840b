#pragma once
// Every command reports through one consoleUI: tagged message lines, titles and rows.
#include <string>
#include <string_view>

#include "frame/format.h"
#include "frame/writer.h"

namespace korvo {

class consoleUI {
 public:
  consoleUI(writer& out, writer& errOut);

  writer& out;
  writer& errOut;
  bool color = false;
  bool unicode = false;
  bool interactive = false;
  bool downloadFinished = false;

  template <typename... A>
  void info(std::string_view fmt, const A&... args) { tagged(out, "[..]", sformat(fmt, args...)); }
  template <typename... A>
  void success(std::string_view fmt, const A&... args) { tagged(out, "[OK]", sformat(fmt, args...)); }
  template <typename... A>
  void warn(std::string_view fmt, const A&... args) { tagged(errOut, "[!!]", sformat(fmt, args...)); }
  template <typename... A>
  void error(std::string_view fmt, const A&... args) { tagged(errOut, "[ER]", sformat(fmt, args...)); }

  void title(std::string_view text);

 private:
  static void tagged(writer& w, std::string_view tag, const std::string& message);
};

consoleUI newConsoleUI(writer& out, writer& errOut);

}  // namespace korvo
