#pragma once
// Changing the installation by rename. What replaces an entry is first laid out whole in a
// staging directory below <root>/backup, on the installation's own volume; then the installed
// entry moves into a trash directory beside it and the staged one into its place, two renames
// that leave the entry old or new, never a mix. What was moved aside goes only once the change
// has succeeded, so a failure is undone by renaming back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>
#include <functional>

#include "base/error.h"
#include "frame/copytree.h"
#include "platform/fs.h"

namespace korvo {

class app;
class consoleUI;

// How a swap moves and copies. `rename` is the move of one entry; tests play a refusal there.
struct swapSettings {
  copyOptions copy;
  std::chrono::milliseconds busyWait = kFileBusyWait;
  consoleUI* ui = nullptr;  // warns once when a copy has to do instead of renames
  std::function<Error(const std::string& from, const std::string& to)> rename;

  Error move(const std::string& from, const std::string& to) const {
    return rename ? rename(from, to) : renameReplace(from, to, busyWait);
  }
};
// The context's: durable copies on its workers, its busy wait, its console and its rename seam.
swapSettings swapSettingsOf(app& a);

// Names below <root>/backup that belong to a change in progress, never to a backup: the backup
// list and the diagnosis pass over every name with this prefix.
inline constexpr std::string_view kChangeAreaPrefix = ".korvo-";
inline constexpr std::string_view kStagingPrefix = ".korvo-staging-";
inline constexpr std::string_view kTrashPrefix = ".korvo-trash-";

// A run's staging and trash directories (0700, "<prefix><pid>-<n>"), removed with everything in
// them when the area goes out of scope, whatever the outcome.
class changeArea {
 public:
  static Result<changeArea> create(const std::string& root);
  changeArea(changeArea&& other) noexcept;
  changeArea& operator=(changeArea&&) = delete;
  ~changeArea();

  const std::string& staging() const { return staging_; }
  const std::string& trash() const { return trash_; }
  // Removes the trash now and reports what could not be removed (a file still held open).
  Error emptyTrash(unsigned workers);

 private:
  changeArea(std::string staging, std::string trash) : staging_(std::move(staging)), trash_(std::move(trash)) {}
  std::string staging_;
  std::string trash_;
};

// What a swap did to each entry, in order, so that a failure can be undone by renames.
struct swappedEntry {
  std::string entry;
  bool oldMoved = false;   // the installed entry is at `aside`, in the trash
  std::string aside;
  bool newPlaced = false;  // the staged entry is in place
  bool copied = false;     // no rename could serve: removed and copied (undone from the backup)
};

struct swapJournal {
  swapJournal(std::string installRoot, std::string trashDir) : root(std::move(installRoot)), trash(std::move(trashDir)) {}
  std::string root;
  std::string trash;
  std::vector<swappedEntry> entries;
  bool warnedCopy = false;
};

// Puts `staged` (empty: nothing) in the place of <root>/<entry>; the installed entry, if any,
// moves into the trash. A move that cannot be made fails before the entry changed, naming the
// entry and the file that holds it. Where no rename can serve (another volume), the entry is
// removed and the staged one copied, as durable as the rest.
Error swapEntry(const swapSettings& how, swapJournal& journal, std::string_view entry, const std::string& staged,
                const char* betweenPoint = nullptr);

// Renames back what the journal says was swapped, the last first; an entry that had to be copied
// comes back from `backup`. Goes on past a failure and returns the first.
Error undoSwaps(const swapSettings& how, const swapJournal& journal, const std::string& backup);

// Leftovers of runs that ended without cleaning up: staging and trash directories below
// <root>/backup and "korvo-update-<pid>-*" work areas in the temporary directory, each of a
// process that is gone.
std::vector<std::string> findLeftoverAreas(const app& a);
// Removes them; what cannot be removed is said as a warning and left for the next run.
void removeLeftoverAreas(app& a);

// The work area's name pattern: the process ID tells a later run whether its owner is gone.
std::string workAreaPattern();

}  // namespace korvo
