// logs: the end of the main program's log (or of the operation log), then the file followed live.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "control/logs.h"
#include "frame/app.h"
#include "base/format.h"
#include "platform/fs.h"
#include "platform/stdio.h"

namespace korvo {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Copies everything the file holds from its current position to `out`; returns the bytes copied.
Result<uint64_t> copyRest(file& f, writer& out) {
  uint64_t copied = 0;
  for (;;) {
    auto chunk = f.read(kReadChunk);
    if (!chunk) return fail(chunk.error());
    if (chunk->empty()) return copied;
    out.write(*chunk);
    copied += chunk->size();
  }
}

// The last `count` lines of the content, joined by line feeds as they were.
std::string_view lastLines(std::string_view content, int64_t count) {
  int64_t pieces = 1;
  for (char c : content)
    if (c == '\n') ++pieces;
  int64_t lines = pieces - (!content.empty() && content.back() == '\n' ? 1 : 0);
  if (content.empty()) lines = 0;
  int64_t drop = lines - count;
  size_t at = 0;
  for (; drop > 0; --drop) at = content.find('\n', at) + 1;
  return content.substr(at);
}

// Waits one poll; false once a stop has been requested, which ends the wait at once.
bool sleepUnlessStopped(std::chrono::milliseconds poll, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock lock(m);
  (void)wake.wait_for(lock, stop, poll, [] { return false; });
  return !stop.stop_requested();
}

// Until stopped: every poll, copy what has been added; start over when the file has shrunk.
void follow(const std::string& path, file f, uint64_t position, writer& out, std::chrono::milliseconds poll,
            const std::stop_token& stop) {
  for (;;) {
    if (!sleepUnlessStopped(poll, stop)) return;
    auto info = statPath(path);
    if (!info || !info->exists()) continue;
    if (info->size < position) {
      (void)f.close();
      f = file();
      position = 0;
    }
    if (!f.isOpen()) {
      auto reopened = openRead(path);
      if (!reopened) continue;
      f = std::move(*reopened);
    }
    if (f.seek(position)) continue;
    auto copied = copyRest(f, out);
    if (copied) position += *copied;
  }
}

}  // namespace

std::optional<int64_t> parseLineCount(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (negative || n < 1) return std::nullopt;
  return n;
}

namespace {

// The reason alone: the system's own text repeats the path the message already names.
std::string openFailureReason(const Error& e) {
  if (e.is(systemErrorKind::notFound)) return "文件不存在";
  if (e.is(systemErrorKind::accessDenied)) return "没有读取权限";
  if (e.is(systemErrorKind::sharingViolation)) return "文件正被其他程序占用";
  if (auto sys = e.systemCause()) return sformat("系统错误 %d", sys->code);
  return e.message();
}

}  // namespace

Error showLogs(app& a, const logRequest& request, std::stop_token stop) {
  std::string path = request.manager ? a.logger.path() : a.logFile();
  auto opened = openRead(path);
  if (!opened) return Error::wrap(sformat("无法打开日志 %s: %s", path, openFailureReason(opened.error())), opened.error());
  file f = std::move(*opened);
  std::string content;
  for (;;) {
    auto chunk = f.read(kReadChunk);
    if (!chunk) return chunk.error();
    if (chunk->empty()) break;
    content += *chunk;
  }
  a.out.write(lastLines(content, request.lines));
  if (!request.follow) {
    if (!content.empty() && content.back() != '\n') a.out.write("\n");
    (void)f.close();  // everything asked for is printed; a failed close of a read-only file changes nothing
    return {};
  }
  a.errOut.write(sformat("正在跟踪 %s，按 Ctrl+C 退出\n", path));
  follow(path, std::move(f), content.size(), a.out, a.limits.logFollowPoll, stop);
  return {};
}

}  // namespace korvo
