#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/net.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

bool loopbackAddress(const std::string& host, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  // The range test matters because the cast above wraps: 65536 would become port 0.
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

Result<std::string> tcpExchange(const std::string& host, int port, std::string_view request, size_t limit,
                                std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!loopbackAddress(host, port, &addr)) return fail(systemErrorFrom(EINVAL));
  uniqueSocket conn(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn) return fail(systemErrorFrom(errno));
  int s = static_cast<int>(conn.get());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waitFor = [&](short events) -> Error {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return systemErrorFrom(ETIMEDOUT);
    pollfd p{s, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0) return systemErrorFrom(errno);
    if (n == 0) return systemErrorFrom(ETIMEDOUT);
    return {};
  };
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail(systemErrorFrom(errno));
    if (Error e = waitFor(POLLOUT)) return fail(e);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return fail(systemErrorFrom(err ? err : errno));
  }
  while (!request.empty()) {
    ssize_t k = ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    if (k > 0) {
      request.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return fail(systemErrorFrom(errno));
    if (Error e = waitFor(POLLOUT)) return fail(e);
  }
  std::string answer;
  char buf[4096];
  while (answer.size() < limit) {
    ssize_t k = ::recv(s, buf, sizeof buf, 0);
    if (k == 0) break;
    if (k > 0) {
      answer.append(buf, static_cast<size_t>(k));
      continue;
    }
    if (errno != EAGAIN && errno != EINTR) return fail(systemErrorFrom(errno));
    if (Error e = waitFor(POLLIN)) return fail(e);
  }
  return answer;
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

Error tcpListener::answerOne(const std::function<std::string(const std::string& request)>& answer) {
  uniqueSocket connection(::accept4(static_cast<int>(socket_.get()), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return systemErrorFrom(errno);
  int s = static_cast<int>(connection.get());
  std::string request;
  char buf[4096];
  while (request.size() < 65536 && request.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = ::recv(s, buf, sizeof buf, 0);
    if (k <= 0) break;
    request.append(buf, static_cast<size_t>(k));
  }
  std::string reply = answer(request);
  for (std::string_view rest = reply; !rest.empty();) {
    ssize_t k = ::send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (k <= 0) break;
    rest.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

Error tcpListener::acceptOne() {
  uniqueSocket connection(::accept4(static_cast<int>(socket_.get()), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return systemErrorFrom(errno);
  return {};
}

}  // namespace korvo
