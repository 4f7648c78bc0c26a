#pragma once
// HttpListener: what every listener of the program shares — accepting, reading requests,
// answering on a pool of threads, holding requests that name an unchanged answer, and sending.
// What is answered is the RequestHandling's: the loopback API's router, or the LAN listener's
// four Stream Deck routes behind their own checks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/http_types.h"
#include "api/unchanged_answer.h"
#include "base/result.h"

namespace vornell::api {

class RequestHandling {
 public:
  virtual ~RequestHandling() = default;
  // Once for each request, before it is answered, never again while it is held (so a long poll
  // counts once): a refusal, or nothing to let it through. `peer` is the client's address as
  // text, an IPv4 client of a dual-stack socket in its IPv4 form.
  virtual std::optional<Response> admit(const Request& req, std::string_view peer) = 0;
  // The answer; made again while a request is held.
  virtual Response answer(const Request& req) = 0;
  // Whether admit or answer may wait on the secret store: then they run on threads of their own,
  // so that a keyring waiting on an unlock prompt never holds up the other requests.
  virtual bool may_wait_on_secret_store(const Request& req) = 0;
};

class HttpListener {
 public:
  // `handling` outlives the listener.
  HttpListener(RequestHandling& handling, UnchangedHold hold);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // 127.0.0.1:`port` (0 picks a free port). On failure the operating system's error text.
  Result<void> bind_loopback(uint16_t port);
  // Every address of this computer, IPv4 and IPv6 on one dual-stack socket; IPv4 alone where the
  // system has no IPv6.
  Result<void> bind_every_address(uint16_t port);
  // The port bound.
  uint16_t port() const;
  // Whether bind_every_address took IPv6 as well.
  bool dual_stack() const;

  // Serves on `threads` threads named `thread_name` (for profiles); returns at once.
  void start(int threads, std::string thread_name);
  // Stops accepting and serving, drops every connection and joins the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace vornell::api
