#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cwchar>

#include "base/format.h"
#include "base/url.h"
#include "platform/https.h"
#include "platform/windows/handles.h"
#include "platform/windows/wide.h"

namespace korvo {
namespace {

using clock = std::chrono::steady_clock;

struct internetHandleTraits {
  using type = HINTERNET;
  static HINTERNET invalid() noexcept { return nullptr; }
  static bool close(HINTERNET h) noexcept { return WinHttpCloseHandle(h) != 0; }
};
using internetHandle = uniqueOwner<internetHandleTraits>;

// WinHTTP's codes are not in the system message table; its own module carries the texts on
// Windows, and the common ones are spelled out for hosts without them.
std::string winhttpMessage(DWORD code) {
  uniqueLocalMemory<wchar_t> buffer;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0,
                           nullptr);
  std::string text;
  if (n != 0 && buffer) text = narrow(std::wstring_view(buffer.get(), n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (!text.empty()) return text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate authority is invalid or incorrect";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate's common name is invalid";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate's date is invalid";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
  }
  return sformat("WinHTTP error %d", static_cast<int64_t>(code));
}

Error winhttpError(std::string_view op) {
  DWORD code = GetLastError();
  return Error::system(sformat("%s: %s", op, winhttpMessage(code)), systemError{static_cast<int64_t>(code)});
}

int remainingMs(clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

Error timedOut() { return Error::make("HTTPS request timed out"); }

// Bounds the next blocking call by what is left of the overall limit.
bool limitTo(HINTERNET h, clock::time_point deadline) {
  int ms = remainingMs(deadline);
  if (ms <= 0) return false;
  return WinHttpSetTimeouts(h, ms, ms, ms, ms) != FALSE;
}

Result<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  DWORD err = GetLastError();
  if (err == ERROR_WINHTTP_HEADER_NOT_FOUND) return std::wstring();
  if (err != ERROR_INSUFFICIENT_BUFFER) return fail(winhttpError("WinHttpQueryHeaders"));
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return fail(winhttpError("WinHttpQueryHeaders"));
  text.resize(size / sizeof(wchar_t));
  return text;
}

class winhttpBody final : public byteReader {
 public:
  // `armed`: when the request's limits were last set to what was left.
  winhttpBody(internetHandle session, internetHandle connection, internetHandle request, clock::time_point deadline,
              clock::time_point armed, int64_t announced)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        deadline_(deadline),
        armed_(armed),
        announced_(announced) {}

  ~winhttpBody() override {
    // Children first: the request, then its connection, then the session.
    request_.reset();
    connection_.reset();
    session_.reset();
  }

  Result<size_t> read(std::span<char> buffer) override {
    if (buffer.empty() || ended_) return 0;
    // Each call may wait as long as the limit last set. Setting it on a live connection costs more
    // than reading a TLS record under Wine (0.13 ms to several ms on a busy machine: more than a
    // second of a 128 MiB download when done per read), so it is renewed once a second, and the
    // overall limit holds to within that.
    auto now = clock::now();
    if (now >= deadline_) return fail(timedOut());
    if (now - armed_ >= kRearm) {
      if (!limitTo(request_.get(), deadline_)) return fail(timedOut());
      armed_ = now;
    }
    // Ask what has arrived first: a read of more than that may wait for the whole buffer (Wine does),
    // so a slow body would outlast the overall limit inside one call.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) {
      if (GetLastError() == ERROR_WINHTTP_TIMEOUT && clock::now() >= deadline_) return fail(timedOut());
      return fail(winhttpError("WinHttpQueryDataAvailable"));
    }
    DWORD want = static_cast<DWORD>(std::min<size_t>({buffer.size(), size_t{1} << 30, size_t{available}}));
    if (want == 0) want = 1;  // nothing announced: the read itself reports the end
    DWORD got = 0;
    if (!WinHttpReadData(request_.get(), buffer.data(), want, &got)) {
      if (GetLastError() == ERROR_WINHTTP_TIMEOUT && clock::now() >= deadline_) return fail(timedOut());
      return fail(winhttpError("WinHttpReadData"));
    }
    if (got == 0) {
      ended_ = true;
      // WinHTTP reports a body cut short as a plain end.
      if (announced_ >= 0 && received_ < announced_) return fail(Error::make("unexpected EOF"));
      return 0;
    }
    received_ += got;
    return static_cast<size_t>(got);
  }

 private:
  internetHandle session_;
  internetHandle connection_;
  internetHandle request_;
  static constexpr std::chrono::seconds kRearm{1};
  clock::time_point deadline_;
  clock::time_point armed_;
  int64_t announced_;
  int64_t received_ = 0;
  bool ended_ = false;
};

struct proxySetting {
  std::wstring server;  // "host:port"
  std::wstring user;
  std::wstring password;
};

// The proxy URL in WinHTTP's pieces, its credentials decoded as curl decodes them on Linux.
Result<proxySetting> splitProxy(std::string_view proxy) {
  auto parts = splitProxyURL(proxy);
  if (!parts) return fail(Error::make("代理地址的用户信息中有无效的转义"));
  proxySetting p;
  auto server = widen(parts->server);
  if (!server) return fail(server.error());
  auto user = widen(parts->user);
  if (!user) return fail(user.error());
  auto password = widen(parts->password);
  if (!password) return fail(password.error());
  p.server = std::move(*server);
  p.user = std::move(*user);
  p.password = std::move(*password);
  return p;
}

// Whether the machine's WinHTTP setting (`netsh winhttp set proxy`) names a proxy.
bool machineProxySet() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return false;
  bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr;
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return named;
}

// A proxy an administrator set for the machine's WinHTTP programs is taken as set (Wine's
// automatic type does not read it). Otherwise WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY (Windows 8.1
// on) follows WPAD and PAC scripts; where WinHTTP refuses it, the default-proxy type serves.
Result<internetHandle> openSession(const proxySetting& proxy, bool systemProxy) {
  HINTERNET h = nullptr;
  if (!proxy.server.empty()) {
    h = WinHttpOpen(L"korvo-manager", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.server.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  } else if (systemProxy && machineProxySet()) {
    h = WinHttpOpen(L"korvo-manager", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  } else if (systemProxy) {
    h = WinHttpOpen(L"korvo-manager", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (h == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
      h = WinHttpOpen(L"korvo-manager", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  } else {
    h = WinHttpOpen(L"korvo-manager", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (h == nullptr) return fail(winhttpError("WinHttpOpen"));
  return internetHandle(h);
}

// Sends the request and waits for the response head; its status code.
Result<DWORD> exchange(HINTERNET request, const std::wstring& headers, clock::time_point deadline) {
  if (!limitTo(request, deadline)) return fail(timedOut());
  if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return fail(winhttpError("WinHttpSendRequest"));
  // WinHTTP's limits apply per phase: bound the wait for the response head by what is left.
  if (!limitTo(request, deadline)) return fail(timedOut());
  if (!WinHttpReceiveResponse(request, nullptr)) {
    if (GetLastError() == ERROR_WINHTTP_TIMEOUT && clock::now() >= deadline) return fail(timedOut());
    return fail(winhttpError("WinHttpReceiveResponse"));
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(winhttpError("WinHttpQueryHeaders"));
  return status;
}

bool setAutologonPolicy(HINTERNET request, DWORD policy) {
  return WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy) != FALSE;
}

// Sets the credentials for a proxy's 407: the proxy URL's user and password with the strongest
// scheme the proxy offers, or, with none given and the system's proxy in use, the logged-on
// user's (Negotiate or NTLM only; null names mean the default credentials). False when there is
// nothing to answer with.
bool answerProxy(HINTERNET request, const proxySetting& proxy, bool systemProxy) {
  DWORD supported = 0, first = 0, target = 0;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || target != WINHTTP_AUTH_TARGET_PROXY) return false;
  bool explicitUser = !proxy.user.empty();
  if (!explicitUser && !(systemProxy && proxy.server.empty())) return false;
  const DWORD order[] = {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                         WINHTTP_AUTH_SCHEME_BASIC};
  for (DWORD scheme : order) {
    if ((supported & scheme) == 0) continue;
    bool integrated = scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE || scheme == WINHTTP_AUTH_SCHEME_NTLM;
    if (!explicitUser && !integrated) continue;
    // Null names are the default credentials, which WinHTTP sends only where the policy allows.
    if (!explicitUser && !setAutologonPolicy(request, WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW)) return false;
    return WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, explicitUser ? proxy.user.c_str() : nullptr,
                                 explicitUser ? proxy.password.c_str() : nullptr, nullptr) != FALSE;
  }
  return false;
}

}  // namespace

Result<httpsResponse> httpsGet(const httpsRequest& request) {
  if (remainingMs(request.deadline) <= 0) return fail(timedOut());
  auto wideURL = widen(request.url);
  if (!wideURL) return fail(wideURL.error());
  const std::wstring& url = *wideURL;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail(winhttpError("WinHttpCrackUrl"));
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo != nullptr ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  if (size_t hash = extra.find(L'#'); hash != std::wstring::npos) extra.resize(hash);
  target += extra;
  if (target.empty()) target = L"/";

  proxySetting proxy;
  if (!request.proxy.empty()) {
    auto split = splitProxy(request.proxy);
    if (!split) return fail(split.error());
    proxy = std::move(*split);
  }
  auto session = openSession(proxy, request.systemProxy);
  if (!session) return fail(session.error());
  if (!limitTo(session->get(), request.deadline)) return fail(timedOut());
  internetHandle connection(WinHttpConnect(session->get(), host.c_str(), parts.nPort, 0));
  if (!connection) return fail(winhttpError("WinHttpConnect"));
  internetHandle req(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                        WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!req) return fail(winhttpError("WinHttpOpenRequest"));
  // Redirects are decided by the caller, hop by hop.
  DWORD feature = WINHTTP_DISABLE_REDIRECTS;
  if (!WinHttpSetOption(req.get(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature))
    return fail(winhttpError("WinHttpSetOption"));
  // No host gets the logged-on user's credentials unasked: LOW would hand them to any server that
  // challenges, MEDIUM (the default) to any intranet one. Only the system proxy's 407 lifts this.
  if (!setAutologonPolicy(req.get(), WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH)) return fail(winhttpError("WinHttpSetOption"));
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    auto line = widen(name + ": " + value + "\r\n");
    if (!line) return fail(line.error());
    headers += *line;
  }
  auto armed = clock::now();
  auto status = exchange(req.get(), headers, request.deadline);
  if (!status) return fail(status.error());
  // One answer to a proxy's 407; a second one is the response.
  if (*status == HTTP_STATUS_PROXY_AUTH_REQ && answerProxy(req.get(), proxy, request.systemProxy)) {
    armed = clock::now();
    status = exchange(req.get(), headers, request.deadline);
    if (!status) return fail(status.error());
  }

  httpsResponse response;
  response.status = static_cast<int>(*status);
  auto reason = queryText(req.get(), WINHTTP_QUERY_STATUS_TEXT);
  if (!reason) return fail(reason.error());
  response.reason = narrow(*reason);
  auto location = queryText(req.get(), WINHTTP_QUERY_LOCATION);
  if (!location) return fail(location.error());
  response.location = narrow(*location);
  auto encoding = queryText(req.get(), WINHTTP_QUERY_CONTENT_ENCODING);
  if (!encoding) return fail(encoding.error());
  response.contentEncoding = narrow(*encoding);
  for (auto [what, field] : {std::pair{WINHTTP_QUERY_ETAG, &response.etag},
                             std::pair{WINHTTP_QUERY_LAST_MODIFIED, &response.lastModified},
                             std::pair{WINHTTP_QUERY_CONTENT_RANGE, &response.contentRange}}) {
    auto text = queryText(req.get(), what);
    if (!text) return fail(text.error());
    *field = narrow(*text);
  }
  auto length = queryText(req.get(), WINHTTP_QUERY_CONTENT_LENGTH);
  if (!length) return fail(length.error());
  if (!length->empty()) {
    int64_t n = 0;
    bool valid = true;
    for (wchar_t c : *length) {
      if (c < L'0' || c > L'9' || n > (INT64_MAX - 9) / 10) {
        valid = false;
        break;
      }
      n = n * 10 + (c - L'0');
    }
    if (valid) response.contentLength = n;
  }
  response.body = std::make_unique<winhttpBody>(std::move(*session), std::move(connection), std::move(req),
                                                request.deadline, armed, response.contentLength);
  return response;
}

}  // namespace korvo
