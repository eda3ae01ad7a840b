#pragma once
// What the operating system knows about other processes, listening TCP ports and disk space.
// Every call asks afresh and closes whatever it opened; nothing is kept between calls.
// The logic built on these (identity test, search order, waits, messages) is in control/main_process.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvo {

// The full path of the process's executable: the drive-letter form on Windows
// (QueryFullProcessImageNameW with query-limited-information access), /proc/<pid>/exe elsewhere
// (without the " (deleted)" that Linux adds once the file has been replaced or removed).
// A process that cannot be opened gives the system's error.
Result<std::string> processImage(int64_t pid);

// The arguments a process was started with, its program name first: /proc/<pid>/cmdline, or on
// Windows the command line in the process's parameter block split by the CommandLineToArgvW
// rules. Fails with the system's error when the process cannot be read (another user's process).
Result<std::vector<std::string>> processCommandLine(int64_t pid);

// Every process ID in the platform's own order (one Toolhelp snapshot; the /proc directory).
// Fails only when no list can be taken.
Result<std::vector<int64_t>> listProcesses();

struct processCounters {
  std::optional<uint64_t> workingSetBytes;  // WorkingSetSize; resident set size elsewhere
  std::optional<int64_t> startUnixNs;       // creation time, nanoseconds since 1970-01-01 UTC
};
// Memory and creation time of a process; nullopt when it cannot be opened for the query
// (query-limited information on Windows; on Linux a zombie or a process that has released its
// memory). Either field is empty when only that part cannot be read (on Windows the memory also
// needs the right to read the process's memory, 0x0010).
std::optional<processCounters> readProcessCounters(int64_t pid);

// Whether the process has ended while its process object still lingers: Windows keeps it while
// anyone holds a handle to it, and Wine for a moment after TerminateProcess, so its image and
// times can still be read; Linux keeps a zombie until its parent reaps it. False when it runs or
// cannot be looked at.
bool processEnded(int64_t pid);
// Whether no process runs under `pid`: none has it, or only an ended one lingers. False when one
// runs or the answer is unclear (no right to look), so that what it owns is never taken.
bool processGone(int64_t pid);

// Whether the process is on its way out but not yet ended: Linux takes a dying process's memory,
// and with it the executable link, before it closes its files and listening sockets. Always false
// on Windows, where the image stays readable until the process has ended.
bool processExiting(int64_t pid);

// Forcibly ends a process (TerminateProcess with exit status 1; SIGKILL elsewhere), without a
// gentler request first. A failure to open the process is the system's error unchanged; a failed
// termination reads "停止进程失败: %w".
Error terminateProcess(int64_t pid);

// Bytes free to the calling user on the volume of `path` (GetDiskFreeSpaceExW; statvfs f_bavail).
// A path with a NUL character fails with the platform's invalid-argument error.
Result<uint64_t> availableDisk(const std::string& path);
// A name for the volume that holds `path`, equal for two paths on the same volume (the mount point
// from GetVolumePathNameW, letter case folded; st_dev on POSIX).
Result<std::string> volumeOf(const std::string& path);
// The unit in which the volume of `path` hands out space (the cluster; the fragment size on POSIX):
// a file takes its size rounded up to it.
Result<uint64_t> allocationUnit(const std::string& path);

// Address-family values and the layouts of GetExtendedTcpTable's owner-PID rows
// (MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID), of which only the port and PID are read.
inline constexpr int kAddressFamilyIPv4 = 2;
inline constexpr int kAddressFamilyIPv6 = 23;
struct tcpTableLayout {
  int family;
  int64_t rowSize;
  int64_t portOffset;  // 4 bytes, the first two the port in network byte order
  int64_t pidOffset;   // 4 bytes, little-endian
};
inline constexpr tcpTableLayout kTCPTableLayouts[] = {
    {kAddressFamilyIPv4, 24, 8, 20},
    {kAddressFamilyIPv6, 56, 20, 52},
};
inline constexpr uint64_t kMaxTCPTableBytes = 64ull << 20;

// The listening TCP sockets of one address family with their owning PIDs, as the bytes of
// GetExtendedTcpTable(TCP_TABLE_OWNER_PID_LISTENER): a 4-byte little-endian row count, then the
// rows of the layout above. Linux builds the same table from /proc/net/tcp{,6} and the socket
// inodes in /proc/<pid>/fd; a socket whose owner cannot be seen has PID 0.
// Fails with the system's error, or "Windows TCP 监听表大小异常: %d" for a size outside 4 … 64 MiB.
Result<std::string> queryWindowsTCPListeners(int addressFamily);

// The same table for a search by port: where finding owners is costly (Linux walks every
// process's descriptors) only the rows on `port` carry their PID; Windows ignores the port.
Result<std::string> queryTCPListenersFor(int addressFamily, int port);

// --- Pure helpers over bytes, built on every target so they are tested everywhere. ---

// No error when 4 <= size <= 64 MiB, else "Windows TCP 监听表大小异常: %d".
Error checkTCPTableSize(uint64_t size);

struct tcpListenerRow {
  uint16_t port = 0;
  uint32_t pid = 0;
};
// A table in the GetExtendedTcpTable form; bytes outside the port and PID fields are zero.
std::string encodeTCPListenerTable(const tcpTableLayout& layout, const std::vector<tcpListenerRow>& rows);

struct procNetListener {
  uint16_t port = 0;
  uint64_t inode = 0;
};
// The listening sockets (state 0A) of a /proc/net/tcp or /proc/net/tcp6 file, in file order.
// Lines that do not parse are skipped.
std::vector<procNetListener> parseProcNetTCPListeners(std::string_view bytes);
// The state letter of /proc/<pid>/stat (field 3: 'R', 'S', 'Z' ...); nullopt if malformed.
std::optional<char> parseProcStatState(std::string_view bytes);
// The start time of /proc/<pid>/stat in clock ticks after boot (field 22); nullopt if malformed.
std::optional<uint64_t> parseProcStatStartTicks(std::string_view bytes);
// "VmRSS:" of /proc/<pid>/status in bytes; nullopt if missing.
std::optional<uint64_t> parseProcStatusRSS(std::string_view bytes);
// "btime" of /proc/stat: boot time in seconds since 1970; nullopt if missing.
std::optional<int64_t> parseProcStatBootTime(std::string_view bytes);

}  // namespace korvo
