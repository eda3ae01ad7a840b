#pragma once
// The main program's TCP port: the configured number, whether it is taken, who holds it, and the
// console question that moves the main program to another port.
#include <optional>
#include <string>
#include <string_view>

#include "control/main_process.h"
#include "base/error.h"

namespace korvo {

class app;
class lineReader;

inline constexpr int kDefaultPort = 8080;

// server.port of application.properties, 8080 when missing or not from 1 to 65535.
int configuredPort(const app& a);
// Asks on a console for another port when `port` is held; the accepted one replaces it.
Error resolvePortConflict(app& a, int& port);

// A port number as typed or configured: a decimal integer (optional sign, white space trimmed)
// from 1 to 65535; nullopt otherwise.
std::optional<int> parsePort(std::string_view text);

// Whether something accepts TCP connections on 127.0.0.1 at the port within 300 ms.
bool portListening(int port);

// Who holds the port, for messages: "PID: %d，程序路径: %s" and its variants.
std::string portOwnerDescription(int port);
// The same text for an owner already looked up.
std::string describePortOwner(const portOwner& owner);
// "端口 %d 正被其他进程占用（%s）".
std::string portConflictDescription(int port);

// resolvePortConflict over a given line reader: `interactive` says whether standard input is a
// console. The question and the port prompt go to standard error (errOut of the app); a port
// accepted is written to server.port and replaces `port`.
Error resolvePortConflictWith(app& a, lineReader& in, bool interactive, int& port);

}  // namespace korvo
