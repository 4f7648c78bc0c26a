/*
 * Screens LAN requests in two ways: a stateless test of the Host header, and per-peer bookkeeping
 * of request rate, wrong tokens and refusal log lines. The bookkeeping is one map under one mutex:
 * the public methods take the lock, and the private helpers count on it being held. Looking a peer
 * up creates its entry when needed, after making room if the map is full. The caller passes the
 * time in, so nothing here reads a clock.
 */
#include "api/lan_guard.h"

#include <algorithm>

namespace vornell::api {
namespace {

namespace ip = boost::asio::ip;

bool digits_only(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LanHost check_lan_host(std::optional<std::string_view> host, uint16_t port,
                       const std::vector<ip::address>& local) {
  if (!host || host->empty()) return LanHost::refused;
  std::string_view literal;
  std::string_view rest;
  if (host->front() == '[') {
    auto close = host->find(']');
    if (close == std::string_view::npos) return LanHost::refused;
    literal = host->substr(1, close - 1);
    rest = host->substr(close + 1);
  } else {
    // IPv6 without brackets cannot get through: "::1:3001" splits at its first colon, and what
    // follows that colon is not all digits.
    auto colon = host->find(':');
    if (colon == std::string_view::npos) return LanHost::refused;
    literal = host->substr(0, colon);
    rest = host->substr(colon);
  }
  // The port exactly as a client writes it: no leading zeros, no sign, no port left out.
  if (rest.size() < 2 || rest[0] != ':' || !digits_only(rest.substr(1)) ||
      rest.substr(1) != std::to_string(port)) {
    return LanHost::refused;
  }
  // Only IP literals: a name (even "localhost") is what a rebinding page would send. Zones
  // ("%eth0") are refused too; a browser never sends one.
  if (literal.find('%') != std::string_view::npos) return LanHost::refused;
  boost::system::error_code ec;
  ip::address address;
  if (host->front() == '[') {
    address = ip::make_address_v6(std::string(literal), ec);
  } else {
    address = ip::make_address_v4(std::string(literal), ec);
  }
  if (ec) return LanHost::refused;
  if (address.is_loopback()) return LanHost::allowed;
  if (std::find(local.begin(), local.end(), address) != local.end()) return LanHost::allowed;
  return LanHost::unknown_address;
}

PeerLimits::Peer& PeerLimits::peer(const std::string& address, Instant now) {
  auto it = m_peers.find(address);
  if (it == m_peers.end()) {
    // Room is made before the insertion, so the newcomer cannot be the one forgotten.
    if (m_peers.size() >= m_settings.max_peers) forget_some(now);
    Peer fresh;
    fresh.tokens = m_settings.burst;
    fresh.refilled = now;
    fresh.log_window_start = now;
    it = m_peers.emplace(address, fresh).first;
  }
  it->second.last_seen = now;
  return it->second;
}

void PeerLimits::forget_some(Instant now) {
  // First those with nothing left to remember: a full bucket, no lockout running.
  const auto quiet_for = std::max(m_settings.wrong_window, m_settings.lockout);
  std::erase_if(m_peers, [&](const auto& entry) {
    const Peer& p = entry.second;
    return now - p.last_seen > quiet_for && (!p.shut_until || *p.shut_until <= now);
  });
  if (m_peers.size() < m_settings.max_peers) return;
  // Then the least recently seen, a shut-out one last: a flood of new addresses must not lift a
  // lockout.
  auto oldest =
      std::min_element(m_peers.begin(), m_peers.end(), [now](const auto& a, const auto& b) {
        const bool a_shut = a.second.shut_until && *a.second.shut_until > now;
        const bool b_shut = b.second.shut_until && *b.second.shut_until > now;
        if (a_shut != b_shut) return !a_shut;
        return a.second.last_seen < b.second.last_seen;
      });
  m_peers.erase(oldest);
}

PeerLimits::Verdict PeerLimits::take(const std::string& address, Instant now) {
  std::lock_guard lock(m_mutex);
  Peer& p = peer(address, now);
  // A shut-out peer spends no token. Once the time is reached the lockout is dropped and the
  // request goes on to the bucket.
  if (p.shut_until) {
    if (now < *p.shut_until) return Verdict::shut_out;
    p.shut_until.reset();
  }
  // A caller may read its time before it gets the lock, so `now` can lie behind `refilled`; then
  // nothing is added. By default an empty bucket holds 0.5 after 50 ms, still too_many, and 1
  // after 100 ms, enough to pass.
  if (now > p.refilled) {
    const double elapsed = std::chrono::duration<double>(now - p.refilled).count();
    p.tokens = std::min(m_settings.burst, p.tokens + elapsed * m_settings.per_second);
    p.refilled = now;
  }
  if (p.tokens < 1) return Verdict::too_many;
  p.tokens -= 1;
  return Verdict::pass;
}

PeerLimits::Refusal PeerLimits::refused_token(const std::string& address, bool presented,
                                              Instant now) {
  std::lock_guard lock(m_mutex);
  Peer& p = peer(address, now);
  if (presented) {
    while (!p.wrong.empty() && now - p.wrong.front() >= m_settings.wrong_window) {
      p.wrong.pop_front();
    }
    p.wrong.push_back(now);
    // By default the fifth wrong token inside 60 s starts the lockout. Clearing the list lets the
    // count begin again from zero.
    if (p.wrong.size() >= m_settings.wrong_tokens) {
      p.shut_until = now + m_settings.lockout;
      p.wrong.clear();
    }
  }
  if (now - p.log_window_start >= m_settings.log_window) {
    p.log_window_start = now;
    p.logged = 0;
  }
  Refusal refusal;
  // `unlogged` survives a change of window: after three lines and seven silent refusals, the first
  // line of the next window reports seven.
  if (p.logged < m_settings.log_lines) {
    ++p.logged;
    refusal.log = true;
    refusal.unlogged = p.unlogged;
    p.unlogged = 0;
  } else {
    ++p.unlogged;
  }
  return refusal;
}

size_t PeerLimits::peers() const {
  std::lock_guard lock(m_mutex);
  return m_peers.size();
}

}  // namespace vornell::api
