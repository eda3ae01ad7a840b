#pragma once
// The interactive main menu: a numbered front over the command line. Every item builds the
// argument list a user would type and runs it through the one logged run, so locking, the
// operation log and the messages are those of the typed command.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "console/linereader.h"
#include "console/prompt.h"
#include "frame/app.h"

namespace korvo {

// Until the user leaves (0, q, quit, exit) or the input ends; `in` is shared with every sub-menu.
Error menu(app& a, lineReader& in, const passwordReader& readSecret);
// The main menu as the command table runs it: standard input through one 4096-byte reader,
// passwords from the console device.
Error mainMenu(app& a);

// How many lines of the main program's log to show, then "logs --tail --lines N".
void logMenu(app& a, lineReader& in);
// The channel to check when a pre-release is installed.
void updateMenu(app& a, lineReader& in);
// The backups, a rollback to the newest, or to one named by the user.
void rollbackMenu(app& a, lineReader& in);
// User name and new password (asked twice; empty: chosen by the main program). The password
// never enters an argument list.
void resetAdminMenu(app& a, lineReader& in, const passwordReader& readSecret);

// The items of a numbered menu as shown: "  1. text" from 1 on, numbers right-aligned, then
// "  0. <zeroText>".
std::string numberedItems(std::span<const std::string_view> texts, std::string_view zeroText);
// The answers "0" to "<last>".
std::vector<std::string> answersUpTo(size_t last);

// Whether the version has a pre-release part: after trimming, one leading "v" and any "+build",
// a "-" remains.
bool isPrereleaseVersion(std::string_view version);

}  // namespace korvo
