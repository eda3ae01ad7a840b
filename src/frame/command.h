#pragma once
// The command table: for each command word its usage row, its lock rule and its handler. Dispatch,
// the usage text, the lock decision and "is this command built" all read this one table.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "console/linereader.h"
#include "frame/app.h"

namespace korvo {

using commandHandler = Error (*)(app&, const argList&);
// Whether a command line with these remaining arguments takes the operation lock.
using lockRule = bool (*)(const argList& rest);

struct commandSpec {
  std::string_view word;
  // The command column and description of the usage text; an empty column: accepted, not listed.
  std::string_view usageColumn;
  std::string_view description;
  lockRule needsLock;  // null: never
  // Null while the command is listed but not built into this manager: it is then unknown.
  commandHandler handler;
};

// Defined by the top layer, the only one that sees every command folder.
std::span<const commandSpec> commandTable();
// The main menu's entry, or null while the menu is not built.
commandHandler mainMenuHandler();

const commandSpec* findCommand(std::string_view word);

// A menu action: the command line run as if typed (the first element is the command), its
// failure written as an error line; the menu goes on either way.
void menuAction(app& a, const argList& args);
// The menu's yes/no question, then menuAction when it is answered yes; an unanswered question runs
// nothing.
void confirmedAction(app& a, lineReader& in, const char* question, const argList& args);

// The one logged run of a command line or menu action: takes the operation lock when asked (one
// attempt), writes the start line with `startMessage`, runs `body`, writes the outcome with its
// duration, then releases the lock. `loggedCommand` is the command as the log shows it.
Error runLogged(app& a, const std::string& loggedCommand, const std::string& startMessage, bool takeLock,
                const std::function<Error()>& body);

}  // namespace korvo
