#pragma once
// Which process is the main program of this installation, and the few things done to it.
//
// Identity is the one rule: a process belongs to the installation only when the full path of its
// executable equals the installation's main program path, compared as the platform compares file
// names (letter case ignored by Unicode simple case folding on Windows, exactly on Linux). A PID
// from the PID file, the process list or the port table is trusted only after this test, and
// nothing is stopped without it, so a reused PID is neither reported nor killed.
//
// The operating-system operations come from platform/system_probes.h and are part of this interface:
//   Result<std::string> processImage(int64_t pid)        full path of a process's executable
//   Result<std::string> queryWindowsTCPListeners(int af)  listener table bytes (af 2 IPv4, 23 IPv6)
//   Result<uint64_t>    availableDisk(const std::string& path)  bytes free to the calling user
// A PID is a signed integer; 0 means that no process was found.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "platform/system_probes.h"

namespace korvo {

// The identity test on two paths: `image` (as the system reports it) equals `executable` made
// absolute against the current directory and cleaned, letter case ignored on Windows only; or,
// spelled otherwise, both open and are the same file (volume serial number and file ID; device
// and inode). Two spellings that cannot both be opened are compared as text alone.
bool sameExecutable(std::string_view image, const std::string& executable);

// Whether the process `pid` runs `executable` (false when its path cannot be read).
bool processMatches(int64_t pid, const std::string& executable);

// The main program of this installation, or 0: first the PID in `pidFile` (white space trimmed,
// decimal), then every process in the platform's order. A missing, unreadable or malformed PID
// file, or a link, pipe or other special file in its place, only leads to the walk. A run of the
// main program whose first argument is "--version" or "reset-admin" is passed over: it is no
// server. Fails only when no process list can be taken.
// Callers pass `binary` and `pidFile` of `app`.
Result<int64_t> findProcess(const std::string& executable, const std::string& pidFile);

// Foreground: runs the program attached to our own standard streams in `workDir`, waits for it
// and returns 0, or the run's error ("exit status %d" for a non-zero status). Background: starts
// it hidden and detached (no console window, standard streams on the null device), returns its
// PID at once and keeps no handle. A failure to start is returned unchanged.
// `breakaway`: in the background, outside the job the caller runs in (startBackground's).
Result<int64_t> startProcess(const std::string& executable, const std::vector<std::string>& args,
                             const std::string& workDir, bool foreground, bool breakaway = false);

// How a process tree is ended: asked first (requestProcessExit) and given `grace` to end on its
// own, then forcibly, all within `wait`. A zero grace forces at once.
struct stopTimes {
  std::chrono::milliseconds wait{30000};
  std::chrono::milliseconds grace{0};
};
enum class stopOutcome { notRunning, exited, forced };
struct stopResult {
  stopOutcome outcome = stopOutcome::notRunning;
  Error requestError;  // why the request could not be sent (the termination followed at once)
};

// Ends `pid` if it still is `executable`, with its descendants (children and theirs, each created
// no earlier than its parent, so a reused PID is never taken), and waits up to times.wait (looking
// every 100 ms) for it to be gone. A request that cannot be sent, or a grace period run out, leads
// to the forced termination; descendants still there once the main program is gone (and the grace
// period over) are forced too. Not an error: a PID that is not (or no longer) the main program,
// nor one that survives the wait; the errors are a failed open (unchanged) and "停止进程失败: %w".
Result<stopResult> endProcess(int64_t pid, const std::string& executable, const stopTimes& times);

// endProcess without a grace period.
// Callers use 2 s (a start whose PID cannot be recorded), 5 s (recovery) and 30 s (stop, service).
Error stopProcess(int64_t pid, const std::string& executable, std::chrono::milliseconds wait);

// A process and its creation time (nanoseconds since 1970; 0 when unknown).
struct processStamp {
  int64_t pid = 0;
  int64_t createdNs = 0;
};
// The descendants of `root` in `table`, parents before children: a process counts only when it
// was created no earlier than the parent it names, so a child whose parent's PID has been reused
// by a later process is not taken for the new one's. `createdOf` gives a creation time (0 unknown:
// such a process is left out).
std::vector<processStamp> descendantsIn(const std::vector<processParent>& table, const processStamp& root,
                                        const std::function<int64_t(int64_t pid)>& createdOf);

struct processDetails {
  std::string memory;       // working set as "%.1f MB" (units of 2^20 bytes)
  std::string startTime;    // local time "2025-03-01 08:05:09"
  std::string runningTime;  // formatDuration of the time since the start
};
// Never fails: each text is empty when it cannot be read (all three when the process cannot be
// opened; both times when only the creation time is missing).
processDetails processInfo(int64_t pid);
// The same texts from counters already read (nullopt: the process could not be opened).
processDetails processInfoFrom(const std::optional<processCounters>& counters);

// The PID of the first row of a listener table whose local port is `port`, or 0. Fails with
// "Windows TCP 监听表结构无效" when the layout does not fit and "Windows TCP 监听表数据不完整" when
// the table holds fewer rows than its count says.
Result<int64_t> findTCPListenerPID(std::string_view table, int64_t rowSize, int64_t portOffset, int64_t pidOffset,
                                   int port);

// Who listens on a TCP port: IPv4 first, then IPv6. A table that cannot be read is remembered and
// the next family tried; a found PID comes with its executable path, or with an empty path and
// processImage's error. Nothing found: PID 0 and the error remembered last (none if both tables
// were read). The owner may be any program; no identity test is made.
struct portOwner {
  int64_t pid = 0;
  std::string path;
  Error error;
};
portOwner portOwnerProcess(int port);

// --- Pieces of the above exposed for tests and other callers. ---

// portOwnerProcess over the given table query and path look-up.
portOwner portOwnerWith(int port, const std::function<Result<std::string>(int family)>& queryTable,
                        const std::function<Result<std::string>(int64_t pid)>& image);
// "%.1f MB" of bytes / 2^20.
std::string formatMemoryMB(uint64_t bytes);
// A moment (nanoseconds since 1970 UTC) in local time as "YYYY-MM-DD HH:MM:SS".
std::string formatLocalTimestamp(int64_t unixNs);
// The PID file's content as a PID: trimmed, a decimal integer with an optional sign; nullopt otherwise.
std::optional<int64_t> parsePIDText(std::string_view text);

}  // namespace korvo
