#include "cli/command_line.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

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
  for (const auto& sub : row.subCommands)
    if (sub.word == args[0]) return &sub;
  return nullptr;
}

// An empty alias is skipped, or an empty argument would match an option that has none.
const optionRow* optionOf(const commandRow& row, std::string_view arg) {
  for (const auto& o : row.options)
    if (o.name == arg || (!o.alias.empty() && o.alias == arg)) return &o;
  return nullptr;
}

// The row a command line reaches and the arguments left for it; `json` tells whether a row on
// the way declares --json.
struct reached {
  const commandRow* row;
  argSpan args;
  bool declaresJson = false;
};

reached reachedRow(const commandRow& top, argSpan args) {
  reached r{&top, args, optionOf(top, kJsonOption.name) != nullptr};
  while (const commandWord* sub = subCommandOf(*r.row, r.args)) {
    r.row = sub->row;
    r.args = r.args.subspan(1);
    r.declaresJson = r.declaresJson || optionOf(*r.row, kJsonOption.name) != nullptr;
  }
  return r;
}

struct parsed {
  bool help = false;
  parsedArgs args;
};

// Left to right; the first help word or failure ends it.
Result<parsed> parseArgs(const commandRow& row, argSpan args) {
  parsed p;
  p.args.declared = row.options;
  p.args.row = &row;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (isOneOf(arg, row.helpWords)) {
      p.help = true;
      return p;
    }
    if (const optionRow* option = optionOf(row, arg)) {
      std::string value;
      if (option->takesValue) {
        if (i + 1 >= args.size()) return fail(Error::make(std::string(option->missingValue)));
        value = args[++i];
        if (option->valid != nullptr && !option->valid(value))
          return fail(Error::make(std::string(option->invalidValue)));
      }
      p.args.given.emplace_back(option->name, std::move(value));
    } else if (!row.secondName.empty() && !arg.starts_with('-')) {
      if (arg.empty()) continue;
      if (!p.args.name.empty()) return fail(Error::make(std::string(row.secondName)));
      p.args.name = arg;
    } else if (row.unknown == unknownArgs::passedOn) {
      p.args.passedOn.push_back(arg);
    } else {
      return fail(errorf("%s 不支持选项: %s", row.name, arg));
    }
  }
  return p;
}

bool given(argSpan args, std::string_view word) { return std::find(args.begin(), args.end(), word) != args.end(); }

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

// A look-up of an option the row does not declare would just answer "not given", and a typo would
// show only as a command that quietly does the wrong thing.
void requireDeclared(const parsedArgs& p, const optionRow& option) {
  for (const auto& o : p.declared)
    if (o.name == option.name) return;
  standardError().write("内部错误: 命令行的行未声明选项 " + std::string(option.name) + "\n");
  std::abort();
}

// `jsonAbove`: a row above this one declares --json, as "version" does for "version --check".
Error runRowBelow(app& a, const commandRow& row, argSpan args, const commandInput& input, bool jsonAbove) {
  const bool declaresJson = jsonAbove || optionOf(row, kJsonOption.name) != nullptr;
  if (const commandWord* sub = subCommandOf(row, args))
    return runRowBelow(a, *sub->row, args.subspan(1), input, declaresJson);
  if (!args.empty() && !row.unknownSubCommand.empty() && !isOneOf(args[0], row.helpWords)) {
    a.out.write(usageOf(row) + "\n");
    return errorf(row.unknownSubCommand, args[0]);
  }
  auto p = parseArgs(row, args);
  if (!p) {
    parsedArgs refused;
    refused.row = &row;
    refused.json = declaresJson && given(args, kJsonOption.name);
    return refuseArgs(a, refused, p.error());
  }
  if (p->help) {
    a.out.write(usageOf(row) + "\n");
    return {};
  }
  p->args.json = declaresJson && given(args, kJsonOption.name);
  return row.run(a, p->args, input);
}

}  // namespace

bool parsedArgs::has(const optionRow& option) const {
  requireDeclared(*this, option);
  return std::any_of(given.begin(), given.end(), [&](const auto& g) { return g.first == option.name; });
}

std::string parsedArgs::value(const optionRow& option) const {
  requireDeclared(*this, option);
  for (auto it = given.rbegin(); it != given.rend(); ++it)
    if (it->first == option.name) return it->second;
  return {};
}

std::string_view parsedArgs::lastOf(std::initializer_list<const optionRow*> options) const {
  for (const optionRow* o : options) requireDeclared(*this, *o);
  for (auto it = given.rbegin(); it != given.rend(); ++it)
    for (const optionRow* o : options)
      if (it->first == o->name) return o->name;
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

Error refuseArgs(app& a, const parsedArgs& p, const Error& refusal) {
  a.ui.error("%v", refusal);
  // Standard output of a line that asked for a document holds the document and nothing else.
  if (p.json) {
    a.out.write(errorJson(refusal));
    a.errOut.write(usageOf(*p.row) + "\n");
  } else {
    a.out.write(usageOf(*p.row) + "\n");
  }
  return Error::wrap(refusal.message(), Error::exit(1));
}

Error runRow(app& a, const commandRow& row, argSpan args, const commandInput& input) {
  return runRowBelow(a, row, args, input, false);
}

bool commandNeedsLock(const std::string& command, const argList& rest) {
  std::vector<std::string> line{command};
  line.insert(line.end(), rest.begin(), rest.end());
  auto r = reachedRow(commandTable(), line);
  // Help does nothing, so it waits for nobody.
  auto p = parseArgs(*r.row, r.args);
  if (p && p->help) return false;
  return takesLock(*r.row, r.args);
}

bool jsonRequested(const argList& args) {
  auto r = reachedRow(commandTable(), args);
  return r.declaresJson && given(args, kJsonOption.name);
}

Error dispatchCommand(app& a, const argList& args, const commandInput& input) {
  return runRow(a, commandTable(), args, input);
}

Error runCommandLine(app& a, const argList& args, const commandInput& input) {
  if (args.empty()) return dispatchCommand(a, args, input);
  auto r = reachedRow(commandTable(), args);
  if (r.row->unloggedWith != nullptr && given(r.args, r.row->unloggedWith->name) &&
      !commandNeedsLock(args[0], {args.begin() + 1, args.end()}))
    return dispatchCommand(a, args, input);
  // The command word is redacted together with its arguments: "-p secret" typed in its place
  // must not leave the secret in the log, as word or as argument.
  const std::vector<std::string> logged = sanitizeArgList(args);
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

Error runGuarded(const std::function<Error()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return errorf("命令意外终止: %s", e.what());
  } catch (...) {
    return Error::make("命令意外终止");
  }
}

int korvoMain(const argList& args) {
  const auto copy = elevatedCopyPaths(args);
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
    err = runGuarded([&] { return runCommandLine(**context, copy ? argList{"service"} : args); });
  }
  if (!err) return 0;
  int status = 1;
  if (auto code = err.exitCode()) {
    status = *code;
  } else {
    // Every way out of a line that asked for a document is a document: the lock, the context, a
    // failed row alike. A row's own documents and refusals end with an exit status instead.
    if (!copy && jsonRequested(args)) (context ? (*context)->out : standardOutput()).write(errorJson(err));
    if (context) {
      (*context)->ui.error("%v", err);
    } else {
      standardError().write("错误: " + err.message() + "\n");
    }
  }
  if (copy) waitBeforeClosing();
  return status;
}

}  // namespace korvo
