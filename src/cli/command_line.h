#pragma once
// The command line: rows that declare each command word with its options, sub-commands, usage and
// lock rule; one parser over them; the logged run of a command line; the process entry. Below this
// folder nothing sees an argument list: a row hands its operation typed values.
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/linereader.h"
#include "frame/app.h"
#include "update/update.h"

namespace korvo {

using argList = std::vector<std::string>;
using argSpan = std::span<const std::string>;

// What a command line reads besides its arguments: the answers to its questions and the origin
// of updates. Unset, they are standard input and the origin built into the manager; tests bring
// their own.
struct commandInput {
  lineReader* answers = nullptr;
  const updateOrigin* origin = nullptr;
};

struct optionRow {
  std::string_view name;
  std::string_view alias = {};  // another spelling ("-n" for "--lines")
  // A value is the next argument whatever it looks like.
  bool takesValue = false;
  std::string_view missingValue = {};
  bool (*valid)(std::string_view value) = nullptr;  // null: any text
  std::string_view invalidValue = {};
};

struct commandRow;

// The options every row with script output shares.
inline constexpr optionRow kJsonOption{.name = "--json"};

// What a command line gave a row, as its operation reads it. Options are looked up by the
// constant the row declares; a look-up of one the row does not declare is a programming error
// that ends the process at once, so a test of the row shows it.
struct parsedArgs {
  std::span<const optionRow> declared;
  std::vector<std::pair<std::string_view, std::string>> given;  // option name and value, in order
  std::string name;                                           // a row's one name, when it takes one
  std::vector<std::string> passedOn;                          // unknown arguments of a row that passes them on
  const commandRow* row = nullptr;                            // the row that parsed them
  bool json = false;                                          // the line asked for a document

  bool has(const optionRow& option) const;
  // The value given last; empty when the option was not given.
  std::string value(const optionRow& option) const;
  // The name of whichever of these options came last; empty when none did.
  std::string_view lastOf(std::initializer_list<const optionRow*> options) const;
};

// What happens to an argument that is neither a help word, an option nor a name.
enum class unknownArgs { refused, passedOn };

// When a command line that reaches a row takes the operation lock, judged on its raw arguments.
struct lockRule {
  enum { never, always, unlessGiven, withArguments } when = never;
  std::string_view option = {};  // unlessGiven: any argument equal to it leaves the lock out
};

inline constexpr std::string_view kHelpOptions[] = {"-h", "--help"};

struct commandRow;

// A word that selects a row: a command, or a sub-command chosen by the first argument.
struct commandWord {
  std::string_view word;
  const commandRow* row;
  // The row of the usage table; an empty column: accepted, not listed.
  std::string_view usageColumn = {};
  std::string_view description = {};
};

struct commandRow {
  std::string_view name;  // as refusals name it: "<name> 不支持选项: %s"
  // What a help word prints, listing the row's options; a row with listed sub-commands adds their
  // table, usageWidth wide.
  std::string_view usage = {};
  std::span<const std::string_view> helpWords = kHelpOptions;
  std::span<const optionRow> options = {};
  std::span<const commandWord> subCommands = {};
  size_t usageWidth = 0;
  // When set, a first argument that is neither a sub-command nor a help word prints the usage and
  // fails with this format.
  std::string_view unknownSubCommand = {};
  unknownArgs unknown = unknownArgs::refused;
  // When set, the row takes one name (an argument not beginning with "-"), and a second fails so.
  std::string_view secondName = {};
  lockRule lock = {};
  // A line that gives this option writes no operation-log lines: a metrics file written every
  // minute would otherwise rotate the log's history away.
  const optionRow* unloggedWith = nullptr;
  Error (*run)(app&, const parsedArgs&, const commandInput&) = nullptr;
};

// The top row, whose sub-commands are the command words (command_table.cpp).
const commandRow& commandTable();

// The row's help, sub-command or options, then its operation. A help word prints the usage and
// does nothing else.
Error runRow(app& a, const commandRow& row, argSpan args, const commandInput& input);
// A refused argument: the error, then the row's usage, are printed here, and the error that comes
// back ends the process with status 1 without a second message.
Error refuseArgs(app& a, const parsedArgs& p, const Error& refusal);
// The row's usage text, without the final line feed.
std::string usageOf(const commandRow& row);
std::string usageText();
bool commandNeedsLock(const std::string& command, const argList& rest);
// Whether a command line asks for a JSON document: "--json" given to a row that, or whose parent
// row, declares it.
bool jsonRequested(const argList& args);

// One command line: without arguments the top row's own operation (the main menu on a console,
// else the usage), otherwise the command through the one logged run. A line that asks for a
// document gets the error document on every failure.
Error runCommandLine(app& a, const argList& args, const commandInput& input = {});
// The command of a line, without lock or log.
Error dispatchCommand(app& a, const argList& args, const commandInput& input = {});

// A menu action: the command line run as if typed, its questions read from the menu's reader, its
// failure written as an error line; the menu goes on either way.
void menuAction(app& a, lineReader& in, const argList& line);
// The menu's yes/no question, then menuAction when it is answered yes; an unanswered question runs
// nothing.
void confirmedAction(app& a, lineReader& in, const char* question, const argList& line);

// Whatever a library underneath the body throws ends it as an error value, here at the boundary,
// so that a --json line still gets its document.
Error runGuarded(const std::function<Error()>& body);

// The process entry: the exit status of the command line.
int korvoMain(const argList& args);

}  // namespace korvo
