#pragma once
// The LAN listener's own checks, apart from its sockets so that they can be tried with exact times:
// - the Host header must name this computer by one of its addresses (an IP literal, IPv6 in
//   brackets) and the listener's port: a web page on another computer that points its own host
//   name at this one (DNS rebinding) would otherwise reach the routes as its own origin;
// - every peer address gets a token bucket, and one that sends wrong tokens in a row is shut out
//   for a while, so the LAN token cannot be guessed at any useful speed;
// - the refusals of a wrong token are logged, but only a few lines a minute per peer.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace vornell::api {

enum class LanHost {
  allowed,
  unknown_address,  // an IP literal with the right port that is not (or no longer) one of ours
  refused,
};

// `host`: the Host header. Any 127.0.0.0/8 address and ::1 count as ours whatever `local` holds.
LanHost check_lan_host(std::optional<std::string_view> host, uint16_t port,
                       const std::vector<boost::asio::ip::address>& local);

struct PeerLimitSettings {
  double per_second = 10;   // requests a peer may make each second, on average
  double burst = 20;        // and at once after a quiet while
  size_t wrong_tokens = 5;  // wrong tokens within `wrong_window` shut the peer out
  std::chrono::seconds wrong_window{60};
  std::chrono::seconds lockout{60};
  size_t log_lines = 3;  // refusal lines per peer within `log_window`
  std::chrono::seconds log_window{60};
  size_t max_peers = 1024;  // peers remembered; the longest quiet ones are forgotten first
};

class PeerLimits {
 public:
  enum class Verdict { pass, too_many, shut_out };

  explicit PeerLimits(PeerLimitSettings settings = {}) : m_settings(settings) {}

  // Counts one request of `peer`.
  Verdict take(const std::string& peer, Instant now);

  // A refused token. `presented`: a token was sent (a missing one is no guess and never shuts the
  // peer out). Whether to log it, and how many refusals went unlogged before it.
  struct Refusal {
    bool log = false;
    uint64_t unlogged = 0;
  };
  Refusal refused_token(const std::string& peer, bool presented, Instant now);

  size_t peers() const;

 private:
  struct Peer {
    double tokens = 0;
    Instant refilled{};
    Instant last_seen{};
    std::deque<Instant> wrong;
    std::optional<Instant> shut_until;
    Instant log_window_start{};
    size_t logged = 0;
    uint64_t unlogged = 0;
  };
  Peer& peer(const std::string& address, Instant now);  // with m_mutex held
  void forget_some(Instant now);                        // with m_mutex held

  const PeerLimitSettings m_settings;
  mutable std::mutex m_mutex;
  std::map<std::string, Peer, std::less<>> m_peers;
};

}  // namespace vornell::api
