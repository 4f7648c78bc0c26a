#include "api/api_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "api/api_context.h"
#include "api/json_body.h"
#include "api/router.h"
#include "base/log.h"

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ApiContext& ctx) : m_stream(std::move(socket)), m_ctx(ctx) {}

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

  void handle() {
    Request req{m_parser->release(), m_body_too_large};
    Response res = handle_request(m_ctx, req);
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
        std::make_shared<Session>(std::move(socket), context)->run();
        return accept();
      }
      // Out of file descriptors and the like: pause instead of spinning on the same error.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](beast::error_code) { accept(); });
    });
  }

  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry{acceptor.get_executor()};
  ApiContext context;
  std::vector<std::thread> threads;
};

Result<std::unique_ptr<ApiServer>> ApiServer::bind(const ApiServices& services, uint16_t port) {
  auto impl = std::make_unique<Impl>(services);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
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
    m_impl->threads.emplace_back([this] { m_impl->io.run(); });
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
}

uint16_t ApiServer::port() const {
  return m_impl->context.port;
}

ApiContext& ApiServer::context() {
  return m_impl->context;
}

}  // namespace vornell::api
