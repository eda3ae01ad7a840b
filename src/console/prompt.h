#pragma once
// How the tool asks a person: line prompts over a line reader, and hidden input for passwords
// read from the console device itself.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/linereader.h"
#include "base/error.h"
#include "base/writer.h"
#include "platform/terminal.h"

namespace korvo {

// Writes the prompt without a line break and reads one line, trimmed at both ends. A failed read
// that got nothing returns its error; a last line without a line feed is still an answer.
Result<std::string> menuInput(lineReader& in, writer& out, std::string_view prompt);
// Asks until the answer is one of `accepted` (letter case ignored); returns it as typed.
Result<std::string> menuChoice(lineReader& in, writer& out, std::string_view prompt,
                               const std::vector<std::string>& accepted);
// "<question> [y/N]: " until the answer is y/yes or n/no; an empty answer is asked again.
Result<bool> menuConfirm(lineReader& in, writer& out, std::string_view question);

// Prompts on standard error and reads one line from the console with echo off. The text keeps
// every character but the line break; input that ends early returns what was typed and the error.
lineResult readPassword(std::string_view prompt);
// Reads a password with the given prompt, input hidden (readPassword in the product).
using passwordReader = std::function<lineResult(std::string_view prompt)>;
// The same over an already attempted opening of the console device, writing to `errOut`.
lineResult readHiddenLine(Result<std::unique_ptr<consoleDevice>> device, writer& errOut, std::string_view prompt);

}  // namespace korvo
