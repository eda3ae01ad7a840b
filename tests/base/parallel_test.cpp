#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

namespace korvo {
namespace {

TEST(RunParallel, RunsEveryIndexOnceOnSeveralThreads) {
  constexpr size_t kCount = 500;
  std::vector<std::atomic<int>> runs(kCount);
  std::mutex m;
  std::set<std::thread::id> threads;
  Error e = runParallel(kCount, 4, [&](size_t i) {
    runs[i]++;
    // A whole millisecond: with 200 µs the calling thread finished every index under Wine before
    // another thread had started.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(m);
    threads.insert(std::this_thread::get_id());
    return Error{};
  });
  EXPECT_FALSE(e) << e.message();
  for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  EXPECT_GT(threads.size(), 1u);
  EXPECT_LE(threads.size(), 4u);
}

TEST(RunParallel, ReturnsTheLowestFailureAndStartsNothingAfterIt) {
  // 40 fails at once while 30 fails late: the loop in order would have stopped at 30.
  std::atomic<size_t> started{0};
  Error e = runParallel(1000, 8, [&](size_t i) {
    started++;
    if (i == 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Error::make("thirty");
    }
    if (i == 40) return Error::make("forty");
    // Long enough that the rest cannot all start before the failure at 40 is seen, however the
    // threads are scheduled on a busy machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error{};
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "thirty");
  EXPECT_LT(started.load(), 1000u);
}

TEST(RunParallel, ReturnsTheLowestFailureWhenAHigherOneFailsLater) {
  // 5 is under way when 2 fails at once, and fails itself 50 ms later: the later failure must not
  // replace the lower one.
  std::atomic<bool> fiveStarted{false};
  Error e = runParallel(100, 8, [&](size_t i) {
    if (i == 5) {
      fiveStarted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return Error::make("five");
    }
    if (i == 2) {
      for (int n = 0; n < 2000 && !fiveStarted; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Error::make("two");
    }
    return Error{};
  });
  ASSERT_TRUE(fiveStarted.load());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "two");
}

TEST(RunParallel, RefusedThreadsLeaveTheWorkToTheThreadsItHas) {
  // The system refuses every thread after `allowed`, as under a process limit.
  for (size_t allowed : {0u, 2u}) {
    SCOPED_TRACE("threads allowed: " + std::to_string(allowed));
    size_t made = 0;
    size_t refused = 0;
    threadMaker limited = [&](std::function<void()> work) {
      if (made == allowed) {
        ++refused;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++made;
      return std::thread(std::move(work));
    };
    constexpr size_t kCount = 200;
    std::vector<std::atomic<int>> runs(kCount);
    std::mutex m;
    std::set<std::thread::id> threads;
    Error e = runParallel(kCount, 8, [&](size_t i) {
      runs[i]++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      return Error{};
    }, limited);
    EXPECT_FALSE(e) << e.message();
    for (size_t i = 0; i < kCount; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(refused, 1u);
    EXPECT_LE(threads.size(), allowed + 1);
    if (allowed == 0) EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST(RunParallel, NothingToDoAndOneWorker) {
  EXPECT_FALSE(runParallel(0, 4, [](size_t) { return Error::make("never"); }));
  std::vector<size_t> order;
  EXPECT_FALSE(runParallel(5, 1, [&](size_t i) {
    order.push_back(i);
    return Error{};
  }));
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace korvo
