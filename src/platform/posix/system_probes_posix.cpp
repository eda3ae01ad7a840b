#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/format.h"
#include "platform/posix/descriptors.h"
#include "platform/syserror.h"
#include "platform/system_probes.h"

namespace korvo {
namespace {

std::string procPath(int64_t pid, const char* leaf) { return "/proc/" + std::to_string(pid) + "/" + leaf; }

// /proc files report a size of 0, so they are read until the end.
Result<std::string> readProcFile(const std::string& path) {
  uniqueDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(systemErrorFrom(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemErrorFrom(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(systemErrorFrom(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<int64_t> numericName(const char* name) {
  int64_t v = 0;
  const char* end = name + std::strlen(name);
  auto [p, ec] = std::from_chars(name, end, v);
  if (ec != std::errc() || p != end || name == end) return std::nullopt;
  return v;
}

// Which process holds each of the socket inodes, from the links in /proc/<pid>/fd. Processes of
// other users cannot be looked into; their sockets keep PID 0.
std::unordered_map<uint64_t, uint32_t> socketOwners(const std::vector<procNetListener>& listeners) {
  std::unordered_map<uint64_t, uint32_t> owners;
  for (const auto& l : listeners) owners.emplace(l.inode, 0);
  size_t missing = owners.size();
  if (missing == 0) return owners;
  auto pids = listProcesses();
  if (!pids) return owners;
  char link[64];
  for (int64_t pid : *pids) {
    if (missing == 0) break;
    std::string dir = procPath(pid, "fd");
    uniqueDirectory d(::opendir(dir.c_str()));
    if (!d) continue;
    int dfd = ::dirfd(d.get());
    while (struct dirent* e = ::readdir(d.get())) {
      if (e->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      std::string_view target(link, static_cast<size_t>(n));
      if (target.rfind("socket:[", 0) != 0 || target.back() != ']') continue;
      std::string_view digits = target.substr(8, target.size() - 9);
      uint64_t inode = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
      if (ec != std::errc() || p != digits.data() + digits.size()) continue;
      auto it = owners.find(inode);
      if (it == owners.end() || it->second != 0) continue;
      it->second = static_cast<uint32_t>(pid);
      if (--missing == 0) break;
    }
  }
  return owners;
}

int pidfdOpen(int64_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

long pidfdSendKill(int pidfd) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Result<std::string> processImage(int64_t pid) {
  if (pid <= 0) return fail(systemErrorFrom(ESRCH));
  const std::string exe = procPath(pid, "exe");
  auto image = readLink(exe);
  if (!image) return image;
  // The kernel marks an executable replaced by a rename (what an update does) or removed with this
  // suffix. A file whose own name ends so is still the same file as the link's target.
  constexpr std::string_view kDeleted = " (deleted)";
  if (image->size() > kDeleted.size() && image->ends_with(kDeleted)) {
    struct stat named {}, running {};
    bool sameFile = ::stat(image->c_str(), &named) == 0 && ::stat(exe.c_str(), &running) == 0 &&
                    named.st_dev == running.st_dev && named.st_ino == running.st_ino;
    if (!sameFile) image->resize(image->size() - kDeleted.size());
  }
  return image;
}

Result<std::vector<std::string>> processCommandLine(int64_t pid) {
  if (pid <= 0) return fail(systemErrorFrom(ESRCH));
  auto bytes = readProcFile(procPath(pid, "cmdline"));
  if (!bytes) return fail(bytes.error());
  std::vector<std::string> args;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

Result<std::vector<int64_t>> listProcesses() {
  uniqueDirectory d(::opendir("/proc"));
  if (!d) return fail(systemErrorFrom(errno));
  std::vector<int64_t> pids;
  while (struct dirent* e = ::readdir(d.get())) {
    if (auto pid = numericName(e->d_name)) pids.push_back(*pid);
  }
  return pids;
}

namespace {
// Zombie or dead: ended, though not yet reaped by its parent.
bool endedState(char state) { return state == 'Z' || state == 'X'; }

// A process's first thread shows as a zombie as soon as it has exited, while its other threads may
// still be ending and holding the files (and sockets) they all share.
bool otherThreadsLeft(int64_t pid) {
  DIR* dir = ::opendir(procPath(pid, "task").c_str());
  if (dir == nullptr) return false;
  int threads = 0;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++threads;
  ::closedir(dir);
  return threads > 1;
}
}  // namespace

std::optional<processCounters> readProcessCounters(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readProcFile(procPath(pid, "stat"));
  if (!stat) return std::nullopt;
  // A process that has ended but is not yet reaped is gone for every purpose of ours.
  auto state = parseProcStatState(*stat);
  if (!state || endedState(*state)) return std::nullopt;
  processCounters out;
  if (auto status = readProcFile(procPath(pid, "status"))) out.workingSetBytes = parseProcStatusRSS(*status);
  // Without an address space the process is already on its way out (its executable link is gone
  // too), so it is treated as gone rather than reported half.
  if (!out.workingSetBytes) return std::nullopt;
  auto ticks = parseProcStatStartTicks(*stat);
  auto procStat = readProcFile("/proc/stat");
  long hz = ::sysconf(_SC_CLK_TCK);
  if (ticks && procStat && hz > 0) {
    if (auto boot = parseProcStatBootTime(*procStat)) {
      out.startUnixNs = *boot * 1000000000LL + static_cast<int64_t>(*ticks * (1000000000ULL / static_cast<uint64_t>(hz)));
    }
  }
  return out;
}

bool processEnded(int64_t pid) {
  if (pid <= 0) return false;
  auto stat = readProcFile(procPath(pid, "stat"));
  if (!stat) return false;
  auto state = parseProcStatState(*stat);
  return state && endedState(*state) && !otherThreadsLeft(pid);
}

bool processGone(int64_t pid) {
  if (pid <= 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  return processEnded(pid);
}

bool processExiting(int64_t pid) {
  if (pid <= 0) return false;
  auto stat = readProcFile(procPath(pid, "stat"));
  if (!stat) return false;
  auto state = parseProcStatState(*stat);
  if (!state) return false;
  if (endedState(*state)) return otherThreadsLeft(pid);
  return !readLink(procPath(pid, "exe"));
}

Error terminateProcess(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return systemErrorFrom(ESRCH);
  // A process descriptor pins the process, so a PID reused between the check and the kill is not hit.
  uniqueDescriptor pidfd(pidfdOpen(pid));
  if (!pidfd && errno != ENOSYS) return systemErrorFrom(errno);
  long rc = pidfd ? pidfdSendKill(pidfd.get()) : ::kill(static_cast<pid_t>(pid), SIGKILL);
  int err = errno;
  if (rc != 0) return errorf("停止进程失败: %w", systemErrorFrom(err));
  return {};
}

Result<uint64_t> availableDisk(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemErrorFrom(EINVAL));
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return fail(systemErrorFrom(errno));
  return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

Result<uint64_t> allocationUnit(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemErrorFrom(EINVAL));
  struct statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return fail(systemErrorFrom(errno));
  return static_cast<uint64_t>(s.f_frsize ? s.f_frsize : s.f_bsize);
}

Result<std::string> volumeOf(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(systemErrorFrom(EINVAL));
  struct stat s {};
  if (::stat(path.c_str(), &s) != 0) return fail(systemErrorFrom(errno));
  return std::to_string(static_cast<unsigned long long>(s.st_dev));
}

namespace {

// onlyPort < 0: owners of every row.
Result<std::string> listenerTable(int addressFamily, int onlyPort) {
  const tcpTableLayout* layout = nullptr;
  for (const auto& l : kTCPTableLayouts)
    if (l.family == addressFamily) layout = &l;
  if (layout == nullptr) return fail(systemErrorFrom(EAFNOSUPPORT));
  auto bytes = readProcFile(addressFamily == kAddressFamilyIPv4 ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!bytes) return fail(bytes.error());
  auto listeners = parseProcNetTCPListeners(*bytes);
  std::vector<procNetListener> wanted;
  for (const auto& l : listeners)
    if (onlyPort < 0 || l.port == onlyPort) wanted.push_back(l);
  auto owners = socketOwners(wanted);
  std::vector<tcpListenerRow> rows;
  for (const auto& l : listeners) {
    auto it = owners.find(l.inode);
    rows.push_back({l.port, it == owners.end() ? 0u : it->second});
  }
  std::string table = encodeTCPListenerTable(*layout, rows);
  if (Error e = checkTCPTableSize(table.size())) return fail(e);
  return table;
}

}  // namespace

Result<std::string> queryWindowsTCPListeners(int addressFamily) { return listenerTable(addressFamily, -1); }

Result<std::string> queryTCPListenersFor(int addressFamily, int port) { return listenerTable(addressFamily, port); }

}  // namespace korvo
