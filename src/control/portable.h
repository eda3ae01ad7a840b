#pragma once
// Portable mode: the main program as a hidden child of the manager, remembered in the PID file.
// The start, stop and restart commands, which choose between this and the registered service,
// are in service/main_program.h.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/app.h"

namespace korvo {

// The start's warning when the manager runs in a job that keeps its children (an SSH or WinRM
// session's) and lets none leave it.
inline constexpr const char* kSessionJobWarning =
    "当前会话的进程作业不允许子进程脱离，主程序会在本会话结束（注销、断开 SSH/WinRM）时随之退出；"
    "如需长期运行，请注册为系统服务（service install）";

Error startPortable(app& a, bool foreground);
// `force`: terminated at once, not asked to end first.
Error stopPortable(app& a, bool force = false);
// Ends the main program `pid` and its descendants within `wait`: asked first and given the grace
// period of a.limits (at most two thirds of `wait`), forced then; at once with `force`. The
// request and its outcome go to the operation log, a forced end after the request to the console too.
Error stopMainProcess(app& a, int64_t pid, std::chrono::milliseconds wait, bool force = false);
// The main program's executable must be a regular file; a link counts as missing.
Error ensureBinary(const app& a);
// What "started" means beyond a listening port: korvo.health.path of application.properties (white
// space trimmed). Without it the port alone counts.
struct readiness {
  bool ready = false;
  std::string lastAnswer;  // the health check's last answer ("HTTP 500", an error), for the message
  bool answered = false;   // the health request got a reply at all, whatever its status
};
// The port is listening and, with a health path, a GET of it on 127.0.0.1 answers 2xx within
// `timeout`.
readiness mainProgramReady(const app& a, int port, std::chrono::milliseconds timeout);
// One look within a wait that ends at `deadline`: a health request that the deadline cut short
// keeps the answer the look before got, which says more than the timeout.
readiness readyBefore(const app& a, int port, std::chrono::steady_clock::time_point deadline, const readiness& before);
// The message when the readiness wait ran out with the port listening but the check not passed;
// empty when there is no health path or the port was not listening.
std::string unhealthyMessage(const app& a, const readiness& last);
// The status code of an HTTP response's status line, or 0 when it is none.
int httpStatusOf(std::string_view response);

// The arguments the main program gets: its configuration, static files, log and database paths.
std::vector<std::string> programArgs(const app& a);

}  // namespace korvo
