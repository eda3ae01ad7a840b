#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "platform/net.h"
#include "platform/syserror.h"

namespace korvo {
namespace {

bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool loopbackAddress(const std::string& host, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<u_short>(port));
  return port >= 0 && port <= 65535 && InetPtonA(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

SOCKET socketOf(intptr_t s) { return static_cast<SOCKET>(s); }

// Sockets are created without inheritance: a child must never keep our port or connection.
SOCKET newSocket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

bool socketTraits::close(intptr_t handle) noexcept { return closesocket(socketOf(handle)) == 0; }

bool tcpConnects(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!startWinsock() || !loopbackAddress(host, port, &addr)) return false;
  uniqueSocket probe(static_cast<intptr_t>(newSocket()));
  if (!probe) return false;
  SOCKET s = socketOf(probe.get());
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  bool ok = false;
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    ok = select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable);
  }
  return ok;
}

Result<std::string> tcpExchange(const std::string& host, int port, std::string_view request, size_t limit,
                                std::chrono::milliseconds timeout) {
  sockaddr_in addr;
  if (!startWinsock()) return fail(systemErrorFrom(WSAGetLastError()));
  if (!loopbackAddress(host, port, &addr)) return fail(systemErrorFrom(WSAEINVAL));
  uniqueSocket conn(static_cast<intptr_t>(newSocket()));
  if (!conn) return fail(systemErrorFrom(WSAGetLastError()));
  SOCKET s = socketOf(conn.get());
  u_long nonBlocking = 1;
  ioctlsocket(s, FIONBIO, &nonBlocking);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waitFor = [&](bool writing) -> Error {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return systemErrorFrom(WSAETIMEDOUT);
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(left.count() / 1000), static_cast<long>((left.count() % 1000) * 1000)};
    int n = writing ? select(0, nullptr, &ready, &failed, &tv) : select(0, &ready, nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return systemErrorFrom(WSAGetLastError());
    if (n == 0) return systemErrorFrom(WSAETIMEDOUT);
    if (FD_ISSET(s, &failed)) {
      int err = 0;
      int len = sizeof err;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      return systemErrorFrom(err != 0 ? err : WSAECONNREFUSED);
    }
    return {};
  };
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(systemErrorFrom(WSAGetLastError()));
    if (Error e = waitFor(true)) return fail(e);
  }
  while (!request.empty()) {
    int k = send(s, request.data(), static_cast<int>(std::min<size_t>(request.size(), 1 << 20)), 0);
    if (k > 0) {
      request.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(systemErrorFrom(WSAGetLastError()));
    if (Error e = waitFor(true)) return fail(e);
  }
  std::string answer;
  char buf[4096];
  while (answer.size() < limit) {
    int k = recv(s, buf, sizeof buf, 0);
    if (k == 0) break;
    if (k > 0) {
      answer.append(buf, static_cast<size_t>(k));
      continue;
    }
    int code = WSAGetLastError();
    if (code == WSAECONNRESET && !answer.empty()) break;  // an answer followed by an abortive close
    if (code != WSAEWOULDBLOCK) return fail(systemErrorFrom(code));
    if (Error e = waitFor(false)) return fail(e);
  }
  return answer;
}

Result<tcpListener> tcpListener::listen(const std::string& host, int port) {
  sockaddr_in addr;
  if (!startWinsock()) return fail(systemErrorFrom(WSAGetLastError()));
  if (!loopbackAddress(host, port, &addr)) return fail(systemErrorFrom(WSAEINVAL));
  tcpListener l;
  l.socket_.reset(static_cast<intptr_t>(newSocket()));
  if (!l.socket_) return fail(systemErrorFrom(WSAGetLastError()));
  SOCKET s = socketOf(l.socket_.get());
  BOOL exclusive = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0)
    return fail(systemErrorFrom(WSAGetLastError()));
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // Wine keeps a new socket's host descriptor in its server until the process first needs it,
  // and its TCP table names only owners that hold one; this harmless query hands it over.
  u_long pending = 0;
  ioctlsocket(s, FIONREAD, &pending);
  l.port_ = ntohs(addr.sin_port);
  return l;
}

Error tcpListener::answerOne(const std::function<std::string(const std::string& request)>& answer) {
  uniqueSocket connection(static_cast<intptr_t>(accept(socketOf(socket_.get()), nullptr, nullptr)));
  if (!connection) return systemErrorFrom(WSAGetLastError());
  SOCKET s = socketOf(connection.get());
  std::string request;
  char buf[4096];
  while (request.size() < 65536 && request.find("\r\n\r\n") == std::string::npos) {
    int k = recv(s, buf, sizeof buf, 0);
    if (k <= 0) break;
    request.append(buf, static_cast<size_t>(k));
  }
  std::string reply = answer(request);
  for (std::string_view rest = reply; !rest.empty();) {
    int k = send(s, rest.data(), static_cast<int>(rest.size()), 0);
    if (k <= 0) break;
    rest.remove_prefix(static_cast<size_t>(k));
  }
  shutdown(s, SD_SEND);
  return {};
}

Error tcpListener::acceptOne() {
  uniqueSocket connection(static_cast<intptr_t>(accept(socketOf(socket_.get()), nullptr, nullptr)));
  if (!connection) return systemErrorFrom(WSAGetLastError());
  return {};
}

}  // namespace korvo
