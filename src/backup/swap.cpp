#include "backup/swap.h"

#include <charconv>

#include "backup/install.h"
#include "base/format.h"
#include "base/paths.h"
#include "frame/app.h"
#include "frame/copytree.h"
#include "frame/fault_point.h"
#include "frame/layout.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_probes.h"

namespace korvo {
namespace {

constexpr std::string_view kWorkAreaPrefix = "korvo-update-";

bool present(const std::string& path) {
  auto info = lstatPath(path);
  return !info || info->exists();
}

Result<std::string> makeAreaDir(const std::string& root, std::string_view prefix) {
  const std::string parent = backupDirOf(root);
  if (Error e = makeDirs(parent, 0700)) return fail(e);
  return makeTempDir(parent, std::string(prefix) + std::to_string(currentProcessID()) + "-*");
}

// The PID in "<prefix><pid>-<n>", or nothing for a name of another form.
std::optional<int64_t> ownerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return std::nullopt;
  return pid;
}

// "<trash>/<kind>/<entry>", or "<kind>-2", "-3", ... where an entry was moved there before in this run
// (a legacy launcher shipped and then retired), so that both are kept.
std::string freeSlot(const std::string& trash, const std::string& kind, std::string_view entry) {
  std::string slot = joinPath({trash, kind, entry});
  for (int n = 2; present(slot); ++n) slot = joinPath({trash, kind + "-" + std::to_string(n), entry});
  return slot;
}

Error moveFailed(std::string_view entry, const std::string& path, const Error& e) {
  const std::string holder = heldFileBelow(path).value_or(path);
  return errorf("无法替换 %s: %s 被占用或无法移动: %w", entry, holder, e);
}

// The fallback where no rename can serve: the entry is removed and the staged one copied.
Error copyInstead(const swapSettings& how, swapJournal& journal, std::string_view entry, const std::string& staged) {
  const std::string target = joinPath({journal.root, entry});
  if (!journal.warnedCopy && how.ui) {
    how.ui->warn("暂存目录与安装目录无法互相改名（不在同一卷上），改为复制文件，停机时间随安装大小增长");
    journal.warnedCopy = true;
  }
  swappedEntry step;
  step.entry = std::string(entry);
  step.copied = true;
  journal.entries.push_back(step);
  if (Error e = removeTree(target, how.copy.workers, how.busyWait)) return moveFailed(entry, target, e);
  if (staged.empty()) return {};
  return copyTree(staged, target, how.copy);
}

}  // namespace

swapSettings swapSettingsOf(app& a) {
  swapSettings how;
  how.copy = durableCopy(a);
  how.busyWait = a.limits.fileBusyWait;
  how.ui = &a.ui;
  how.rename = a.renameForChange;
  return how;
}

Result<changeArea> changeArea::create(const std::string& root) {
  auto staging = makeAreaDir(root, kStagingPrefix);
  if (!staging) return fail(staging.error());
  auto trash = makeAreaDir(root, kTrashPrefix);
  if (!trash) {
    (void)removeAll(*staging);
    return fail(trash.error());
  }
  return changeArea(*staging, *trash);
}

changeArea::changeArea(changeArea&& other) noexcept
    : staging_(std::move(other.staging_)), trash_(std::move(other.trash_)) {
  other.staging_.clear();
  other.trash_.clear();
}

changeArea::~changeArea() {
  if (!staging_.empty()) (void)removeAll(staging_);
  if (!trash_.empty()) (void)removeAll(trash_);
}

Error changeArea::emptyTrash(unsigned workers) {
  if (trash_.empty()) return {};
  Error e = removeTree(trash_, workers);
  if (!e) trash_.clear();
  return e;
}

Error swapEntry(const swapSettings& how, swapJournal& journal, std::string_view entry, const std::string& staged,
                const char* betweenPoint) {
  const std::string target = joinPath({journal.root, entry});
  const std::string aside = freeSlot(journal.trash, "old", entry);
  const bool installed = present(target);
  if (!installed && staged.empty()) return {};
  if (Error e = makeDirs(dirName(aside), 0700)) return e;
  swappedEntry step;
  step.entry = std::string(entry);
  if (installed) {
    if (Error e = how.move(target, aside)) {
      if (renameNeedsCopy(e)) return copyInstead(how, journal, entry, staged);
      return moveFailed(entry, target, e);
    }
    step.oldMoved = true;
    step.aside = aside;
  }
  journal.entries.push_back(step);
  if (betweenPoint) faultPoint(betweenPoint);
  if (staged.empty()) return {};
  if (Error e = how.move(staged, target)) {
    // The entry stays as it was: the installed one comes straight back (else the undo brings it).
    const bool restored = !step.oldMoved || !how.move(aside, target);
    if (restored) journal.entries.pop_back();
    if (restored && renameNeedsCopy(e)) return copyInstead(how, journal, entry, staged);
    return moveFailed(entry, staged, e);
  }
  journal.entries.back().newPlaced = true;
  return {};
}

Error undoSwaps(const swapSettings& how, const swapJournal& journal, const std::string& backup) {
  Error first;
  auto note = [&first](Error e) {
    if (e && !first) first = std::move(e);
  };
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const std::string target = joinPath({journal.root, it->entry});
    if (it->copied) {
      const std::string source = joinPath({backup, it->entry});
      Error removed = removeTree(target, how.copy.workers, how.busyWait);
      note(removed ? errorf("恢复 %s 失败: 无法删除 %s: %w", it->entry, target, removed) : Error());
      if (!removed && present(source)) note(copyTree(source, target, how.copy));
      continue;
    }
    if (it->newPlaced) {
      const std::string failed = freeSlot(journal.trash, "new", it->entry);
      Error e = makeDirs(dirName(failed), 0700);
      if (!e) e = how.move(target, failed);
      if (e) {
        note(moveFailed(it->entry, target, e));
        continue;
      }
    }
    if (it->oldMoved) note(how.move(it->aside, target));
  }
  if (!first && how.copy.durable) note(how.copy.durable->syncDir(journal.root));
  return first;
}

std::string workAreaPattern() { return std::string(kWorkAreaPrefix) + std::to_string(currentProcessID()) + "-*"; }

std::vector<std::string> findLeftoverAreas(const app& a) {
  std::vector<std::string> found;
  const int64_t self = currentProcessID();
  // A change holds the installation's lock, but diagnose looks without it: a run whose process is
  // alive is never named, wherever its directory lies.
  auto look = [&](const std::string& dir, std::string_view prefix) {
    auto entries = readDir(dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
      if (entry.kind != fileKind::directory) continue;
      auto owner = ownerOf(entry.name, prefix);
      if (!owner || *owner == self) continue;
      if (!processGone(*owner)) continue;
      found.push_back(joinPath({dir, entry.name}));
    }
  };
  look(backupDirOf(a.root), kStagingPrefix);
  look(backupDirOf(a.root), kTrashPrefix);
  look(systemTempDir(), kWorkAreaPrefix);
  return found;
}

void removeLeftoverAreas(app& a) {
  for (const auto& area : findLeftoverAreas(a)) {
    if (Error e = removeTree(area, a.fileWorkers, a.limits.fileBusyWait))
      a.ui.warn("无法删除上次中断留下的临时目录 %s: %v", area, e);
  }
}

}  // namespace korvo
