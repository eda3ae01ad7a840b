#pragma once
// A small pool for file work that waits on the disk more than on the processor: copying a tree,
// unpacking an archive, flushing what was written.
#include <cstddef>
#include <functional>
#include <thread>

#include "base/error.h"

namespace korvo {

// Runs job(0) ... job(count - 1) on up to `workers` threads, the calling one among them, handing
// out indices in order. After the first failure no further index starts; the result is the failure
// of the lowest index that failed, so it is the one a loop in order would have returned.
// Where the system refuses another thread (a process or thread limit), the work goes on with the
// threads it has, down to the calling one alone.
Error runParallel(size_t count, unsigned workers, const std::function<Error(size_t)>& job);

// The same with the pool's threads made by `makeThread`, which throws std::system_error where the
// system refuses one as std::thread's constructor does: tests play a system at its limit with it.
using threadMaker = std::function<std::thread(std::function<void()>)>;
Error runParallel(size_t count, unsigned workers, const std::function<Error(size_t)>& job,
                  const threadMaker& makeThread);

// Worker threads for file work on this machine: a few more than its processors, since most of a
// worker's time is spent waiting for a write or a flush.
unsigned defaultFileWorkers();

}  // namespace korvo
