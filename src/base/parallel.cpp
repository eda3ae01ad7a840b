#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvo {

Error runParallel(size_t count, unsigned workers, const std::function<Error(size_t)>& job,
                  const threadMaker& makeThread) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex failureMutex;
  size_t failedIndex = count;
  Error failure;
  auto work = [&] {
    while (!stopped.load(std::memory_order_relaxed)) {
      size_t index = next.fetch_add(1);
      if (index >= count) return;
      Error e = job(index);
      if (!e) continue;
      stopped = true;
      std::lock_guard lock(failureMutex);
      if (index < failedIndex) {
        failedIndex = index;
        failure = std::move(e);
      }
    }
  };
  size_t threads = std::min<size_t>(std::max(workers, 1u), count);
  std::vector<std::thread> pool;
  pool.reserve(threads > 0 ? threads - 1 : 0);
  for (size_t i = 1; i < threads; ++i) {
    try {
      pool.push_back(makeThread(work));
    } catch (const std::system_error&) {
      break;  // a refused thread is not retried: the next would meet the same limit
    }
  }
  if (threads > 0) work();
  for (auto& t : pool) t.join();
  return failure;
}

Error runParallel(size_t count, unsigned workers, const std::function<Error(size_t)>& job) {
  return runParallel(count, workers, job, [](std::function<void()> work) { return std::thread(std::move(work)); });
}

unsigned defaultFileWorkers() {
  unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
  return std::clamp(processors * 2, 4u, 16u);
}

}  // namespace korvo
