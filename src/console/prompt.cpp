/*
 * Asks the questions of the menus and reads their answers. menuChoice and menuConfirm repeat
 * menuInput until an answer fits or the read fails; readHiddenLine bypasses the shared reader and
 * takes its line from the console device.
 */
#include "console/prompt.h"

#include "base/casefold.h"
#include "base/format.h"
#include "base/utf8.h"
#include "platform/stdio.h"

namespace korvo {
Result<std::string> menuInput(lineReader& in, writer& out, std::string_view prompt) {
  out.write(prompt);
  lineResult line = in.readLine();
  // A last line without a line feed still counts as an answer; the error is reported only when no
  // text came with it.
  if (line.error && line.text.empty()) return fail(line.error);
  return std::string(trimSpace(line.text));
}

Result<std::string> menuChoice(lineReader& in, writer& out, std::string_view prompt,
                               const std::vector<std::string>& accepted) {
  std::vector<std::string> choices;
  for (const auto& a : accepted) choices.push_back(foldCase(a));
  for (;;) {
    auto answer = menuInput(in, out, prompt);
    if (!answer) return fail(answer.error());
    std::string lower = foldCase(*answer);
    for (const auto& c : choices)
      if (c == lower) return *answer;
    out.write("输入无效，请重新输入\n");
  }
}

// A failed read comes back as an error, so callers can tell it from a "no".
Result<bool> menuConfirm(lineReader& in, writer& out, std::string_view question) {
  std::string prompt = std::string(question) + " [y/N]: ";
  for (;;) {
    auto answer = menuInput(in, out, prompt);
    if (!answer) return fail(answer.error());
    std::string lower = foldCase(*answer);
    if (lower == "y" || lower == "yes") return true;
    if (lower == "n" || lower == "no") return false;
    out.write("输入无效，请输入 y 或 n\n");
  }
}

lineResult readHiddenLine(Result<std::unique_ptr<consoleDevice>> device, writer& errOut, std::string_view prompt) {
  if (!device) return {std::string(), errorf("交互输入不可用: %w", device.error())};
  consoleDevice& console = **device;
  errOut.write(prompt);
  auto saved = console.mode();
  // Nothing has been changed yet, so there is no mode to restore on this return.
  if (!saved) return {std::string(), saved.error()};
  // Failing to hide the input is not a reason to refuse it.
  (void)console.setMode(*saved & ~kConsoleEchoInput);
  // Marked secret, so its chunks and leftovers are overwritten; the returned line is the caller's
  // to wipe.
  bufferedLineReader reader([&console](size_t max) { return console.read(max); }, 4096, true);
  lineResult line = reader.readLine();
  // The user's Enter may not be echoed, so the cursor is moved on here.
  errOut.write("\n");
  while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r')) line.text.pop_back();
  (void)console.setMode(*saved);
  return line;
}

lineResult readPassword(std::string_view prompt) { return readHiddenLine(openConsoleDevice(), standardError(), prompt); }

}  // namespace korvo
