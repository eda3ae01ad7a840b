#pragma once
// The one file-copy routine: files and directories, merged into what exists, permission bits
// kept; links, devices, pipes and sockets are refused ("拒绝复制特殊文件: %s").
#include <chrono>
#include <string>

#include "base/error.h"
#include "base/parallel.h"
#include "platform/fs.h"

namespace korvo {

struct copyOptions {
  // Files copied at once; the result is still the first failure a copy in order would meet.
  unsigned workers = 1;
  // Set: every copied file, then every directory of the copy after its entries (the target's own
  // last), is on stable storage when the copy returns.
  const durableWrites* durable = nullptr;
  // Set: a regular file its owner may write gets a second name in the copy instead of a copy of
  // its bytes, where the volume allows. Only for a source that leaves its place right after (the
  // entries a change swaps away), since a write through either name shows through both.
  bool linkFiles = false;
};

// Durable copies the platform's own way, on `workers` threads.
copyOptions durableCopy(unsigned workers = defaultFileWorkers());

Error copyTree(const std::string& source, const std::string& target, const copyOptions& options = {});

// removeAll on `workers` threads: the files go at once (a delete waits on the disk as much as a
// write does), then the directories from the deepest. It goes on past what it cannot remove and
// returns the failure removeAll would have returned first.
Error removeTree(const std::string& path, unsigned workers, std::chrono::milliseconds busyWait = kFileBusyWait);

// Makes an existing tree durable the same way: its files from the workers, then its directories,
// the deepest first.
Error syncTree(const std::string& path, const copyOptions& options);

}  // namespace korvo
