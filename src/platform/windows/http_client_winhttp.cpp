// The HTTPS client on Windows: WinHTTP, the system's own client. TLS is Schannel with the system's
// certificate store (what the streamer's machine trusts, company roots included), nothing to ship
// or keep up to date beside the program, and the system's proxy settings. One session per client;
// WinHTTP keeps connections open within it. The synchronous calls run on a thread of their own
// while the caller waits for them, for the time limit or for the cancel flag: whichever comes
// first ends the wait, and on a limit or a cancel the request handle is closed, which ends the
// blocked call (on Windows at once; Wine lets it run to its own end, which no one waits for).

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <winhttp.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http_client.h"
#include "platform/windows/win_text.h"

namespace vornell::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting request looks at its cancel flag.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

std::string winhttp_error(std::string_view step, DWORD code = ::GetLastError()) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* message = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    ::GetModuleHandleW(L"winhttp.dll"), code, 0,
                                    reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length > 0 ? win::narrow({message, length}) : std::string();
    if (message != nullptr) ::LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
      text.pop_back();
    }
    if (!text.empty()) {
      return std::string(step) + ": " + text + " (code " + std::to_string(code) + ")";
    }
  }
  return win::error_text(step, code);
}

struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h != nullptr) ::WinHttpCloseHandle(h);
  }
};

DWORD to_timeout(std::chrono::milliseconds ms) {
  // WinHTTP reads 0 as "no limit" too.
  return ms.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms.count(), 0x7fffffff));
}

struct Session {
  HINTERNET handle;
  ~Session() { ::WinHttpCloseHandle(handle); }
};

// What the caller and the thread doing the calls share; the last of the two to let go frees it.
struct Exchange {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool closed = false;  // the request handle, by whichever side came first
  HttpResult result;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;

  void close_request() {
    if (!closed) ::WinHttpCloseHandle(request);
    closed = true;
  }
};

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(HINTERNET session) : m_session(std::make_shared<Session>(session)) {}

  HttpResult send(const HttpRequest& request) override {
    std::wstring url = win::widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail(winhttp_error("parse address"));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail("unsupported address: " + request.url);
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle connection{::WinHttpConnect(m_session->handle, host.c_str(), parts.nPort, 0)};
    if (connection.h == nullptr) return fail(winhttp_error("connect"));
    std::wstring method = win::widen(request.method);
    HINTERNET handle =
        ::WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr,
                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                             parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (handle == nullptr) return fail(winhttp_error("open request"));

    auto shared = std::make_shared<Exchange>();
    shared->connection = connection.h;
    shared->request = handle;
    connection.h = nullptr;  // the thread closes it when its calls are done
    std::thread([shared, session = m_session, request] {
      HttpResult result = exchange(shared->request, request);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done = true;
      shared->close_request();
      ::WinHttpCloseHandle(shared->connection);
      shared->finished.notify_all();
    }).detach();

    return wait_for(*shared, request);
  }

 private:
  // Waits for the thread doing the calls, for the time limit or for the cancel flag.
  static HttpResult wait_for(Exchange& shared, const HttpRequest& request) {
    const bool limited = request.timeout.count() > 0;
    const auto deadline = Clock::now() + request.timeout;
    std::unique_lock lock(shared.mutex);
    while (!shared.done) {
      if (request.cancel != nullptr && request.cancel->load()) {
        shared.close_request();
        return fail("cancelled");
      }
      if (limited && Clock::now() >= deadline) {
        shared.close_request();
        return fail("timed out after " + std::to_string(request.timeout.count()) + " ms");
      }
      shared.finished.wait_for(lock, kCancelCheck);
    }
    return std::move(shared.result);
  }

  static HttpResult fail(std::string error) { return {std::nullopt, std::move(error)}; }

  static HttpResult exchange(HINTERNET handle, const HttpRequest& request) {
    // The stall limit is how long one receive may wait for a byte; without one the whole-request
    // limit stands (the caller's wait enforces it exactly).
    DWORD connect = to_timeout(request.connect_timeout);
    DWORD wait =
        to_timeout(request.stall_timeout.count() > 0 ? request.stall_timeout : request.timeout);
    ::WinHttpSetTimeouts(handle, connect, connect, wait, wait);
    if (request.follow_redirects) {
      // Never from https down to http; at most five hops.
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
      ::WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
      DWORD hops = 5;
      ::WinHttpSetOption(handle, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &hops, sizeof hops);
    } else {
      DWORD features = WINHTTP_DISABLE_REDIRECTS;
      ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    }

    std::wstring headers;
    for (const auto& [name, value] : request.headers) {
      headers += win::widen(name + ": " + value + "\r\n");
    }
    if (!::WinHttpSendRequest(
            handle, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
            headers.empty() ? 0 : static_cast<DWORD>(-1L),
            request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
            static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0)) {
      return fail(winhttp_error("send request"));
    }
    if (!::WinHttpReceiveResponse(handle, nullptr)) return fail(winhttp_error("receive answer"));

    HttpResponse response;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return fail(winhttp_error("read status"));
    }
    response.status = static_cast<long>(status);

    char buffer[16 * 1024];
    size_t received = 0;
    while (true) {
      DWORD n = 0;
      if (!::WinHttpReadData(handle, buffer, sizeof buffer, &n)) {
        return fail(winhttp_error("read answer"));
      }
      if (n == 0) break;
      received += n;
      if (!request.keep_answer) continue;
      if (received > request.max_answer_bytes) {
        return fail("answer larger than " + std::to_string(request.max_answer_bytes) + " bytes");
      }
      response.body.append(buffer, n);
    }
    return {std::move(response), {}};
  }

  // Shared with the threads of requests that were given up on: the session outlives them.
  std::shared_ptr<Session> m_session;
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(std::string* error) {
  // The system's automatic proxy settings where the system has them (Windows 8.1 and later).
  HINTERNET session = ::WinHttpOpen(L"vornell", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = ::WinHttpOpen(L"vornell", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session == nullptr) {
    if (error) *error = winhttp_error("WinHttpOpen");
    return nullptr;
  }
  // Certificates are verified by default; TLS 1.2 and 1.3 only.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | 0x00002000;  // ..._TLS1_3
  if (!::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return std::make_unique<WinHttpClient>(session);
}

}  // namespace vornell::platform
