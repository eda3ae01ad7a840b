#include "control/port.h"

#include <chrono>

#include "console/linereader.h"
#include "console/prompt.h"
#include "frame/app.h"
#include "base/format.h"
#include "frame/properties.h"
#include "platform/net.h"
#include "platform/stdio.h"

namespace korvo {

namespace {
constexpr auto kConnectTimeout = std::chrono::milliseconds(300);

// The same error for a no, an empty port and the end of input, which all leave server.port as it
// was.
Error cancelled() { return Error::make("已取消启动"); }
}  // namespace

std::optional<int> parsePort(std::string_view text) {
  auto value = parsePIDText(text);
  // The range is checked on the 64-bit value, before the cast to int: "+8080" passes, "65536" and
  // "-1" do not.
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}

int configuredPort(const app& a) {
  auto configured = parsePort(readProperties(a.properties).get("server.port"));
  return configured ? *configured : kDefaultPort;
}

bool portListening(int port) { return tcpConnects("127.0.0.1", port, kConnectTimeout); }

std::string describePortOwner(const portOwner& owner) {
  if (!owner.path.empty()) return sformat("PID: %d，程序路径: %s", owner.pid, owner.path);
  if (owner.pid != 0) {
    if (owner.error) return sformat("PID: %d，程序路径不可读: %v", owner.pid, owner.error);
    return sformat("PID: %d，程序路径不可读", owner.pid);
  }
  // Reached with PID 0: no owner was found, and the error, if set, tells why the lookup failed.
  if (owner.error) return sformat("无法识别占用程序: %v", owner.error);
  return "无法识别占用程序";
}

std::string portOwnerDescription(int port) { return describePortOwner(portOwnerProcess(port)); }

std::string portConflictDescription(int port) {
  return sformat("端口 %d 正被其他进程占用（%s）", port, portOwnerDescription(port));
}

Error resolvePortConflictWith(app& a, lineReader& in, bool interactive, int& port) {
  if (!interactive) return errorf("端口 %d 已被占用；当前不是交互终端，无法询问新端口", port);
  auto change = menuConfirm(in, a.errOut, portConflictDescription(port) + "，是否修改 Korvo 端口？");
  if (!change) return change.error().isEndOfInput() ? cancelled() : change.error();
  if (!*change) return cancelled();
  for (;;) {
    auto line = menuInput(in, a.errOut, "请输入新端口（1-65535，回车取消）: ");
    if (!line) return line.error().isEndOfInput() ? cancelled() : line.error();
    if (line->empty()) return cancelled();
    auto candidate = parsePort(*line);
    if (!candidate || portListening(*candidate)) {
      a.errOut.write("端口无效或已占用\n");
      continue;
    }
    // The file is written first, so `port` changes only once the new number is stored; after a
    // failed write the caller keeps the old one.
    if (Error e = updateProperty(a.properties, "server.port", std::to_string(*candidate))) return e;
    port = *candidate;
    return {};
  }
}

Error resolvePortConflict(app& a, int& port) {
  auto in = newStandardInputReader();
  return resolvePortConflictWith(a, *in, terminalAttached(standardStream::input), port);
}

}  // namespace korvo
