#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

bool loopbackAddress(const std::string& host, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  return port >= 0 && port <= 65535 && ::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

}  // namespace

bool socketTraits::close(intptr_t handle) noexcept { return ::close(static_cast<int>(handle)) == 0; }

bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!loopbackAddress(host, port, &addr)) return false;
  uniqueSocket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  int s = static_cast<int>(probe.get());
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok;
}

Result<tcpListener> tcpListener::listen(const std::string& host, int port) {
  sockaddr_in addr;
  if (!loopbackAddress(host, port, &addr)) return fail(systemErrorFrom(EINVAL));
  tcpListener l;
  l.socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.socket_) return fail(systemErrorFrom(errno));
  int s = static_cast<int>(l.socket_.get());
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0)
    return fail(systemErrorFrom(errno));
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Error tcpListener::acceptOne() {
  uniqueSocket connection(::accept4(static_cast<int>(socket_.get()), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return systemErrorFrom(errno);
  return {};
}

}  // namespace korvo
