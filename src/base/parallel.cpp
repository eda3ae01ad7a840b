#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace korvo {

Error runParallel(size_t count, unsigned workers, const std::function<Error(size_t)>& job) {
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
  for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
  if (threads > 0) work();
  for (auto& t : pool) t.join();
  return failure;
}

unsigned defaultFileWorkers() {
  unsigned processors = std::max(std::thread::hardware_concurrency(), 1u);
  return std::clamp(processors * 2, 4u, 16u);
}

}  // namespace korvo
