/*
 * Finds the command row that the arguments lead to, runs it, and turns its Error into an exit
 * status. runCommandLine is the common way in for korvoMain and the menu helpers: it redacts the
 * arguments for the log, works out whether the lock is needed, and has runLogged call
 * dispatchCommand. The table of rows drives parsing, help and locking alike. commandNeedsLock and
 * runRow descend separately, both through subCommandOf, so the lock rule consulted belongs to the
 * row that runs. An Error that tests false means success.
 */
#include "cli/command_line.h"

#include <algorithm>

#include "base/format.h"
#include "base/redact.h"
#include "cli/elevated_copy.h"
#include "cli/json_documents.h"
#include "console/prompt.h"
#include "frame/logged_run.h"
#include "platform/stdio.h"

namespace korvo {

namespace {

bool isOneOf(std::string_view arg, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), arg) != words.end();
}

// The sub-command the first argument names, or null.
const commandWord* subCommandOf(const commandRow& row, argSpan args) {
  if (args.empty()) return nullptr;
  // A word marked alone counts only as the sole argument; with more after it, it stays an ordinary
  // argument of this row.
  for (const auto& sub : row.subCommands)
    if (sub.word == args[0] && (!sub.alone || args.size() == 1)) return &sub;
  return nullptr;
}

// An empty alias is skipped, or an empty argument would match an option that has none.
const optionRow* optionOf(const commandRow& row, std::string_view arg) {
  for (const auto& o : row.options)
    if (o.name == arg || (!o.alias.empty() && o.alias == arg)) return &o;
  return nullptr;
}

// The row a command line reaches and the arguments left for it.
std::pair<const commandRow*, argSpan> reachedRow(const commandRow& top, argSpan args) {
  // Must descend exactly as runRow does. The span returned still points into the caller's
  // arguments.
  const commandRow* row = &top;
  while (const commandWord* sub = subCommandOf(*row, args)) {
    row = sub->row;
    args = args.subspan(1);
  }
  return {row, args};
}

struct parsed {
  bool help = false;
  parsedArgs args;
};

// Left to right; the first help word or failure ends it.
Result<parsed> parseArgs(const commandRow& row, argSpan args) {
  parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over options, but only from its place onward: a failure further left has already
    // returned, and a help word taken as an option's value is not seen here.
    if (isOneOf(arg, row.helpWords)) {
      p.help = true;
      return p;
    }
    if (const optionRow* option = optionOf(row, arg)) {
      std::string value;
      if (option->takesValue) {
        if (i + 1 >= args.size()) return fail(Error::make(std::string(option->missingValue)));
        // The next argument is the value even when it starts with "-".
        value = args[++i];
        if (option->valid != nullptr && !option->valid(value))
          return fail(Error::make(std::string(option->invalidValue)));
      }
      // Stored under the main name even if the alias was typed, so lookups must use the main name.
      // Repeats are all kept.
      p.args.given.emplace_back(option->name, std::move(value));
    } else if (!row.secondName.empty() && !arg.starts_with('-')) {
      // An empty word is skipped because an empty name means that none has been given yet.
      if (arg.empty()) continue;
      if (!p.args.name.empty()) return fail(Error::make(std::string(row.secondName)));
      p.args.name = arg;
    } else if (row.unknown == unknownArgs::passedOn) {
      // The order of arguments is kept. When unknown is neither of the two values tested here, the
      // argument is dropped.
      p.args.passedOn.push_back(arg);
    } else if (row.unknown == unknownArgs::refused) {
      return fail(errorf("%s 不支持选项: %s", row.name, arg));
    }
  }
  return p;
}

// Looks at the raw arguments left for the row, because the lock is decided before parseArgs runs.
bool takesLock(const commandRow& row, argSpan args) {
  switch (row.lock.when) {
    case lockRule::always:
      return true;
    case lockRule::unlessGiven:
      return std::find(args.begin(), args.end(), row.lock.option) == args.end();
    case lockRule::withArguments:
      return !args.empty();
    case lockRule::never:
      break;
  }
  return false;
}

}  // namespace

bool parsedArgs::has(std::string_view option) const {
  return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == option; });
}

std::string parsedArgs::value(std::string_view option) const {
  // Searched from the end, so the last of several repeats wins. An absent option and one without a
  // value both give an empty string; has() tells them apart.
  for (auto it = given.rbegin(); it != given.rend(); ++it)
    if (it->first == option) return it->second;
  return {};
}

std::string_view parsedArgs::lastOf(std::initializer_list<std::string_view> options) const {
  for (auto it = given.rbegin(); it != given.rend(); ++it)
    if (std::find(options.begin(), options.end(), it->first) != options.end()) return it->first;
  return {};
}

std::string usageOf(const commandRow& row) {
  std::string text(row.usage);
  bool listed = false;
  for (const auto& sub : row.subCommands) {
    // A sub-command without a column is left out of the help but still works.
    if (sub.usageColumn.empty()) continue;
    if (!listed) text += "\n\n命令:";
    listed = true;
    // At least two spaces between a column and its description, however long the column.
    size_t width = std::max(row.usageWidth, sub.usageColumn.size() + 2);
    // With a usageWidth of 10, a column of 6 is padded by four spaces, and one of 12 widens to 14
    // and gets two. The subtraction therefore cannot wrap around.
    text += "\n  " + std::string(sub.usageColumn) + std::string(width - sub.usageColumn.size(), ' ') +
            std::string(sub.description);
  }
  return text;
}

std::string usageText() { return usageOf(commandTable()); }

Error runRow(app& a, const commandRow& row, argSpan args, const commandInput& input) {
  if (const commandWord* sub = subCommandOf(row, args)) return runRow(a, *sub->row, args.subspan(1), input);
  // Such a row gets its arguments untouched: option parsing, help words and the JSON error
  // document below do not apply to it.
  if (row.runLine != nullptr) return row.runLine(a, args, input);
  if (!args.empty() && !row.unknownSubCommand.empty() && !isOneOf(args[0], row.helpWords)) {
    a.out.write(usageOf(row) + "\n");
    return errorf(row.unknownSubCommand, args[0]);
  }
  // With --json a failure is a document too, on standard output where the script reads.
  const bool json = optionOf(row, "--json") != nullptr && std::find(args.begin(), args.end(), "--json") != args.end();
  // json was taken from the raw arguments, so even a parse that stops before "--json" can be
  // reported as a document.
  auto p = parseArgs(row, args);
  if (!p) {
    if (json) a.out.write(errorJson(p.error()));
    return p.error();
  }
  if (p->help) {
    a.out.write(usageOf(row) + "\n");
    return {};
  }
  Error e = row.run(a, p->args, input);
  // An error with an exit code gets no document; korvoMain likewise prints nothing for it and only
  // passes the code on.
  if (e && json && !e.exitCode()) a.out.write(errorJson(e));
  return e;
}

bool commandNeedsLock(const std::string& command, const argList& rest) {
  // Must outlive the takesLock call, since args is a view into it.
  std::vector<std::string> line{command};
  line.insert(line.end(), rest.begin(), rest.end());
  auto [row, args] = reachedRow(commandTable(), line);
  return takesLock(*row, args);
}

Error dispatchCommand(app& a, const argList& args, const commandInput& input) {
  return runRow(a, commandTable(), args, input);
}

Error runCommandLine(app& a, const argList& args, const commandInput& input) {
  // The code below needs a first argument for the log and the lock rule, so an empty line goes
  // straight to dispatch.
  if (args.empty()) return dispatchCommand(a, args, input);
  // The command word is redacted together with its arguments: "-p secret" typed in its place
  // must not leave the secret in the log, as word or as argument.
  const std::vector<std::string> logged = sanitizeArgList(args);
  // The log gets the redacted words, while the lock rule and the dispatch use the real ones, since
  // a redacted word might no longer match the table.
  return runLogged(a, logged.front(), "开始 args=" + joinArgs(std::span(logged).subspan(1)),
                   commandNeedsLock(args[0], {args.begin() + 1, args.end()}),
                   [&] { return dispatchCommand(a, args, input); });
}

// A failure is shown and not returned, so the menu can carry on. The command reads its answers
// from the same reader as the menu.
void menuAction(app& a, lineReader& in, const argList& line) {
  if (Error e = runCommandLine(a, line, {.answers = &in})) a.ui.error("%v", e);
}

void confirmedAction(app& a, lineReader& in, const char* question, const argList& line) {
  auto yes = menuConfirm(in, a.out, question);
  // A failed read counts as a no.
  if (yes && *yes) menuAction(a, in, line);
}

namespace {

// The elevated copy's window closes with the process: a failure waits for a key so it can be read.
void waitBeforeClosing() {
  auto in = newStandardInputReader();
  (void)menuInput(*in, standardOutput(), kCloseWindowPrompt);
}

}  // namespace

int korvoMain(const argList& args) {
  // Three outcomes: no value for an ordinary start, an error when this is an elevated copy whose
  // paths are unusable, or the paths themselves.
  const auto copy = elevatedCopyPaths(args);
  // Only a placeholder; both branches below replace it.
  Result<std::unique_ptr<app>> context = fail(Error());
  if (copy && !*copy) {
    context = fail(copy->error());
  } else {
    context = newApp(copy ? &**copy : nullptr);
  }
  Error err;
  if (!context) {
    err = context.error();
  } else {
    (*context)->elevatedCopy = copy.has_value();
    // An elevated copy runs "service" whatever its own arguments were.
    err = runCommandLine(**context, copy ? argList{"service"} : args);
  }
  if (!err) return 0;
  int status = 1;
  if (auto code = err.exitCode()) {
    status = *code;
  } else if (context) {
    (*context)->ui.error("%v", err);
  } else {
    // Without an app there is no ui to report through, so the message goes directly to standard
    // error.
    standardError().write("错误: " + err.message() + "\n");
  }
  // Comes after the message is printed; a successful copy has already returned and closes at once.
  if (copy) waitBeforeClosing();
  return status;
}

}  // namespace korvo
