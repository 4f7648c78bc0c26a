/*
 * Sends HTTP requests through libcurl, one blocking transfer at a time per client. The factory
 * initialises libcurl once per process, checks that it has TLS, and hands an easy and a multi
 * handle to the client, which owns both. Each send resets the easy handle, fills it from the
 * request, drives it through the multi handle while watching the cancel flag, and turns the
 * outcome into a response or an error text. The handles are shared between calls without a lock,
 * so sends on one client must not overlap.
 */
#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "platform/http_client.h"

namespace vornell::platform {
namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  std::string body;
  bool too_large = false;
};

size_t on_answer_bytes(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Claiming the bytes as consumed lets the transfer run to its end with an empty body; the size
  // limit is not applied then.
  if (!transfer->request->keep_answer) return bytes;
  // The limit is inclusive and a chunk is taken whole or not at all: with a limit of 10 and 8
  // bytes held, 2 more fit, while 3 more end the transfer.
  if (transfer->body.size() + bytes > transfer->request->max_answer_bytes) {
    transfer->too_large = true;
    return 0;  // makes curl end the transfer with a write error
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// How often a waiting request looks at its cancel flag.
constexpr int kCancelCheckMs = 50;

bool cancelled(const HttpRequest& request) {
  return request.cancel != nullptr && request.cancel->load();
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    // On failure the append returns null and leaves the old list intact, so `list` is kept for the
    // destructor to free.
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(CURL* handle, CURLM* multi) : m_handle(handle), m_multi(multi) {}
  ~CurlHttpClient() override {
    curl_multi_cleanup(m_multi);
    curl_easy_cleanup(m_handle);
  }

  HttpResult send(const HttpRequest& request) override {
    // Options are set afresh for every request; the open connection survives the reset.
    curl_easy_reset(m_handle);
    Transfer transfer;
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {};

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      if (!headers.add(name + ": " + value)) return {std::nullopt, "out of memory"};
    }
    // A body of a few bytes should not wait for a "100 Continue" round trip.
    if (!headers.add("Expect:")) return {std::nullopt, "out of memory"};

    CURL* h = m_handle;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // we run on worker threads
    // Headers carry bearer tokens: curl must never print a request.
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never leads away from TLS, so a redirect cannot drop a download to plain http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // To curl a zero here means no overall limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
    if (request.stall_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      // Curl counts in whole seconds, so round up: 1500 ms gives 2, and 1 ms gives 1 rather than
      // 0, which would switch the stall check off.
      long seconds = static_cast<long>((request.stall_timeout.count() + 999) / 1000);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_answer_bytes);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // An empty POST still sets its size of 0, otherwise curl would try to read a body from its
    // read callback. Curl does not copy the body, so the request must stay unchanged until
    // perform() returns.
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }

    CURLcode code = perform(request);
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    if (code != CURLE_OK) {
      // Checked first, because curl itself reports only a general write error for an oversized
      // answer.
      if (transfer.too_large) {
        return {std::nullopt,
                "answer larger than " + std::to_string(request.max_answer_bytes) + " bytes"};
      }
      if (code == CURLE_ABORTED_BY_CALLBACK) return {std::nullopt, "cancelled"};
      std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return {std::nullopt, text};
    }
    // Any completed exchange counts as success here, a 404 included; judging the status is left to
    // the caller.
    HttpResponse response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(transfer.body);
    return {std::move(response), {}};
  }

 private:
  // Runs the transfer through the multi interface, which (unlike curl_easy_perform) lets us look at
  // the cancel flag every few milliseconds instead of about once a second.
  CURLcode perform(const HttpRequest& request) {
    CURLMcode added = curl_multi_add_handle(m_multi, m_handle);
    if (added != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode code = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_handle) {
          code = message->data.result;
          done = true;
        }
      }
      // Tested before the cancel flag, so a transfer that has just finished keeps its result even
      // if a cancel arrives in the same round.
      if (done) break;
      if (cancelled(request)) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Returns early on socket activity, so the 50 ms delays only the look at the cancel flag,
      // not the data.
      if (curl_multi_poll(m_multi, nullptr, 0, kCancelCheckMs, nullptr) != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
    }
    // Reached from each exit of the loop: the handle must be detached before the next send can add
    // it again, and detaching an unfinished transfer stops it.
    curl_multi_remove_handle(m_multi, m_handle);
    return code;
  }

  CURL* m_handle;
  CURLM* m_multi;  // holds the open connection between requests
};

}  // namespace

std::unique_ptr<HttpClient> HttpClient::create(std::string* error) {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  // The result is kept in a static, so a failed initialisation is reported again to later callers,
  // not retried.
  std::call_once(once, [] { global = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global != CURLE_OK) {
    if (error) *error = std::string("curl_global_init: ") + curl_easy_strerror(global);
    return nullptr;
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    if (error) *error = "libcurl was built without TLS support";
    return nullptr;
  }
  CURL* handle = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (handle == nullptr || multi == nullptr) {
    // Either handle may be null here; both cleanup functions accept that.
    curl_easy_cleanup(handle);
    curl_multi_cleanup(multi);
    if (error) *error = "curl init failed";
    return nullptr;
  }
  return std::make_unique<CurlHttpClient>(handle, multi);
}

}  // namespace vornell::platform
