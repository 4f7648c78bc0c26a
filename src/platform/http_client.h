#pragma once
// An HTTP(S) client for the maker's web service: certificates are always verified, nothing about a
// request (headers, bodies) is ever printed, and every request has a time limit. One client serves
// one thread at a time; it keeps its connection open between requests to the same host.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornell::platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty

  // Whole request, from connecting to the last byte of the answer; zero means no limit (then give
  // `stall_timeout` so that a dead peer still ends the request).
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  // Ends the request when not one byte arrives for this long; zero means never.
  std::chrono::milliseconds stall_timeout{0};

  // Answers larger than this fail the request instead of filling memory.
  size_t max_answer_bytes = 1 << 20;
  bool keep_answer = true;        // false: the answer body is read and dropped
  bool follow_redirects = false;  // only ever to https addresses

  // Set from another thread to end the request early.
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpResult {
  std::optional<HttpResponse> response;  // any status the server answered
  std::string error;                     // when no answer came: what failed
};

class HttpClient {
 public:
  // Fails (with the reason in `error`) when the library cannot be set up or cannot speak HTTPS.
  static std::unique_ptr<HttpClient> create(std::string* error);

  virtual ~HttpClient() = default;
  // Blocks until the answer is complete, the request fails, times out or is cancelled.
  virtual HttpResult send(const HttpRequest& request) = 0;
};

}  // namespace vornell::platform
