#pragma once
// The rollback command: lists the backups or returns the installation to one of them, after a
// safety backup of the current state that a failed rollback is recovered from.
#include <string>

#include "frame/app.h"

namespace korvo {

class lineReader;

// rollback [--list] [备份目录名] [--yes] [--external-db-restored], asking on standard input.
Error rollback(app& a, const argList& args);

// The same with the confirmation read from `in`; `interactive` says whether standard input is a
// terminal.
Error rollbackWith(app& a, const argList& args, lineReader& in, bool interactive);

// "before-rollback_<yyyymmdd>_<hhmmss>_<pid>" for the given local time, under <root>/backup. A
// name already taken (two rollbacks in one second) gets "_2", "_3", ... so that the safety
// backup never lands in an older one.
std::string safetyBackupPath(const std::string& root, int64_t unixSeconds, int64_t pid);

}  // namespace korvo
