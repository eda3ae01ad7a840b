#pragma once
// The rollback command: lists the backups or returns the installation to one of them, after a
// safety backup of the current state that a failed rollback is recovered from.
#include <string>

#include "frame/app.h"

namespace korvo {

class lineReader;

// What one rollback is asked to do: the options of the command line.
struct rollbackRequest {
  std::string name;                        // empty: the interrupted change's backup, else the newest
  bool yes = false;                        // no question
  bool externalDatabaseRestored = false;   // the administrator restored the external database
};

// The confirmation, when one is needed, is read from `in`.
Error rollbackInstallation(app& a, const rollbackRequest& request, lineReader& in);
// The backup list of rollback --list and update --list-backups.
Error showBackups(app& a);

// "before-rollback_<yyyymmdd>_<hhmmss>_<pid>" for the given local time, under <root>/backup. A
// name already taken (two rollbacks in one second) gets "_2", "_3", ... so that the safety
// backup never lands in an older one.
std::string safetyBackupPath(const std::string& root, int64_t unixSeconds, int64_t pid);

}  // namespace korvo
