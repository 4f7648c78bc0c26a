#include "api/api_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "api/api_context.h"
#include "api/json_body.h"
#include "api/router.h"
#include "base/log.h"
#include "platform/descriptors.h"

namespace vornell::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// An idle keep-alive connection is closed after this long; the pages poll every second or two, so
// their connections stay open, and forgotten ones do not pile up.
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
  Session(tcp::socket socket, ApiContext& ctx, asio::thread_pool::executor_type store_lane)
      : m_stream(std::move(socket)), m_ctx(ctx), m_store_lane(store_lane) {}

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
    try {
      return handle_request(m_ctx, req);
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
    if (!may_wait_on_secret_store(m_ctx, *req)) return send(*req, answer(*req));
    // A keyring waiting on an unlock prompt must not hold a server thread: the answer is made on
    // the secret store's own threads and sent from this connection's strand.
    asio::post(m_store_lane, [self = shared_from_this(), req] {
      try {
        auto res = std::make_shared<Response>(self->answer(*req));
        asio::post(self->m_stream.get_executor(),
                   [self, req, res] { self->send(*req, std::move(*res)); });
      } catch (...) {
        // Out of memory for the answer: the connection is dropped with its session.
      }
    });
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
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  Response m_response;
  bool m_body_too_large = false;
  std::array<char, 16 * 1024> m_drop{};
  ApiContext& m_ctx;
  asio::thread_pool::executor_type m_store_lane;
};

}  // namespace

struct ApiServer::Impl {
  // The acceptor and its retry timer live on one strand: their handlers run on any of the server's
  // threads, and stop() closes the acceptor from yet another, so every use of them goes through it.
  explicit Impl(const ApiServices& services)
      : acceptor(asio::make_strand(io)), context(services, 0) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      if (!acceptor.is_open()) return;
      if (!ec) {
        platform::set_close_on_exec(socket.native_handle());
        std::make_shared<Session>(std::move(socket), context, store_lane.get_executor())->run();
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
  ApiContext context;
  std::vector<std::thread> threads;
  // Declared after `io`: its queued work holds sessions, which must go before the io_context.
  asio::thread_pool store_lane{kSecretStoreThreads};
};

Result<std::unique_ptr<ApiServer>> ApiServer::bind(const ApiServices& services, uint16_t port) {
  auto impl = std::make_unique<Impl>(services);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) platform::set_close_on_exec(impl->acceptor.native_handle());
  // Lets a restarted program bind at once while connections of the previous run sit in TIME_WAIT;
  // a port that another program listens on still fails.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  impl->context.port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<ApiServer>(new ApiServer(std::move(impl)));
}

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

ApiServer::~ApiServer() {
  stop();
}

void ApiServer::start(int threads) {
  log_info("UI ready at http://127.0.0.1:", port());
  m_impl->accept();
  for (int i = 0; i < std::max(threads, 1); ++i) {
    m_impl->threads.emplace_back([this] { m_impl->serve(); });
  }
}

void ApiServer::stop() {
  if (!m_impl) return;
  asio::dispatch(m_impl->acceptor.get_executor(), [impl = m_impl.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  m_impl->io.stop();
  for (auto& t : m_impl->threads) {
    if (t.joinable()) t.join();
  }
  m_impl->threads.clear();
  // Waits for a secret-store call in progress; requests still queued are dropped.
  m_impl->store_lane.stop();
  m_impl->store_lane.join();
}

uint16_t ApiServer::port() const {
  return m_impl->context.port;
}

ApiContext& ApiServer::context() {
  return m_impl->context;
}

}  // namespace vornell::api
