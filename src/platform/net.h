#pragma once
// Plain TCP on the loopback interface: whether a port accepts connections, and a listener (the
// stand-in main program and tests listen with it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/unique_owner.h"

namespace korvo {

// Whether a TCP connection to host:port (an IPv4 address in dotted form) is accepted within the
// timeout. The connection is closed again at once.
bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout);

// One exchange on a new connection to host:port: sends `request`, then reads until the peer closes
// (or `limit` bytes have come), all within `timeout`. Fails with the system's error, or with
// ETIMEDOUT / WSAETIMEDOUT's when the time is up.
Result<std::string> tcpExchange(const std::string& host, int port, std::string_view request, size_t limit,
                                std::chrono::milliseconds timeout);

// A socket (a SOCKET on Windows, a descriptor elsewhere) as an integer, so this header needs no
// system one.
struct socketTraits {
  using type = intptr_t;
  static intptr_t invalid() noexcept { return -1; }
  static bool close(intptr_t handle) noexcept;
};
using uniqueSocket = uniqueOwner<socketTraits>;

// A listening TCP socket, closed with the value. Move-only.
class tcpListener {
 public:
  // Listens on host:port (port 0 picks a free one). The socket is not inherited by children.
  static Result<tcpListener> listen(const std::string& host, int port);
  int port() const { return port_; }
  // Waits for one connection and closes it at once.
  Error acceptOne();
  // Waits for one connection, reads what the peer sends up to an empty line (at most 64 KiB),
  // writes `answer(request)` back and closes it.
  Error answerOne(const std::function<std::string(const std::string& request)>& answer);

 private:
  uniqueSocket socket_;
  int port_ = 0;
};

}  // namespace korvo
