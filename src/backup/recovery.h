#pragma once
// Putting a backup back after a failed change of the installation, and the one message that
// tells both what failed and how the recovery went.
#include <functional>
#include <string>

#include "base/error.h"

namespace korvo {

class app;

// The restored installation uses an external database (mysql, postgresql), so it was left
// stopped. Recognised anywhere in an error chain through Error::externalDatabase().
inline Error externalDatabaseRecoveryError(std::string database) {
  return Error::externalDatabaseRecovery(std::move(database));
}

struct swapJournal;

// Stops whatever runs (a service stop request, the portable main program with the recovery wait
// and its PID file removed), puts the installation back and, when restart is set and the backup
// was not taken with an external database, starts the main program again. With the journal of the
// failed change, the entries it swapped are renamed back; without one the backup is restored
// whole. The configuration, the database and the backup's manager come from the backup either
// way; a manager that cannot be staged is only a warning. `restored` runs as soon as the backup
// is back in place, whatever follows.
Error recoverInstall(app& a, const std::string& backupDir, bool restart, const std::function<void()>& restored = {},
                     const swapJournal* journal = nullptr);

// primary；<outcome of the recovery>. The primary error is text only; only a failed recovery
// (other than the external-database stop) becomes the cause.
Error recoveryError(const Error& primary, const Error& recovery);

}  // namespace korvo
