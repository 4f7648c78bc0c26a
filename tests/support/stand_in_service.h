/*
 * Runs an HTTP server on a thread of its own, where one io_context drives the acceptor and a
 * Session per connection. A request goes from async_read to record(), which stores it and picks
 * the reply, then through the delay timer to async_write, and back to reading while the connection
 * is kept alive. Tests set replies and look at requests from their own threads, so m_mutex guards
 * both containers.
 */
#pragma once
// A stand-in for the maker's web service on 127.0.0.1 (plain HTTP, an ephemeral port): answers
// fixed replies per path and records every request it receives, with its arrival time.

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vornell::testing {

inline void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

struct ServedReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};  // before the answer goes out
  std::string location{};              // sent as the Location header when not empty
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  std::string body;
  std::chrono::steady_clock::time_point at;
};

class StandInService {
 public:
  StandInService() : m_acceptor(m_io) {
    // Requests to the stand-in must never go through a proxy of the environment.
    set_environment("no_proxy", "127.0.0.1");
    set_environment("NO_PROXY", "127.0.0.1");
    namespace net = boost::asio;
    // Port 0 lets the system choose a free port, which is read back after the bind.
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    m_acceptor.open(endpoint.protocol());
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    m_port = m_acceptor.local_endpoint().port();
    // The first accept must be pending before the thread starts, because run() returns at once
    // when it has no work.
    accept();
    m_thread = std::thread([this] { m_io.run(); });
  }

  ~StandInService() {
    // stop() makes run() return even with connections open. The thread has to be joined before the
    // members its handlers use are destroyed.
    m_io.stop();
    m_thread.join();
  }

  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  // Any method on exactly this path (without the query) gets `reply`; other paths get 404.
  void serve(const std::string& path, ServedReply reply) {
    std::lock_guard lock(m_mutex);
    m_replies[path] = std::move(reply);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

  // True once at least `count` requests arrived, false when `limit` passed first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds limit) const {
    // The condition is tested before waiting too, so requests that arrived before the call count.
    std::unique_lock lock(m_mutex);
    return m_arrived.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
  }

 private:
  // Each pending handler holds a shared_ptr to its session, which keeps it alive until no
  // operation is left. A session therefore has to be owned by a shared_ptr before read() is
  // called.
  class Session : public std::enable_shared_from_this<Session> {
   public:
    Session(boost::asio::ip::tcp::socket socket, StandInService& service)
        : m_stream(std::move(socket)), m_timer(m_stream.get_executor()), m_service(service) {}

    void read() {
      // The previous request is cleared, but m_buffer is kept: it may already hold the first bytes
      // of the next one.
      m_request = {};
      boost::beast::http::async_read(
          m_stream, m_buffer, m_request,
          [self = shared_from_this()](boost::beast::error_code ec, size_t) { self->on_read(ec); });
    }

   private:
    void on_read(boost::beast::error_code ec) {
      namespace http = boost::beast::http;
      if (ec) return close();
      // The request is recorded and its reply chosen before the delay, so a serve() call during
      // the delay does not change this answer.
      ServedReply reply = m_service.record(m_request);
      m_response = {};
      m_response.version(m_request.version());
      m_response.result(reply.status);
      m_response.set(http::field::content_type, reply.content_type);
      if (!reply.location.empty()) m_response.set(http::field::location, reply.location);
      m_response.body() = reply.body;
      m_response.keep_alive(m_request.keep_alive());
      // Sets Content-Length from the body, so it has to follow the assignment of the body.
      m_response.prepare_payload();
      m_timer.expires_after(reply.delay);
      m_timer.async_wait([self = shared_from_this()](boost::beast::error_code) { self->write(); });
    }

    void write() {
      boost::beast::http::async_write(
          m_stream, m_response, [self = shared_from_this()](boost::beast::error_code ec, size_t) {
            if (ec || !self->m_response.keep_alive()) return self->close();
            self->read();
          });
    }

    void close() {
      boost::beast::error_code ignored;
      m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }

    boost::beast::tcp_stream m_stream;
    boost::asio::steady_timer m_timer;
    boost::beast::flat_buffer m_buffer;
    boost::beast::http::request<boost::beast::http::string_body> m_request;
    boost::beast::http::response<boost::beast::http::string_body> m_response;
    StandInService& m_service;
  };

  void accept() {
    m_acceptor.async_accept(
        [this](boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
          // An error ends the accept loop, as no further accept is queued.
          if (ec) return;
          std::make_shared<Session>(std::move(socket), *this)->read();
          accept();
        });
  }

  ServedReply record(const boost::beast::http::request<boost::beast::http::string_body>& request) {
    namespace http = boost::beast::http;
    ReceivedRequest received;
    received.method = std::string(request.method_string());
    received.target = std::string(request.target());
    received.authorization = std::string(request[http::field::authorization]);
    received.content_type = std::string(request[http::field::content_type]);
    received.body = request.body();
    // Taken when the whole request has been read, body included.
    received.at = std::chrono::steady_clock::now();
    // "/a?b=1" gives "/a"; without a '?' find() returns npos and the whole target is kept.
    std::string path = received.target.substr(0, received.target.find('?'));

    std::lock_guard lock(m_mutex);
    // Stored before the lookup, so requests answered with 404 are counted as well.
    m_requests.push_back(std::move(received));
    m_arrived.notify_all();
    auto it = m_replies.find(path);
    if (it == m_replies.end()) return ServedReply{404, "not found"};
    return it->second;
  }

  boost::asio::io_context m_io;
  boost::asio::ip::tcp::acceptor m_acceptor;
  unsigned short m_port = 0;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_arrived;
  std::map<std::string, ServedReply> m_replies;
  std::vector<ReceivedRequest> m_requests;

  std::thread m_thread;
};

// An address on 127.0.0.1 where nothing listens (the port was free a moment ago).
inline std::string unreachable_base() {
  boost::asio::io_context io;
  // This constructor opens, binds and listens, which reserves a port until the close below gives
  // it back.
  boost::asio::ip::tcp::acceptor probe(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vornell::testing
