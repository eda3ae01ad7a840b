// The least a WinHTTP download can cost: one GET, then WinHttpQueryDataAvailable and a
// WinHttpReadData of what is there, the bytes discarded. download_bench.sh runs it beside
// download_bench.exe on the same URL, so our path is measured against what WinHTTP itself allows.
//   winhttp_loop URL
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Owns one WinHTTP handle and closes it at the end of its scope. In wmain the locals go in reverse
// order, so the request is closed before its connection and the connection before the session, on
// early returns too. A copy would close the same handle twice.
struct closer {
  HINTERNET h;
  ~closer() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// GetLastError is evaluated as an argument, before fprintf runs and before the closers of wmain
// are destroyed, so neither can overwrite the code.
int failed(const char* what) {
  std::fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: winhttp_loop URL\n");
    return 2;
  }
  // Started ahead of the URL parsing, so the time includes connecting and the TLS handshake, not
  // just the transfer.
  auto start = std::chrono::steady_clock::now();
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // With null pointers, a length of -1 asks WinHttpCrackUrl for pointers into argv[1]. Those
  // pieces are not null-terminated, hence the wstrings built from pointer and length.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(argv[1], 0, 0, &parts)) return failed("WinHttpCrackUrl");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);

  closer session{WinHttpOpen(L"winhttp_loop", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) return failed("WinHttpOpen");
  closer connection{WinHttpConnect(session.h, host.c_str(), parts.nPort, 0)};
  if (connection.h == nullptr) return failed("WinHttpConnect");
  closer request{WinHttpOpenRequest(connection.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE)};
  if (request.h == nullptr) return failed("WinHttpOpenRequest");
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return failed("WinHttpSendRequest");
  if (!WinHttpReceiveResponse(request.h, nullptr)) return failed("WinHttpReceiveResponse");

  std::vector<char> buffer;
  unsigned long long total = 0, reads = 0;
  for (;;) {
    DWORD available = 0;
    // The session is synchronous, so this waits until some bytes have arrived; zero means the body
    // has ended.
    if (!WinHttpQueryDataAvailable(request.h, &available)) return failed("WinHttpQueryDataAvailable");
    if (available == 0) break;
    // The buffer only grows: after a piece of 8192 bytes, one of 4096 reuses it without
    // allocating.
    if (buffer.size() < available) buffer.resize(available);
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer.data(), available, &got)) return failed("WinHttpReadData");
    if (got == 0) break;
    total += got;
    ++reads;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("download %.3f s, %llu bytes in %llu reads, %.1f MiB/s\n", seconds, total, reads,
              static_cast<double>(total) / (1 << 20) / seconds);
  return 0;
}
