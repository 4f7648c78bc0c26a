#include "api/http_listener.h"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/json_body.h"
#include "base/log.h"
#include "platform/descriptors.h"
#include "platform/thread_name.h"

namespace vornell::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An idle keep-alive connection is closed after this long; the pages poll every second or two (or
// sit in a held request, during which the timeout is not running: nothing is read or written
// then), so their connections stay open, and forgotten ones do not pile up.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// After refusing an oversized body the connection is closed, but the rest of the body is read and
// dropped for a short while first, so the client is not reset before it has read the answer.
constexpr auto kDrainTimeout = std::chrono::seconds(2);
// Our clients send a handful of short headers; a browser page on localhost may add its cookies.
constexpr uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Threads for the requests that may wait on the secret store (see may_wait_on_secret_store). While
// they all wait, further such requests queue; every other request is answered as usual.
constexpr int kSecretStoreThreads = 2;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string peer, RequestHandling& handling,
          asio::thread_pool::executor_type store_lane, UnchangedHold hold)
      : m_stream(std::move(socket)),
        m_hold_timer(m_stream.get_executor()),
        m_peer(std::move(peer)),
        m_handling(handling),
        m_store_lane(store_lane),
        m_hold(hold) {}

  void run() {
    asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->read_header(); });
  }

 private:
  void read_header() {
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    // The size limit is applied after the header, so that an oversized request is still routed
    // (a missing token or an unknown path answers first) and refused only where a body is read.
    m_parser->body_limit(boost::none);
    m_body_too_large = false;
    m_stream.expires_after(kIdleTimeout);
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return close();
    auto length = m_parser->content_length();
    if (length && *length > kBodyLimit) {
      m_body_too_large = true;
      return handle();
    }
    m_parser->body_limit(kBodyLimit);
    http::async_read(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      m_body_too_large = true;
    } else if (ec) {
      return close();
    }
    handle();
  }

  // The handler's answer. No exception leaves a handler: it would end the server thread, and with
  // it the program and every stream.
  Response answer(const Request& req) {
    return guarded(req, [&] { return m_handling.answer(req); });
  }

  // The refusal of the listener's own checks, else the answer: once for each request.
  Response admit_and_answer(const Request& req) {
    return guarded(req, [&] {
      if (auto refusal = m_handling.admit(req, m_peer)) return std::move(*refusal);
      return m_handling.answer(req);
    });
  }

  template <typename F>
  static Response guarded(const Request& req, F&& make) {
    try {
      return make();
    } catch (const std::exception& e) {
      log_request_failure(req, e.what());
    } catch (...) {
      log_request_failure(req, "unknown exception");
    }
    return text_response(http::status::internal_server_error, "internal server error");
  }

  static void log_request_failure(const Request& req, std::string_view what) {
    log_error("API request ", std::string_view(req.http.method_string()), " ", req.path(),
              " failed: ", what);
  }

  void handle() {
    auto req = std::make_shared<Request>(Request{m_parser->release(), m_body_too_large});
    if (!m_handling.may_wait_on_secret_store(*req)) return answer_or_hold(std::move(req));
    // A keyring waiting on an unlock prompt must not hold a server thread: the answer is made on
    // the secret store's own threads and sent from this connection's strand.
    asio::post(m_store_lane, [self = shared_from_this(), req] {
      platform::name_this_thread("keyring");
      try {
        auto res = std::make_shared<Response>(self->admit_and_answer(*req));
        asio::post(self->m_stream.get_executor(),
                   [self, req, res] { self->send(*req, std::move(*res)); });
      } catch (...) {
        // Out of memory for the answer: the connection is dropped with its session.
      }
    });
  }

  // A read that names the answer it already has waits here while that answer stays the same (see
  // unchanged_answer.h). The hold runs on a timer of this connection's strand, never holding a
  // server thread; a request answered on the secret store's lane is never held, as it could keep
  // one of those few threads. Nothing is read or written while it lasts, so the connection's idle
  // timeout is not running; send() sets it afresh.
  void answer_or_hold(std::shared_ptr<Request> req) {
    Response res = admit_and_answer(*req);
    bool read = req->method() == http::verb::get || req->method() == http::verb::head;
    auto hash = read ? unchanged_hash(req->query()) : std::nullopt;
    if (!hash || !same_answer(res, *hash)) return send(*req, std::move(res));
    ++m_hold_serial;
    m_holding = true;
    watch_for_hang_up();
    recheck_later(std::move(req), *hash, std::chrono::steady_clock::now() + m_hold.limit);
  }

  static bool same_answer(const Response& res, uint32_t hash) {
    return res.result() == http::status::ok && fnv1a_32(res.body()) == hash;
  }

  void recheck_later(std::shared_ptr<Request> req, uint32_t hash,
                     std::chrono::steady_clock::time_point deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    m_hold_timer.expires_after(std::min<std::chrono::steady_clock::duration>(m_hold.recheck, left));
    m_hold_timer.async_wait(
        [self = shared_from_this(), req = std::move(req), hash, deadline](beast::error_code ec) {
          // Cancelled: the client hung up, and the connection is closed.
          if (ec) return;
          Response res = self->answer(*req);
          if (!same_answer(res, hash) || std::chrono::steady_clock::now() >= deadline) {
            return self->end_hold(*req, std::move(res));
          }
          self->recheck_later(req, hash, deadline);
        });
  }

  // A page that stops waiting (its window hidden, reloaded or closed) closes the connection; the
  // hold then ends at once instead of making answers for nobody until the limit.
  void watch_for_hang_up() {
    m_stream.socket().async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this(), serial = m_hold_serial](beast::error_code ec) {
          if (ec || !self->m_holding || self->m_hold_serial != serial) return;
          switch (self->peer_after_request()) {
            case PeerState::next_request:
              return;  // a pipelining client: the hold goes on
            case PeerState::quiet:
              return self->watch_for_hang_up();
            case PeerState::gone:
              self->m_holding = false;
              self->m_hold_timer.cancel();
              self->close();
          }
        });
  }

  enum class PeerState { quiet, next_request, gone };

  // What a "readable" socket during a hold means. The wait can also complete for the readiness
  // of the request the parser has already taken (under load the reactor hears of it late), so
  // only a peek that finds the end of the stream (or an error) counts as a hang-up; a client that
  // only half-closes after its request is taken for gone too, and no page does that.
  PeerState peer_after_request() {
    auto& socket = m_stream.socket();
    beast::error_code error;
    const bool was_non_blocking = socket.non_blocking();
    socket.non_blocking(true, error);
    if (error) return PeerState::gone;
    char byte;
    const size_t peeked =
        socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, error);
    beast::error_code ignored;
    socket.non_blocking(was_non_blocking, ignored);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return PeerState::quiet;
    }
    if (!error && peeked > 0) return PeerState::next_request;
    return PeerState::gone;
  }

  void end_hold(const Request& req, Response res) {
    m_holding = false;
    beast::error_code ignored;
    m_stream.socket().cancel(ignored);  // the hang-up watch
    send(req, std::move(res));
  }

  void send(const Request& req, Response res) {
    bool head = req.method() == http::verb::head;
    res.version(req.http.version());
    res.keep_alive(req.http.keep_alive() && !m_body_too_large);
    size_t length = res.body().size();
    res.prepare_payload();
    if (head) {
      res.body().clear();
      res.content_length(length);
    }
    m_response = std::move(res);
    m_stream.expires_after(kIdleTimeout);
    http::async_write(
        m_stream, m_response,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec) return close();
    if (m_body_too_large) return drain();
    if (!m_response.keep_alive()) return close();
    read_header();
  }

  void drain() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(kDrainTimeout);
    read_and_drop();
  }

  void read_and_drop() {
    m_stream.async_read_some(asio::buffer(m_drop),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->close();
                               self->read_and_drop();
                             });
  }

  void close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    m_stream.close();
  }

  beast::tcp_stream m_stream;
  asio::steady_timer m_hold_timer;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  Response m_response;
  bool m_body_too_large = false;
  std::array<char, 16 * 1024> m_drop{};
  const std::string m_peer;
  RequestHandling& m_handling;
  asio::thread_pool::executor_type m_store_lane;
  UnchangedHold m_hold;
  // Whether a request is held, and which one: a hang-up watch of an earlier hold that completes
  // late must not close the connection.
  bool m_holding = false;
  uint64_t m_hold_serial = 0;
};

// The client's address; an IPv4 client of a dual-stack socket arrives as ::ffff:a.b.c.d.
std::string peer_text(const tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

struct HttpListener::Impl {
  // The acceptor and its retry timer live on one strand: their handlers run on any of the server's
  // threads, and stop() closes the acceptor from yet another, so every use of them goes through it.
  Impl(RequestHandling& handling_, UnchangedHold hold_times)
      : acceptor(asio::make_strand(io)), handling(handling_), hold(hold_times) {}

  Result<void> bind(const tcp::endpoint& endpoint, bool dual_stack) {
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return Error{ec.message()};
    platform::set_close_on_exec(acceptor.native_handle());
    if (dual_stack) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      if (ec) return Error{ec.message()};
    }
    // Lets a restarted program bind at once while connections of the previous run sit in
    // TIME_WAIT; a port that another program listens on still fails, on Windows too.
    if (auto prepared = platform::prepare_listening_socket(acceptor.native_handle()); !prepared) {
      return Error{prepared.error()};
    }
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error{ec.message()};
    port = acceptor.local_endpoint().port();
    return ok();
  }

  void close_acceptor() {
    beast::error_code ignored;
    acceptor.close(ignored);
  }

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (!ec) {
        platform::set_close_on_exec(socket.native_handle());
        std::string peer = peer_text(socket);
        std::make_shared<Session>(std::move(socket), std::move(peer), handling,
                                  store_lane.get_executor(), hold)
            ->run();
        return accept();
      }
      // Out of file descriptors and the like: pause instead of spinning on the same error.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](beast::error_code) { accept(); });
    });
  }

  // Runs the server's handlers on this thread until the server stops. A handler that throws
  // (a session's own code; the routes' handlers never let one out) costs only its connection.
  void serve() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        log_error("API server: ", e.what());
      } catch (...) {
        log_error("API server: unknown exception");
      }
    }
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry{acceptor.get_executor()};
  RequestHandling& handling;
  UnchangedHold hold;
  uint16_t port = 0;
  bool dual_stack = false;
  std::vector<std::thread> threads;
  // Declared after `io`: its queued work holds sessions, which must go before the io_context.
  asio::thread_pool store_lane{kSecretStoreThreads};
};

HttpListener::HttpListener(RequestHandling& handling, UnchangedHold hold)
    : m_impl(std::make_unique<Impl>(handling, hold)) {}

HttpListener::~HttpListener() {
  stop();
}

Result<void> HttpListener::bind_loopback(uint16_t port) {
  return m_impl->bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), false);
}

Result<void> HttpListener::bind_every_address(uint16_t port) {
  auto dual = m_impl->bind(tcp::endpoint(tcp::v6(), port), true);
  if (dual) {
    m_impl->dual_stack = true;
    return dual;
  }
  // A system without IPv6 (or with it switched off) cannot open the socket at all; any other
  // failure (the port is taken) would be the same for IPv4, and is reported as it is.
  m_impl->close_acceptor();
  beast::error_code probe;
  tcp::acceptor v6(m_impl->io);
  v6.open(tcp::v6(), probe);
  if (!probe) return dual;
  return m_impl->bind(tcp::endpoint(tcp::v4(), port), false);
}

uint16_t HttpListener::port() const {
  return m_impl->port;
}

bool HttpListener::dual_stack() const {
  return m_impl->dual_stack;
}

void HttpListener::start(int threads, std::string thread_name) {
  m_impl->accept();
  for (int i = 0; i < std::max(threads, 1); ++i) {
    m_impl->threads.emplace_back([impl = m_impl.get(), thread_name] {
      platform::name_this_thread(thread_name);
      impl->serve();
    });
  }
}

void HttpListener::stop() {
  if (!m_impl) return;
  asio::dispatch(m_impl->acceptor.get_executor(),
                 [impl = m_impl.get()] { impl->close_acceptor(); });
  m_impl->io.stop();
  for (auto& t : m_impl->threads) {
    if (t.joinable()) t.join();
  }
  m_impl->threads.clear();
  // Waits for a secret-store call in progress; requests still queued are dropped.
  m_impl->store_lane.stop();
  m_impl->store_lane.join();
}

}  // namespace vornell::api
