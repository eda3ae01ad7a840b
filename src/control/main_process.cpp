#include "control/main_process.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "console/ui.h"
#include "base/casefold.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/target.h"
#include "base/utf8.h"
#include "frame/timestamp.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace korvo {
namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr auto kEndedLinger = std::chrono::milliseconds(1000);
// A PID file holds digits and a line feed; anything longer is no PID file of ours.
constexpr size_t kMaxPIDFileBytes = 64;

// File paths compare the platform's way: Windows file names ignore letter case, Linux ones do
// not, so /srv/a and /srv/A are two installations there.
bool samePathText(std::string_view a, std::string_view b) { return kWindows ? equalFold(a, b) : a == b; }

// The executable path in the form the identity test compares: absolute and cleaned.
std::string absoluteExecutable(const std::string& executable) {
  auto abs = absPath(executable);
  return cleanPath(abs ? *abs : executable);
}

// A process that has ended is no program of ours even while its object lingers: Windows keeps it
// while a handle is open (the service host holds one to its main program), Wine for a moment.
bool imageMatches(int64_t pid, const std::string& absoluteExe) {
  auto image = processImage(pid);
  return image && sameExecutable(*image, absoluteExe) && !processEnded(pid);
}

// A run of the main program that answers and ends ("--version", "reset-admin") is not the server.
// A command line that cannot be read (another user's process) leaves the process counted.
bool oneShotRun(int64_t pid) {
  auto args = processCommandLine(pid);
  return args && args->size() >= 2 && ((*args)[1] == "--version" || (*args)[1] == "reset-admin");
}

bool isServer(int64_t pid, const std::string& absoluteExe) {
  return imageMatches(pid, absoluteExe) && !oneShotRun(pid);
}

uint32_t readLE32(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

bool sameExecutable(std::string_view image, const std::string& executable) {
  std::string target = absoluteExecutable(executable);
  if (samePathText(image, target)) return true;
  // Another spelling (a subst or mapped drive, a junction, a link) may still be the same file.
  return sameFile(std::string(image), target).value_or(false);
}

bool processMatches(int64_t pid, const std::string& executable) {
  return imageMatches(pid, absoluteExecutable(executable));
}

std::optional<int64_t> parsePIDText(std::string_view text) {
  text = trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  int64_t value = 0;
  // Parsed as the magnitude of a negative number so that the lowest int64 still fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Result<int64_t> findProcess(const std::string& executable, const std::string& pidFile) {
  const std::string target = absoluteExecutable(executable);
  // Not through a link and never from a pipe or device, which could keep the read waiting.
  if (auto text = readRegularFilePrefix(pidFile, kMaxPIDFileBytes + 1); text && text->size() <= kMaxPIDFileBytes) {
    if (auto pid = parsePIDText(*text); pid && isServer(*pid, target)) return *pid;
  }
  auto pids = listProcesses();
  if (!pids) return fail(pids.error());
  for (int64_t pid : *pids) {
    if (isServer(pid, target)) return pid;
  }
  return 0;
}

Result<int64_t> startProcess(const std::string& executable, const std::vector<std::string>& args,
                             const std::string& workDir, bool foreground, bool breakaway) {
  if (!foreground) return startBackground(executable, args, workDir, breakaway);
  childSpec launch;
  launch.program = executable;
  launch.args = args;
  launch.workDir = workDir;
  auto run = runChild(launch);
  if (!run) return fail(run.error());
  if (Error e = exitStatusError(*run)) return fail(e);
  return 0;
}

namespace {

using stopClock = std::chrono::steady_clock;

// Waits until `pid` (running `target`) is gone or `deadline` passes; true when it is gone.
bool waitGone(int64_t pid, const std::string& target, stopClock::time_point deadline) {
  std::optional<stopClock::time_point> endedAt;
  for (;;) {
    auto image = processImage(pid);
    // Still closing its files: the port it listened on is not free yet.
    if (!image && processExiting(pid)) {
      if (stopClock::now() >= deadline) return false;
      std::this_thread::sleep_for(kStopPoll);
      continue;
    }
    if (!image || !samePathText(*image, target)) return true;  // the process object is gone
    // Ended but still there: Wine tears the process down a moment after it is signalled, and the
    // files it ran from stay busy till then, so give it that moment; a process object that someone
    // holds open (the service host holds its main program's) stays for good.
    if (processEnded(pid)) {
      const auto now = stopClock::now();
      if (!endedAt) endedAt = now;
      else if (now - *endedAt >= kEndedLinger) return true;
    }
    if (stopClock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

int64_t createdNs(int64_t pid) {
  auto counters = readProcessCounters(pid);
  return counters && counters->startUnixNs ? *counters->startUnixNs : 0;
}

// Still the process that was stamped: running, and created at the same moment.
bool stillRuns(const processStamp& p) { return !processEnded(p.pid) && createdNs(p.pid) == p.createdNs; }

std::vector<processStamp> descendantsOf(const processStamp& root) {
  auto table = listProcessParents();
  if (!table || root.createdNs == 0) return {};
  return descendantsIn(*table, root, createdNs);
}

void addNew(std::vector<processStamp>& into, const std::vector<processStamp>& more) {
  for (const processStamp& p : more) {
    bool known = false;
    for (const processStamp& q : into) known = known || (q.pid == p.pid && q.createdNs == p.createdNs);
    if (!known) into.push_back(p);
  }
}

void terminateLeft(const std::vector<processStamp>& tree) {
  for (const processStamp& p : tree)
    if (stillRuns(p)) (void)terminateProcess(p.pid);
}

bool anyLeft(const std::vector<processStamp>& tree) {
  for (const processStamp& p : tree)
    if (stillRuns(p)) return true;
  return false;
}

}  // namespace

std::vector<processStamp> descendantsIn(const std::vector<processParent>& table, const processStamp& root,
                                        const std::function<int64_t(int64_t pid)>& createdOf) {
  std::vector<processStamp> found;
  std::vector<processStamp> parents{root};
  while (!parents.empty()) {
    processStamp parent = parents.back();
    parents.pop_back();
    for (const processParent& row : table) {
      if (row.parent != parent.pid || row.pid == parent.pid || row.pid == root.pid) continue;
      int64_t created = createdOf(row.pid);
      if (created == 0 || created < parent.createdNs) continue;
      bool seen = false;
      for (const processStamp& f : found) seen = seen || f.pid == row.pid;
      if (seen) continue;
      found.push_back({row.pid, created});
      parents.push_back(found.back());
    }
  }
  return found;
}

Result<stopResult> endProcess(int64_t pid, const std::string& executable, const stopTimes& times) {
  const std::string target = absoluteExecutable(executable);
  if (!imageMatches(pid, target)) return stopResult{};
  const processStamp root{pid, createdNs(pid)};
  std::vector<processStamp> tree = descendantsOf(root);
  const auto start = stopClock::now();
  const auto deadline = start + times.wait;
  const auto graceEnd = start + std::min(times.grace, times.wait);
  Error requestError;
  if (times.grace.count() > 0) requestError = requestProcessExit(pid);
  if (times.grace.count() > 0 && !requestError) {
    if (waitGone(pid, target, graceEnd)) {
      // Its children were asked too; what is left of them at the end of the grace period is not.
      while (anyLeft(tree) && stopClock::now() < graceEnd) std::this_thread::sleep_for(kStopPoll);
      terminateLeft(tree);
      return stopResult{stopOutcome::exited, {}};
    }
  }
  addNew(tree, descendantsOf(root));
  terminateProcessGroup(pid);
  if (Error e = terminateProcess(pid)) {
    if (imageMatches(pid, target)) return fail(e);
  }
  terminateLeft(tree);
  // The forced end gets a moment even when the grace period took the whole wait.
  (void)waitGone(pid, target, std::max(deadline, stopClock::now() + std::chrono::seconds(1)));
  return stopResult{stopOutcome::forced, requestError};
}

Error stopProcess(int64_t pid, const std::string& executable, std::chrono::milliseconds wait) {
  auto ended = endProcess(pid, executable, {wait, std::chrono::milliseconds(0)});
  return ended ? Error() : ended.error();
}

std::string formatMemoryMB(uint64_t bytes) { return sformat("%.1f MB", static_cast<double>(bytes) / 1048576.0); }

std::string formatLocalTimestamp(int64_t unixNs) {
  int64_t seconds = unixNs / 1000000000LL;
  if (unixNs % 1000000000LL < 0) --seconds;  // round toward the earlier second before 1970 too
  localTime t = toLocalTime(seconds);
  return sformat("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

processDetails processInfo(int64_t pid) {
  if (processEnded(pid)) return {};  // figures of a lingering process object describe nothing running
  return processInfoFrom(readProcessCounters(pid));
}

processDetails processInfoFrom(const std::optional<processCounters>& counters) {
  processDetails out;
  if (!counters) return out;
  if (counters->workingSetBytes) out.memory = formatMemoryMB(*counters->workingSetBytes);
  if (counters->startUnixNs) {
    out.startTime = formatLocalTimestamp(*counters->startUnixNs);
    out.runningTime = formatDuration(std::chrono::nanoseconds(nowUnixNanoseconds() - *counters->startUnixNs));
  }
  return out;
}

Result<int64_t> findTCPListenerPID(std::string_view table, int64_t rowSize, int64_t portOffset, int64_t pidOffset,
                                   int port) {
  if (table.size() < 4 || rowSize < 1 || portOffset < 0 || pidOffset < 0 || portOffset > rowSize - 4 ||
      pidOffset > rowSize - 4)
    return fail(Error::make("Windows TCP 监听表结构无效"));
  const uint64_t count = readLE32(table, 0);
  const uint64_t room = (table.size() - 4) / static_cast<uint64_t>(rowSize);
  if (room < count) return fail(Error::make("Windows TCP 监听表数据不完整"));
  for (uint64_t i = 0; i < count; ++i) {
    size_t row = 4 + static_cast<size_t>(i) * static_cast<size_t>(rowSize);
    size_t at = row + static_cast<size_t>(portOffset);
    int rowPort = (static_cast<unsigned char>(table[at]) << 8) | static_cast<unsigned char>(table[at + 1]);
    if (rowPort == port) return static_cast<int64_t>(readLE32(table, row + static_cast<size_t>(pidOffset)));
  }
  return 0;
}

portOwner portOwnerWith(int port, const std::function<Result<std::string>(int family)>& queryTable,
                        const std::function<Result<std::string>(int64_t pid)>& image) {
  Error remembered;
  for (const auto& layout : kTCPTableLayouts) {
    auto table = queryTable(layout.family);
    if (!table) {
      remembered = table.error();
      continue;
    }
    auto pid = findTCPListenerPID(*table, layout.rowSize, layout.portOffset, layout.pidOffset, port);
    if (!pid) return {0, "", pid.error()};
    if (*pid == 0) continue;
    auto path = image(*pid);
    if (!path) return {*pid, "", path.error()};
    return {*pid, *path, {}};
  }
  return {0, "", remembered};
}

portOwner portOwnerProcess(int port) {
  return portOwnerWith(port, [port](int family) { return queryTCPListenersFor(family, port); }, processImage);
}

}  // namespace korvo
