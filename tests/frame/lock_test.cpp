#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "frame/lock.h"
#include "base/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace korvo {
namespace {

using namespace std::chrono;
using test::tempDir;

// Tests compare only this prefix, because the text after it depends on the underlying error.
const std::string kBusy = "另一个管理操作正在执行: ";

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A lock-holder process run on its own thread; the test waits until it holds the lock.
class holderProcess {
 public:
  // hold goes to the helper as plain text; the tests pass "forever" or "100". timeLimit bounds the
  // child's life, and with it how long join() can block.
  holderProcess(const std::string& lockFile, const std::string& readyFile, const std::string& hold,
                milliseconds timeLimit)
      : readyFile_(readyFile) {
    childSpec launch;
    launch.program = test::fixtureExe("lock-holder");
    launch.args = {lockFile, readyFile, hold};
    launch.input = childInput::null;
    launch.output = childOutput::capture;
    launch.errorOutput = childOutput::capture;
    launch.timeLimit = timeLimit;
    // launch is copied because the constructor's local is gone while the thread still runs. The
    // object itself is captured by pointer, so it must stay at its address until the thread has
    // been joined.
    thread_ = std::thread([this, launch] {
      auto r = runChild(launch);
      if (r) result_ = *r;
      else startFailure_ = r.error().message();
      // Stored after the result or the failure text, so a thread that reads true here also sees
      // those writes.
      finished_ = true;
    });
  }
  // Destroying a std::thread that is still joinable would terminate the test program, even when an
  // assertion has ended the test early.
  ~holderProcess() { join(); }

  // True once the holder reports the lock taken (it creates the ready file after taking it).
  bool waitReady() {
    for (auto deadline = steady_clock::now() + seconds(60); steady_clock::now() < deadline;) {
      // Checked before finished_, so a holder that took the lock and has already exited still
      // counts as ready.
      if (test::exists(readyFile_)) return true;
      if (finished_) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  // Waits for the child to end on the first call; later calls return the same result at once. The
  // thread fills result_ without a mutex, so it may be read only through here.
  const childResult& join() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  const std::string& startFailure() const { return startFailure_; }

 private:
  std::string readyFile_;
  // Started in the constructor's body, when the members below, which the thread writes, are
  // already initialised.
  std::thread thread_;
  childResult result_;
  std::string startFailure_;
  std::atomic<bool> finished_{false};
};

TEST(Lock, SecondOpenInTheSameProcessIsRefused) {
  tempDir dir;
  std::string path = dir / ".korvo-manager.lock";
  auto first = acquireFileLock(path);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // The same process asks again and is still refused: the lock is tied to one open, not to the
  // process.
  auto second = acquireFileLock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(startsWith(second.error().message(), kBusy)) << second.error().message();
  EXPECT_TRUE(second.error().is(systemErrorKind::sharingViolation)) << second.error().message();

  first->release();
  auto third = acquireFileLock(path);
  EXPECT_TRUE(third.has_value());
  third->release();
  // The file stays, empty, after every holder is gone.
  auto info = lstatPath(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, fileKind::regular);
  EXPECT_EQ(info->size, 0u);
}

// A lock handed from one owner to another stays held until its last owner lets it go; a moved-from
// owner that still closed the handle would free the lock while the command runs.
TEST(Lock, MovedLockStaysHeldUntilItsLastOwnerGoes) {
  tempDir dir;
  std::string path = dir / ".korvo-manager.lock";
  std::string other = dir / "other.lock";
  // Lives outside the block, so it outlasts the owners destroyed at the block's end.
  fileLock last;
  {
    auto taken = acquireFileLock(path);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    fileLock constructed(std::move(*taken));
    EXPECT_FALSE(taken->held());
    auto previous = acquireFileLock(other);
    ASSERT_TRUE(previous.has_value()) << previous.error().message();
    // Gives last a lock to hold, so that the next assignment has to release one before it takes
    // over the other.
    last = std::move(*previous);
    last = std::move(constructed);  // lets go of the other file, takes this one
    EXPECT_FALSE(constructed.held());
  }  // every moved-from owner is destroyed here
  EXPECT_TRUE(last.held());
  EXPECT_FALSE(acquireFileLock(path).has_value()) << "the lock was freed by a moved-from owner";
  auto freed = acquireFileLock(other);
  EXPECT_TRUE(freed.has_value()) << "assigning over a held lock kept the old one";
  last.release();
  EXPECT_FALSE(last.held());
  EXPECT_TRUE(acquireFileLock(path).has_value());
}

TEST(Lock, MissingDirectoryReadsAsBusyAndNulIsRefusedPlainly) {
  tempDir dir;
  // A missing directory is not created. The message reads like a busy lock, and only the error
  // kind, notFound, tells the two apart.
  auto missing = acquireFileLock(joinPath({dir.path(), "没有 目录", ".korvo-manager.lock"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(startsWith(missing.error().message(), kBusy)) << missing.error().message();
  EXPECT_TRUE(missing.error().is(systemErrorKind::notFound)) << missing.error().message();

  std::string withNul = dir / "a";
  // Appended on its own, because a C string literal would end at the NUL.
  withNul += '\0';
  withNul += "b";
  auto nul = acquireFileLock(withNul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_FALSE(startsWith(nul.error().message(), kBusy)) << nul.error().message();
  EXPECT_TRUE(nul.error().is(systemErrorKind::invalidName)) << nul.error().message();
  // A name cut off at the NUL would have created this file.
  EXPECT_FALSE(test::exists(dir / "a"));
}

TEST(Lock, HeldByAnotherProcessFailsAtOnceAndFreesWhenItIsKilled) {
  tempDir dir;
  std::string path = dir / ".korvo-manager.lock";
  // The six seconds must outlast the helper's start and both timed attempts below, since the kill
  // at the limit frees the lock.
  holderProcess holder(path, dir / "ready", "forever", seconds(6));
  ASSERT_TRUE(holder.waitReady()) << holder.startFailure() << holder.join().errorOutput;

  auto start = steady_clock::now();
  auto once = acquireFileLock(path);
  auto onceTook = steady_clock::now() - start;
  ASSERT_FALSE(once.has_value());
  EXPECT_TRUE(startsWith(once.error().message(), kBusy)) << once.error().message();
  // The plain call must not wait at all; the waiting variant below has to use up its full 500 ms
  // before it gives up.
  EXPECT_LT(onceTook, milliseconds(200));

  start = steady_clock::now();
  auto waited = acquireFileLockWithin(path, milliseconds(500));
  auto waitedTook = steady_clock::now() - start;
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(startsWith(waited.error().message(), kBusy)) << waited.error().message();
  EXPECT_GE(waitedTook, milliseconds(500));
  EXPECT_LT(waitedTook, milliseconds(1500));

  // The holder never lets go; the runner kills it at its time limit.
  const childResult& ended = holder.join();
  EXPECT_TRUE(ended.timedOut);
  start = steady_clock::now();
  // The killed holder never released anything: the system closed its handle, and that alone must
  // free the lock.
  auto after = acquireFileLock(path);
  EXPECT_TRUE(after.has_value()) << after.error().message();
  EXPECT_LT(steady_clock::now() - start, milliseconds(200));
}

TEST(Lock, WithinSucceedsOnceTheHolderLetsGo) {
  tempDir dir;
  std::string path = dir / "manager.log.lock";
  // The hold has to outlast the refused attempt below, yet end within the 500 ms that the waiting
  // call allows.
  holderProcess holder(path, dir / "ready", "100", seconds(60));
  ASSERT_TRUE(holder.waitReady()) << holder.startFailure() << holder.join().errorOutput;
  EXPECT_FALSE(acquireFileLock(path).has_value());
  auto start = steady_clock::now();
  auto waited = acquireFileLockWithin(path, milliseconds(500));
  EXPECT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_LT(steady_clock::now() - start, milliseconds(500));
  // Exit code 0 shows that the holder let go by itself and was not killed.
  EXPECT_EQ(holder.join().exitCode, 0);
}

// The whole manager: a locked command is refused while another process holds the lock, and
// leaves no trace in the operation log.
TEST(Lock, ManagerRefusesLockedCommandWhileHeld) {
  test::installRoot root;
  test::writeText(root.path("application.properties"), "server.port=18080\nkorvo.log.path=运行 日志\n");
  std::string logDir = root.path("运行 日志");
  // Made by hand because the test takes the lock before any command has run, and a missing
  // directory would look like a busy lock.
  ASSERT_FALSE(makeDirs(logDir, 0755));
  std::string lockFile = joinPath({logDir, ".korvo-manager.lock"});
  std::string logFile = joinPath({logDir, "manager.log"});
  {
    auto held = acquireFileLock(lockFile);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    for (const char* command : {"stop", "restart", "rollback"}) {
      SCOPED_TRACE(command);
      auto r = root.run({command});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.output, "");
      EXPECT_TRUE(startsWith(r.errorOutput, "[ER] " + kBusy)) << r.errorOutput;
      // The first line feed is also the last character, so the refusal is exactly one line.
      EXPECT_EQ(r.errorOutput.find('\n'), r.errorOutput.size() - 1) << r.errorOutput;
    }
    EXPECT_FALSE(test::exists(logFile));
    // Commands outside the lock rule still run beside the holder.
    for (std::vector<std::string> args : {std::vector<std::string>{"start", "--foreground", "-h"},
                                          {"status"}, {"version"}, {"logs", "--tail"}}) {
      SCOPED_TRACE(args[0]);
      auto free = root.run(args);
      EXPECT_EQ(free.errorOutput.find(kBusy), std::string::npos) << free.errorOutput;
    }
    // These commands write to the operation log although the manager lock is held, so the log
    // cannot depend on that lock.
    EXPECT_TRUE(test::exists(logFile));
  }
  auto r = root.run({"stop"});
  // stop may fail here for other reasons; what matters is that the lock is no longer one of them
  // and that the attempt is logged.
  EXPECT_EQ(r.errorOutput.find(kBusy), std::string::npos) << r.errorOutput;
  std::string log = test::readText(logFile);
  EXPECT_NE(log.find("command=stop "), std::string::npos) << log;
  auto info = lstatPath(lockFile);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->kind, fileKind::regular);
  EXPECT_EQ(info->size, 0u);
}

// A lock file left behind by root in a tree another account owns: the owner's commands lock it
// when they can read it, and say what is wrong when they cannot even do that.
TEST(Lock, LockFileOfAnotherAccount) {
  const std::string why = test::otherAccountUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  test::installRoot root;
  test::writeText(root.path("application.properties"), "server.port=18080\nkorvo.log.path=运行 日志\n");
  const std::string logDir = root.path("运行 日志");
  ASSERT_FALSE(makeDirs(logDir, 0755));
  ASSERT_TRUE(test::isOk(test::giveTreeTo(root.root(), test::kOtherAccount)));
  const std::string lockFile = joinPath({logDir, ".korvo-manager.lock"});
  test::writeText(lockFile, "");  // root's, as a command run with sudo leaves it

  ASSERT_FALSE(setMode(lockFile, 0644));
  auto readable = root.runAs(test::kOtherAccount, {}, {"stop"});
  EXPECT_EQ(readable.errorOutput.find(kBusy), std::string::npos) << readable.errorOutput;
  EXPECT_EQ(readable.exitCode, 0) << readable.errorOutput;
  {
    // Still a lock: a holder of it refuses the owner's command.
    auto held = acquireFileLock(lockFile);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto refused = root.runAs(test::kOtherAccount, {}, {"stop"});
    EXPECT_TRUE(startsWith(refused.errorOutput, "[ER] " + kBusy)) << refused.errorOutput;
  }

  ASSERT_FALSE(setMode(lockFile, 0600));
  auto closed = root.runAs(test::kOtherAccount, {}, {"stop"});
  EXPECT_EQ(closed.exitCode, 1);
  EXPECT_EQ(closed.errorOutput, "[ER] 无法打开锁文件 " + lockFile + ": 权限不足\n");
}

}  // namespace
}  // namespace korvo
