#include <winsock2.h>
#include <ws2tcpip.h>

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

Error tcpListener::acceptOne() {
  uniqueSocket connection(static_cast<intptr_t>(accept(socketOf(socket_.get()), nullptr, nullptr)));
  if (!connection) return systemErrorFrom(WSAGetLastError());
  return {};
}

}  // namespace korvo
