// Stopping the server while connections keep arriving (as at Quit with the pages still polling):
// stop() must return, and under ThreadSanitizer (`make tsan`) the acceptor must never be closed on
// one thread while an accept handler uses it on another.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/api_fixture.h"

namespace vornell::testing {
namespace {

TEST(ApiServerStop, StopsWhileClientsKeepConnecting) {
  for (int round = 0; round < 200; ++round) {
    ApiFixture f;
    ASSERT_TRUE(f.app->server) << f.app->bind_error;
    uint16_t port = f.port();
    std::atomic<bool> done{false};
    std::atomic<int> accepted{0};
    std::thread client([&] {
      boost::asio::io_context io;
      while (!done) {
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
        if (!ec) ++accepted;
      }
    });
    while (accepted < 5) std::this_thread::yield();
    f.app->server->stop();
    done = true;
    client.join();
  }
}

}  // namespace
}  // namespace vornell::testing
