/*
 * Wraps one operation in its optional lock and its pair of log lines, handing the body's own error
 * back unchanged.
 */
#include "frame/logged_run.h"

#include <chrono>

#include "base/duration.h"
#include "base/format.h"
#include "frame/lock.h"

namespace korvo {

Error runLogged(app& a, const std::string& loggedCommand, const std::string& startMessage, bool takeLock,
                const std::function<Error()>& body) {
  auto started = std::chrono::steady_clock::now();
  fileLock lock;
  if (takeLock) {
    auto taken = acquireFileLock(a.lockFile);
    // A refused lock returns before the start line, so neither the body nor this function's
    // logging runs.
    if (!taken) return taken.error();
    lock = std::move(*taken);
  }
  a.logger.write("INFO", loggedCommand, startMessage);
  Error result = body();
  std::string elapsed = logDuration(std::chrono::steady_clock::now() - started);
  if (result) {
    a.logger.write("ERROR", loggedCommand, sformat("失败 duration=%s error=%v", elapsed, result));
  } else {
    a.logger.write("INFO", loggedCommand, sformat("完成 duration=%s", elapsed));
  }
  // Released only after the outcome is logged, so another locked run cannot start in between.
  lock.release();
  return result;
}

}  // namespace korvo
