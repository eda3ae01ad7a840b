#pragma once
// diagnose: a fixed series of read-only checks over the installation and its surroundings, one
// result line each, a summary row, and exit status 1 when any check failed (warnings do not count).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/app.h"

namespace korvo {

inline constexpr int kCheckPass = 0;
inline constexpr int kCheckWarning = 1;
inline constexpr int kCheckFailure = 2;

// Below this many free bytes on the install root's volume the disk check warns (512 MiB).
inline constexpr uint64_t kLowDiskBytes = 536870912;
// More backups than this, or backups taking more than a fifth of the free space, draw a warning.
inline constexpr int kBackupCountWarning = 10;

struct diagnosticCheck {
  std::string name;
  std::string detail;
  int level = kCheckPass;
  bool operator==(const diagnosticCheck&) const = default;
};

// The checks' lines, a summary row, and exit status 1 when any check failed.
Error diagnose(app& a);

struct diagnosisCounts {
  int total = 0;
  int warnings = 0;
  int failures = 0;
};
diagnosisCounts countChecks(const std::vector<diagnosticCheck>& checks);
// The checks with the operation-log entries around them, as diagnose records them.
std::vector<diagnosticCheck> runDiagnosis(app& a);
// The checks' lines and the summary row; exit status 1 when any check failed.
Error printDiagnosis(app& a, const std::vector<diagnosticCheck>& checks);

// Every check in its fixed order; never fails, each problem becomes a result. The checks the
// installation owes come first, then warnings of the tool's own (service host, service command
// line, staged manager, backup space).
std::vector<diagnosticCheck> localDiagnosticChecks(const app& a);

// --- Single checks, for tests and for the list above. ---

// 系统服务: the state as read, or the query's error as a failure.
diagnosticCheck serviceCheck(const Result<serviceState>& state);

// 进程状态 from what findProcess answered, the service state as far as it was read, and the
// configured port as parsed (nullopt when the text was no integer). The port is probed here.
diagnosticCheck processCheck(const Result<int64_t>& pid, const serviceState& service, std::optional<int64_t> port);

// 服务宿主: the host copy of a registered service against the manager it should copy (the staged
// one when there is one, else the installed one); nothing when they agree.
std::optional<diagnosticCheck> serviceHostWarning(const app& a);

// Whether the service's command line leaves a program path holding white space unquoted, so
// that Windows would try each space-cut prefix of it as a program first.
bool unquotedServiceCommandLine(std::string_view commandLine);
std::optional<diagnosticCheck> serviceCommandLineWarning(std::string_view commandLine);

// 待替换管理器: bin/korvo-manager.new(.exe) staged by an update or restore and not yet put in place.
std::optional<diagnosticCheck> stagedManagerWarning(const app& a);

// 备份占用: more than ten backup directories, or backups larger than a fifth of `freeBytes`
// (not judged when the free space is unknown).
std::optional<diagnosticCheck> backupSpaceWarning(const app& a, std::optional<uint64_t> freeBytes);

// 控制台编码: a console whose output code page (0: none) cannot show Chinese; and, when standard
// output is redirected, any code page but UTF-8: the shell that reads the redirection (PowerShell,
// cmd) decodes our UTF-8 bytes in that code page, so even 936 garbles them.
std::optional<diagnosticCheck> consoleEncodingWarning(uint32_t codePage, bool outputRedirected);

}  // namespace korvo
