#pragma once
// Shared test helpers: temporary install roots with spaces and Chinese characters, file
// shortcuts, and running the built manager as a whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace korvo::test {

// A path known at build time (a host path) as the test process sees it: under Wine the host
// file system is drive Z:.
std::string hostPath(const std::string& buildPath);
// The built manager executable.
std::string managerExe();
std::string buildDir();
// A built helper program from tests/fixtures, by name without suffix (e.g. "korvo-pro").
std::string fixtureExe(const std::string& name);

// A fresh directory whose name holds a space and Chinese characters; removed with the value.
class tempDir {
 public:
  explicit tempDir(const std::string& hint = "korvo 测试");
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

void writeText(const std::string& path, const std::string& content);
std::string readText(const std::string& path);
bool exists(const std::string& path);
void copyFileForTest(const std::string& from, const std::string& to);
// Lists the names in a directory, sorted.
std::vector<std::string> listDir(const std::string& path);

// One line of the operation log: its level, command word and message (without its quotes).
struct logEntry {
  std::string level;
  std::string command;
  std::string message;
};
// The operation log's lines at `path` from the line numbered `from` (0: the first) on; none when
// the file is missing. A line of another shape fails the test.
std::vector<logEntry> operationLogEntries(const std::string& path, size_t from = 0);

// Runs `launch` with both outputs captured and `limit` as its time limit; a child that cannot be
// started is a test failure, and an empty result (exit code -1) then follows.
childResult runCaptured(childSpec launch, std::chrono::seconds limit = std::chrono::seconds(120));

// An install root laid out like a real installation, with the built manager in bin/.
class installRoot {
 public:
  installRoot();
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& relative) const;
  std::string manager() const;
  // Runs the copied manager with the given arguments; standard input is the null device unless
  // bytes are given. USERPROFILE/HOME points into the root so nothing leaks into the real home.
  childResult run(const std::vector<std::string>& args, childInput input = childInput::null,
                  const std::string& inputBytes = {},
                  std::vector<std::pair<std::string, std::string>> env = {}) const;
  // The same, detached from any controlling terminal (a session of its own on Linux; under Wine a
  // process started with redirected streams has no console), as a service or a scheduled task runs.
  childResult runWithoutConsole(const std::vector<std::string>& args) const;
  std::string home() const;
  // Runs the copied manager as account `uid` (Linux, as root: setpriv), through `wrapper` (a
  // program and its arguments that end with the command to run, such as prlimit ... --).
  childResult runAs(uint32_t uid, const std::vector<std::string>& wrapper, const std::vector<std::string>& args) const;

 private:
  tempDir dir_;
};

// An account of no one else's on this machine, for tests where two accounts meet.
inline constexpr uint32_t kOtherAccount = 61036;
// Empty where this process can run programs as another account (root, with setpriv); else why not.
std::string otherAccountUnavailable();
// Hands the tree at `path` to account `uid` (chown -R).
Error giveTreeTo(const std::string& path, uint32_t uid);

::testing::AssertionResult isOk(const Error& e);

enum class linkType { file, directory, junction };
// Makes a link with the system's own tool (ln -s, mklink), so tests need no platform calls of
// their own. Fails where the tool makes no link (Wine 8's mklink does not).
Error makeLink(const std::string& target, const std::string& link, linkType type);

// Makes an existing file unreadable to this process for the value's lifetime while it can still
// be replaced by a rename: on Windows another handle that shares only deletion (a sharing
// violation for readers); elsewhere mode 000, with root's permission override dropped from this
// thread. `ready()` is false with the reason in `why()` when the system allows neither.
class unreadableFile {
 public:
  explicit unreadableFile(const std::string& path);
  ~unreadableFile();
  unreadableFile(const unreadableFile&) = delete;
  unreadableFile& operator=(const unreadableFile&) = delete;
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  std::string why_;
  intptr_t handle_ = -1;
  bool capsLowered_ = false;
  uint32_t savedCaps_[2][3] = {};
};

// Makes permission bits bind this thread while the value lives: on Linux as root, the override
// of write permission is dropped from the calling thread (reading and searching stay allowed);
// elsewhere nothing changes, and a process that is not root is bound already. `ready()` is false
// with the reason in `why()` where permissions cannot be made to bind.
class permissionsBindThisThread {
 public:
  permissionsBindThisThread();
  ~permissionsBindThisThread();
  permissionsBindThisThread(const permissionsBindThisThread&) = delete;
  permissionsBindThisThread& operator=(const permissionsBindThisThread&) = delete;
  bool ready() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::string why_;
  bool lowered_ = false;
  uint32_t saved_[2] = {};
};

// The lock-holder fixture holding `file` open as a JVM does (reading and writing shared, deleting
// not: Windows then refuses to delete or replace the file) for `hold` milliseconds, or "forever",
// which ends when `timeLimit` kills it or the destructor releases it. The constructor returns
// once the file is held; the destructor waits for the holder to end.
class jvmHolder {
 public:
  jvmHolder(const std::string& file, const std::string& readyFile, const std::string& hold,
            std::chrono::milliseconds timeLimit);
  ~jvmHolder();
  jvmHolder(const jvmHolder&) = delete;
  jvmHolder& operator=(const jvmHolder&) = delete;
  bool holding() const { return holding_; }
  const std::string& failure() const { return failure_; }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool holding_ = false;
  std::string failure_;
  std::string readyFile_;
};

// Polls `done` until it holds or `limit` has passed; whether it held.
template <typename Condition>
bool waitUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace korvo::test
