/*
 * Builds operation log lines and appends them to the log file. write() gathers the slow parts
 * first, then takes a lock file beside the log, rotates when the size limit is reached and stamps
 * the time under that lock. The mutex orders threads sharing one logger; the lock file orders
 * processes.
 */
#include "frame/oplog.h"

#include <chrono>

#include "frame/app.h"
#include "base/format.h"
#include "frame/lock.h"
#include "base/paths.h"
#include "base/redact.h"
#include "frame/timestamp.h"
#include "platform/fs.h"
#include "platform/identity.h"
#include "platform/process.h"
#include "platform/system.h"
#include "base/target.h"

namespace korvo {

std::string currentUserFrom(std::string_view account, std::string_view username, std::string_view user) {
  if (!account.empty()) return std::string(account);
  if (!username.empty()) return std::string(username);
  if (!user.empty()) return std::string(user);
  return "unknown";
}

std::string currentUser() {
  auto account = accountName();
  return currentUserFrom(account ? *account : std::string(), environmentValue("USERNAME"), environmentValue("USER"));
}

namespace {

// The line up to its time, which is taken under the write lock so that lines stay in order.
std::string lineAfterTime(std::string_view level, std::string_view command, std::string_view user,
                          std::string_view host, int64_t pid, std::string_view message) {
  std::string oneLine(message);
  // Each break character becomes its own space, so "a\r\nb" gets two, and redactText sees a single
  // line.
  for (char& c : oneLine)
    if (c == '\r' || c == '\n') c = ' ';
  return sformat(" level=%s command=%s manager=%s os=%s user=%s host=%s pid=%d message=%q\n", level,
                 safeLogValue(command), safeLogValue(managerVersion), kTargetOS, safeLogValue(user),
                 safeLogValue(host), pid, redactText(oneLine));
}

}  // namespace

std::string operationLogLine(std::string_view time, std::string_view level, std::string_view command,
                             std::string_view user, std::string_view host, int64_t pid, std::string_view message) {
  return std::string(time) + lineAfterTime(level, command, user, host, pid, message);
}

void operationLogger::write(std::string_view level, std::string_view command, std::string_view message) {
  std::lock_guard<std::mutex> guard(mu_);
  // Everything slow happens before the write lock, which other processes wait for.
  std::string rest = lineAfterTime(level, command, currentUser(), hostName(), currentProcessID(), message);
  std::string dir = dirName(path_);
  auto dirInfo = lstatPath(dir);
  // A link to a directory also lands here, since lstatPath does not follow it; makeDirs does, and
  // returns success at once.
  if (!dirInfo || dirInfo->kind != fileKind::directory) {
    if (makeDirs(dir, 0755)) return;
  }
  auto lock = acquireFileLockWithin(path_ + ".lock", std::chrono::milliseconds(500));
  if (!lock) return;
  auto info = lstatPath(path_);
  // Measured under the lock, so a process that waited sees the fresh file and does not rotate
  // again. A file one byte short of the limit still takes a whole line; the next write rotates it.
  if (info && info->exists() && info->size >= kOperationLogLimit) rotate();
  auto out = openAppend(path_, 0640);
  if (!out) return;
  (void)out->write(nowRFC3339() + rest);
  (void)out->close();
}

void operationLogger::rotate() {
  (void)removeFile(sformat("%s.%d", path_, kOperationLogKeep));
  // Starts with .4 to .5 and ends with .1 to .2; the other way round, .1 would replace .2 before
  // it had moved.
  for (int n = kOperationLogKeep - 1; n >= 1; --n)
    (void)renameReplace(sformat("%s.%d", path_, n), sformat("%s.%d", path_, n + 1));
  (void)renameReplace(path_, path_ + ".1");
}

}  // namespace korvo
