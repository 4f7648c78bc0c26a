#pragma once
// Shared pieces of the API tests: a small blocking HTTP client, and a fixture that serves the real
// API on an ephemeral port with an in-memory credential store that can be told to fail.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_context.h"
#include "api/api_server.h"
#include "platform/credential_store.h"
#include "support/memory_credentials.h"
#include "support/temp_dir.h"
#include "support/test_api.h"

namespace vornell::testing {

// A destination record with the fields a test cares about.
inline StreamDestination destination(std::string id, std::string name = "", std::string key = "",
                                     bool enabled = true) {
  StreamDestination d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.key = std::move(key);
  d.enabled = enabled;
  return d;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The same from `source` to `to` (IPv4 addresses; the other loopback addresses stand in for other
// computers), with "to:port" as the default Host. Status 0: the connection was refused.
inline Reply send_request_between(const std::string& source, const std::string& to, uint16_t port,
                                  boost::beast::http::verb method, const std::string& target,
                                  const Headers& headers = {},
                                  std::optional<std::string> body = {}) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.open(boost::asio::ip::tcp::v4());
  socket.bind({boost::asio::ip::make_address_v4(source), 0});
  beast::error_code refused;
  socket.connect({boost::asio::ip::make_address_v4(to), port}, refused);
  if (refused) return Reply{};
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, to + ":" + std::to_string(port));
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "host") && value.empty()) {
      req.erase(http::field::host);
    } else {
      req.set(name, value);
    }
  }
  if (body) {
    req.body() = *body;
    req.prepare_payload();
  }
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = parser.get().body();
  beast::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return reply;
}

// One request per connection. A "host" entry in `headers` replaces the default Host; an empty value
// sends none.
inline Reply send_request(uint16_t port, boost::beast::http::verb method, const std::string& target,
                          const Headers& headers = {}, std::optional<std::string> body = {}) {
  return send_request_between("127.0.0.1", "127.0.0.1", port, method, target, headers,
                              std::move(body));
}

// Sends raw bytes on a fresh connection, ends the sending side, and returns everything the server
// sends until it closes.
inline std::string send_raw(uint16_t port, const std::string& bytes) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
  boost::asio::write(socket, boost::asio::buffer(bytes));
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  std::string out;
  char buffer[4096];
  while (true) {
    size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
    if (ec) break;
    out.append(buffer, n);
  }
  return out;
}

// The real server on an ephemeral port, on a settings file in a fresh folder.
class ApiFixture {
 public:
  explicit ApiFixture(EngineState initial = {},
                      std::unique_ptr<platform::CredentialStore> store = nullptr,
                      api::UnchangedHold hold = {}) {
    if (!store) {
      auto memory = std::make_unique<MemoryCredentials>();
      credentials = memory.get();
      store = std::move(memory);
    }
    app = std::make_unique<TestApi>(std::move(initial), SettingsFile(dir.path() / "settings.json"),
                                    std::move(store), 0, hold);
    if (app->server) app->server->start(2);
  }

  uint16_t port() const { return app->server->port(); }
  std::string token() { return app->tokens.api_token(); }
  std::string overlay_token() { return app->tokens.overlay_token(); }
  api::ApiContext& context() { return app->server->context(); }

  Reply get(const std::string& target, Headers headers = {}) {
    return send_request(port(), boost::beast::http::verb::get, target, headers);
  }
  // With the API token and the JSON content type.
  Reply call(boost::beast::http::verb method, const std::string& target,
             std::optional<std::string> body = {}) {
    Headers headers = {{"x-vornell-token", token()}};
    if (body) headers.emplace_back("content-type", "application/json");
    return send_request(port(), method, target, headers, body);
  }

  std::string settings_text() const {
    std::ifstream in(dir.path() / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  MemoryCredentials* credentials = nullptr;  // when the fixture made the store
  std::unique_ptr<TestApi> app;
};

}  // namespace vornell::testing
