/*
 * Runs the LAN listener and decides which requests reach a handler. LanControl compares the stored
 * preferences with the running listener and replaces it when they differ; its mutex guards the
 * listener, the port it was started for and the last error. Each listener pairs an HttpListener
 * with a LanHandling, whose admit() filters a request and whose answer() calls the handler from
 * the route table. The peer limits are shared by pointer, so they live on when a listener is
 * replaced. The port must be set on the handling before the server starts.
 */
#include "api/lan_server.h"

#include <algorithm>
#include <tuple>

#include "api/http_listener.h"
#include "api/origins.h"
#include "api/routes.h"
#include "api/token_gate.h"
#include "base/log.h"
#include "platform/local_addresses.h"

namespace vornell::api {
namespace {

namespace ip = boost::asio::ip;

// Interfaces come and go (another Wi-Fi, a new DHCP lease): the list is read again this often, and
// at most this often when a Host names an address it does not hold.
constexpr auto kAddressesMaxAge = std::chrono::seconds(10);
constexpr auto kAddressesMinAge = std::chrono::seconds(1);
constexpr int kLanThreads = 2;

struct LanRoute {
  std::string_view path;
  http::verb method;
  Handler handler;
};

const LanRoute kLanRoutes[] = {
    {"/api/sd/status", http::verb::get, get_status_route},
    {"/api/sd/delay", http::verb::post, post_delay_route},
    {"/api/sd/skip", http::verb::post, post_skip_route},
    {"/api/sd/dump", http::verb::post, post_dump_route},
};

// Path and method must both match, so GET on /api/sd/skip finds nothing and is answered 404, not
// 405. The pointer returned is into the constant table and stays valid.
const LanRoute* find_route(const Request& req) {
  for (const LanRoute& route : kLanRoutes) {
    if (route.path == req.path() && route.method == req.method()) return &route;
  }
  return nullptr;
}

// An IPv4 address uses only the first four bytes. An IPv6 one is built without a scope id, which
// matters because Boost compares scope ids too: check_lan_host refuses zones, so both sides have
// none and equal bytes match.
ip::address to_address(const platform::InterfaceAddress& a) {
  if (!a.v6)
    return ip::address_v4(
        ip::address_v4::bytes_type{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  ip::address_v6::bytes_type bytes;
  std::copy(a.bytes.begin(), a.bytes.end(), bytes.begin());
  return ip::address_v6(bytes);
}

Result<std::vector<ip::address>> read_local_addresses() {
  auto read = platform::local_addresses();
  if (!read) return Error{read.error()};
  std::vector<ip::address> out;
  for (const auto& a : *read) out.push_back(to_address(a));
  return out;
}

// The interface addresses, read again now and then rather than for every request.
class LocalAddresses {
 public:
  // Returns a copy, so the caller can search the list after the lock is released while another
  // thread reads a new one.
  std::vector<ip::address> current(Instant now) {
    std::lock_guard lock(m_mutex);
    if (!m_read_at || now - *m_read_at >= kAddressesMaxAge) read(now);
    return m_addresses;
  }
  // Read again unless that was done a moment ago; whether the list is new.
  bool refresh(Instant now) {
    std::lock_guard lock(m_mutex);
    if (m_read_at && now - *m_read_at < kAddressesMinAge) return false;
    read(now);
    return true;
  }

 private:
  // Call with m_mutex held. The time is noted before the attempt, so a failing read is not
  // repeated on every request either. An error is logged when its text changes, and a success
  // clears it, so the same failure is logged again if it returns later.
  void read(Instant now) {
    m_read_at = now;
    auto read = read_local_addresses();
    if (read) {
      m_addresses = std::move(*read);
      m_error.clear();
    } else if (read.error() != m_error) {
      // The old list stays; only the loopback addresses are sure to be ours.
      m_error = read.error();
      log_error("LAN control: cannot list this computer's addresses: ", m_error);
    }
  }

  std::mutex m_mutex;
  std::optional<Instant> m_read_at;
  std::vector<ip::address> m_addresses;
  std::string m_error;
};

class LanHandling final : public RequestHandling {
 public:
  LanHandling(ApiContext& ctx, std::shared_ptr<PeerLimits> limits)
      : m_ctx(ctx), m_limits(std::move(limits)) {}

  // Call before the server starts: the request threads read m_port without a lock.
  void set_port(uint16_t port) { m_port = port; }

  // nullopt lets the request go on to answer(); a response ends it here. Because the earlier
  // checks return first, a wrong token counts towards a lockout only when the Host and the route
  // were right. Each request, whatever its outcome, has already gone through take().
  std::optional<Response> admit(const Request& req, std::string_view peer_view) override {
    const Instant now = Clock::now();
    const std::string peer(peer_view);
    switch (m_limits->take(peer, now)) {
      case PeerLimits::Verdict::pass:
        break;
      case PeerLimits::Verdict::too_many:
        return text_response(http::status::too_many_requests, kLanTooManyRequests);
      case PeerLimits::Verdict::shut_out:
        return text_response(http::status::too_many_requests, kLanShutOut);
    }
    if (!host_allowed(req, now)) return text_response(http::status::forbidden, kHostRefused);
    if (!find_route(req)) return text_response(http::status::not_found, "Not Found");
    const auto presented = req.header("x-vornell-token");
    if (is_lan_token(presented)) return std::nullopt;
    // Never the token sent: it may be the API token typed into the wrong field.
    auto refusal = m_limits->refused_token(peer, presented.has_value(), now);
    if (refusal.log) {
      log_error("LAN control: refused a request from ", peer,
                presented ? " (wrong token)" : " (no token)",
                refusal.unlogged ? "; " + std::to_string(refusal.unlogged) +
                                       " more refusals from it were not logged"
                                 : std::string());
    }
    return text_response(http::status::unauthorized, kLanTokenRefused);
  }

  // Checks route and token again instead of relying on admit(), since the accepted tokens can
  // change between the two calls.
  Response answer(const Request& req) override {
    const LanRoute* route = find_route(req);
    if (!route) return text_response(http::status::not_found, "Not Found");
    // Looked at again while a status request is held: a token renewed meanwhile ends it at once.
    if (!is_lan_token(req.header("x-vornell-token"))) {
      return text_response(http::status::unauthorized, kLanTokenRefused);
    }
    return route->handler(m_ctx, req);
  }

  bool may_wait_on_secret_store(const Request&) override {
    return !m_ctx.tokens.lan_tokens_if_settled();
  }

 private:
  // More than one token may be accepted at a time, so the one presented is compared with each. A
  // missing header matches none.
  bool is_lan_token(std::optional<std::string_view> presented) {
    if (!presented) return false;
    for (const auto& token : m_ctx.tokens.lan_tokens_accepted()) {
      if (token_equals(*presented, token)) return true;
    }
    return false;
  }

  bool host_allowed(const Request& req, Instant now) {
    const auto host = req.header("host");
    auto verdict = check_lan_host(host, m_port, m_addresses.current(now));
    // Covers an address gained since the last read. If the list is 4 s old, current() still serves
    // it, but refresh() reads again because 4 s is over the one-second minimum, and the second
    // check sees the new address. If refresh() declines, the first verdict stands and the request
    // is refused.
    if (verdict == LanHost::unknown_address && m_addresses.refresh(now)) {
      verdict = check_lan_host(host, m_port, m_addresses.current(now));
    }
    return verdict == LanHost::allowed;
  }

  ApiContext& m_ctx;
  std::shared_ptr<PeerLimits> m_limits;
  LocalAddresses m_addresses;
  uint16_t m_port = 0;
};

// "http://A:port" for each address another device may reach: not loopback, and no IPv6
// link-local address (it needs a zone that Companion cannot be given).
std::vector<std::string> reachable_urls(uint16_t port, bool with_v6) {
  std::vector<std::string> v4, v6;
  auto read = read_local_addresses();
  if (!read) return {};
  const std::string suffix = ":" + std::to_string(port);
  // The same address may be listed more than once, so each URL is added only if it is not there
  // yet. IPv4 and IPv6 are gathered apart to keep the IPv4 ones in front.
  for (const ip::address& a : *read) {
    if (a.is_loopback() || a.is_unspecified()) continue;
    if (a.is_v4()) {
      std::string url = "http://" + a.to_string() + suffix;
      if (std::find(v4.begin(), v4.end(), url) == v4.end()) v4.push_back(std::move(url));
      continue;
    }
    const auto a6 = a.to_v6();
    if (!with_v6 || a6.is_link_local() || a6.is_v4_mapped() || a6.is_multicast()) continue;
    std::string url = "http://[" + a6.to_string() + "]" + suffix;
    if (std::find(v6.begin(), v6.end(), url) == v6.end()) v6.push_back(std::move(url));
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace

struct LanControl::Listener {
  Listener(ApiContext& ctx, std::shared_ptr<PeerLimits> limits, UnchangedHold hold)
      : handling(ctx, std::move(limits)), server(handling, hold) {}
  LanHandling handling;
  HttpListener server;  // after `handling`, which it uses until it has stopped
};

LanControl::LanControl(ApiContext& ctx, UnchangedHold hold)
    : m_ctx(ctx), m_hold(hold), m_limits(std::make_shared<PeerLimits>()) {}

LanControl::~LanControl() {
  stop();
}

void LanControl::follow_settings() {
  const auto [enabled, port] = m_ctx.state.read([](const EngineState& s) {
    return std::pair{s.lan_control, s.lan_port};
  });
  std::lock_guard lock(m_mutex);
  // Compares with the port asked for, not the one bound. After a failed bind m_listener is null,
  // so the same preferences get past this line and the bind is tried again.
  if (enabled && m_listener && m_started_for == port) return;
  // Off, or moving: the old port is let go first, so that a move never holds two.
  if (m_listener) log_info("LAN control: stopped listening on port ", m_listener->server.port());
  m_listener.reset();
  m_started_for.reset();
  m_error.clear();
  if (!enabled) return;
  m_started_for = port;
  // Built in a local and handed to m_listener only once it is running. On a failed bind the local
  // is destroyed, and m_listener stays null, which is what status() reports as not listening.
  auto listener = std::make_unique<Listener>(m_ctx, m_limits, m_hold);
  if (auto bound = listener->server.bind_every_address(port); !bound) {
    m_error = "cannot listen on port " + std::to_string(port) + ": " + bound.error();
    log_error("LAN control: ", m_error);
    return;
  }
  m_error.clear();
  // Before start(), or the first requests would have their Host compared with port 0.
  listener->handling.set_port(listener->server.port());
  listener->server.start(kLanThreads, "api-lan");
  log_info("LAN control: listening on port ", listener->server.port(), " on every address (",
           listener->server.dual_stack() ? "IPv4 and IPv6" : "IPv4 only", ")");
  m_listener = std::move(listener);
}

// A second call finds nothing to release, so the destructor may follow an explicit stop(). m_error
// is left as it was.
void LanControl::stop() {
  std::lock_guard lock(m_mutex);
  m_listener.reset();
  m_started_for.reset();
}

LanStatus LanControl::status() {
  LanStatus st;
  std::tie(st.enabled, st.port) = m_ctx.state.read([](const EngineState& s) {
    return std::pair{s.lan_control, s.lan_port};
  });
  // Stays true while nothing listens, so the addresses are then listed for both families with the
  // preferred port.
  bool with_v6 = true;
  {
    std::lock_guard lock(m_mutex);
    st.listening = m_listener != nullptr;
    if (m_listener) {
      st.port = m_listener->server.port();
      with_v6 = m_listener->server.dual_stack();
    }
    st.error = m_error;
  }
  // Outside the lock, since listing the interfaces needs none of the guarded members and would
  // hold up the other calls.
  st.addresses = reachable_urls(st.port, with_v6);
  return st;
}

std::optional<uint16_t> LanControl::listening_port() {
  std::lock_guard lock(m_mutex);
  if (!m_listener) return std::nullopt;
  return m_listener->server.port();
}

// A running listener keeps its own pointer to the old limits; the counts gathered there do not
// carry over to the new ones.
void LanControl::use_limits(PeerLimitSettings limits) {
  std::lock_guard lock(m_mutex);
  m_limits = std::make_shared<PeerLimits>(limits);
}

}  // namespace vornell::api
