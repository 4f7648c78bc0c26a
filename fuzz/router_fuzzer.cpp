// One whole HTTP request through the local API, from the bytes a client sends to the answer the
// server writes, without a socket: Beast's request parser with the server's limits, then
// handle_request on a state, a secret store in memory and a settings file in a folder made once.
//
// Checked: no request makes the pipeline throw or crash, and every answer can be written out; a
// request without the right Host is refused before anything; a request that carries neither token
// (and is not for a Stream Deck route) never changes the settings, the delay or a stored key; with
// the in-memory store nothing ever answers 500.

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "api/api_context.h"
#include "api/json_body.h"
#include "api/router.h"
#include "base/log.h"
#include "fuzz_check.h"
#include "state/engine_state.h"
#include "state/settings_file.h"
#include "support/memory_credentials.h"

using namespace vornell;
using namespace vornell::api;

namespace {

// The seeds carry these.
constexpr std::string_view kApiToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kOverlayToken =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr uint16_t kPort = 3000;
constexpr uint32_t kHeaderLimit = 16 * 1024;  // as the server

// The settings are saved by most POSTs: into a folder of its own, on tmpfs when there is one so
// that the fsync of every save costs nothing.
std::filesystem::path make_settings_folder() {
  std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                   ? std::filesystem::path("/dev/shm")
                                   : std::filesystem::temp_directory_path();
  std::string pattern = (base / "vornell-router-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

struct Api {
  Api()
      : folder(make_settings_folder()),
        credentials(new testing::MemoryCredentials),
        state(EngineState{}, SettingsFile(folder / "settings.json")),
        secrets(std::unique_ptr<platform::CredentialStore>(credentials)),
        tokens(secrets),
        context(ApiServices{state, secrets, tokens, "https://vornell.example"}, kPort) {
    set_log_sink([](LogStream, const std::string&) {});
    context.now_ms = [] { return uint64_t{1700000000000}; };
    std::atexit([] { std::filesystem::remove_all(instance().folder); });
  }

  static Api& instance() {
    static Api api;
    return api;
  }

  // Every input starts from the same state and store: the defaults with one destination (the
  // seeds name its id) and its key.
  void reset() {
    state.write([](EngineState& s) {
      s = EngineState{};
      StreamDestination d;
      d.id = "1700000000000";
      d.name = "Twitch";
      d.platform = "twitch";
      d.url = "rtmp://live.twitch.tv/app";
      d.key = "live_123";
      d.key_set = true;
      d.enabled = true;
      s.destinations.push_back(d);
    });
    credentials->entries = {{"app:api_token", std::string(kApiToken)},
                            {"app:overlay_token", std::string(kOverlayToken)},
                            {"dest:1700000000000", "live_123"}};
  }

  std::filesystem::path folder;
  testing::MemoryCredentials* credentials;  // owned by `secrets`
  SharedState state;
  SecretStore secrets;
  Tokens tokens;
  ApiContext context;
};

// Parses like the server's session: the header within its limit; a declared length above
// kBodyLimit is not read but flagged, as is a body that grows past it. nullopt when the server
// would wait for more or close the connection without an answer.
std::optional<Request> parse_request(std::string_view bytes) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  bytes.remove_prefix(used);
  auto length = parser.content_length();
  if (length && *length > kBodyLimit) return Request{parser.release(), true};
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  while (!parser.is_done() && !bytes.empty()) {
    used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::body_limit) return Request{parser.release(), true};
    if (ec) return std::nullopt;
    bytes.remove_prefix(used);
  }
  if (!parser.is_done()) return std::nullopt;
  return Request{parser.release(), false};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_stream_deck_path(std::string_view path) {
  return path == "/api/sd/status" || path == "/api/sd/delay" || path == "/api/sd/skip";
}

struct Observed {
  std::string settings;
  uint64_t target_delay_ms;
  bool skip_requested;
  std::map<std::string, std::string> keys;

  bool operator==(const Observed&) const = default;
};

Observed observe(Api& api) {
  return api.state.read([&](const EngineState& s) {
    return Observed{serialize_settings(s), s.target_delay_ms, s.skip_requested,
                    api.credentials->entries};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Api& api = Api::instance();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto req = parse_request(bytes);
  if (!req) return 0;

  api.reset();
  Observed before = observe(api);
  Response res = handle_request(api.context, *req);
  Observed after = observe(api);

  unsigned status = res.result_int();
  // FUZZ_PRINT=1 router_fuzzer FILE... shows what each input was answered.
  static const bool print = std::getenv("FUZZ_PRINT") != nullptr;
  if (print) {
    std::fprintf(stderr, "%s %.*s -> %u %s\n", std::string(req->http.method_string()).c_str(),
                 static_cast<int>(req->target().size()), req->target().data(), status,
                 res.body().substr(0, 120).c_str());
  }
  FUZZ_CHECK(status != 500);
  auto host = req->header("host");
  bool host_ok = host && (iequals(*host, "127.0.0.1:3000") || iequals(*host, "localhost:3000"));
  if (!host_ok) FUZZ_CHECK(status == 403 && after == before);
  bool carries_a_token = bytes.find(kApiToken) != std::string_view::npos;
  if (!carries_a_token && !is_stream_deck_path(req->path())) FUZZ_CHECK(after == before);

  // What the session does before writing; the answer must serialise.
  bool head = req->method() == http::verb::head;
  res.version(req->http.version());
  res.keep_alive(req->http.keep_alive() && !req->body_too_large);
  size_t length = res.body().size();
  res.prepare_payload();
  if (head) {
    res.body().clear();
    res.content_length(length);
  }
  std::ostringstream out;
  out << res;
  FUZZ_CHECK(!out.str().empty());
  return 0;
}
