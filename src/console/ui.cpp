#include "console/ui.h"

namespace korvo {

consoleUI::consoleUI(writer& o, writer& e) : out(o), errOut(e), interactive(o.isConsole()) {}

consoleUI newConsoleUI(writer& out, writer& errOut) { return consoleUI(out, errOut); }

void consoleUI::tagged(writer& w, std::string_view tag, const std::string& message) {
  std::string line(tag);
  line += " ";
  line += message;
  line += "\n";
  w.write(line);
}

void consoleUI::title(std::string_view text) {
  std::string block = "\n";
  block += text;
  block += "\n";
  block += std::string(40, '-');
  block += "\n";
  out.write(block);
}

}  // namespace korvo
