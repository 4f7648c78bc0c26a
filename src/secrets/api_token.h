#pragma once
// The local API's secrets: the API token (full access; the pages of the desktop windows get it
// through the webview bridge), the overlay token (read-only: status, overlay look and chat-bot
// line; it travels in the overlay address that sits in OBS's settings) and the LAN token (the
// Stream Deck routes from another device, e.g. Companion on another computer). Each is made once
// per installation and kept in the secret store; only the LAN token can be replaced, since it is
// typed into other devices and may be seen there.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace vornell {

class SecretStore;

inline constexpr const char* kApiTokenSecret = "api_token";
inline constexpr const char* kOverlayTokenSecret = "overlay_token";
inline constexpr const char* kLanTokenSecret = "lan_token";

// A stored value shorter than this is not trusted as a token and replaced.
inline constexpr size_t kMinTokenBytes = 32;

// 32 bytes from the OS's secure random source, as 64 lowercase hex digits.
std::string make_random_token();

// What a read of the store gave: the token and whether it lasts. A stored secret of at least
// kMinTokenBytes lasts; so does a new token made because the store answered that it has none (or
// one too short), stored there (a failed write is ignored: the token serves this run and the next
// run makes another). A store that could not be read at all may well hold a token (the overlay
// address in OBS carries it): that one is never replaced, and the token made instead serves this
// run only.
struct LoadedToken {
  std::string token;
  bool lasting = false;
  std::string error;  // why the store could not be read
};
LoadedToken load_or_make_token(const SecretStore& secrets, const std::string& secret_name);

// A token loaded or made on first use; concurrent first callers wait for the one store call. While
// the store cannot be read, callers get a token for this run and the store is asked again at most
// every kRetry; once it answers, its token is handed out from then on. A run-only token already
// handed out (the pages of the desktop windows hold it) stays accepted for the rest of the run.
class TokenCell {
 public:
  static constexpr std::chrono::seconds kRetry{10};

  explicit TokenCell(std::string secret_name) : m_secret_name(std::move(secret_name)) {}
  TokenCell(const TokenCell&) = delete;
  TokenCell& operator=(const TokenCell&) = delete;

  // The token to hand out.
  std::string value(const SecretStore& secrets, Instant now = Clock::now());
  // Every token that opens what this one opens: the lasting one and a run-only one handed out.
  std::vector<std::string> accepted(const SecretStore& secrets, Instant now = Clock::now());
  // The same without asking the store; nothing while it would have to be asked first.
  std::optional<std::vector<std::string>> accepted_if_settled() const;
  // A new token, stored first: from then on it is the only one accepted. On a failed write
  // nothing changes (the store's error).
  Result<std::string> renew(const SecretStore& secrets);

 private:
  void refresh(const SecretStore& secrets, Instant now);  // with m_mutex held
  std::vector<std::string> accepted_locked() const;

  const std::string m_secret_name;
  mutable std::mutex m_mutex;
  std::string m_lasting;   // empty until the store has answered
  std::string m_run_only;  // made while the store could not be read
  Instant m_next_try{};
};

// The installation's tokens, each made or loaded on first use; the API and overlay tokens are then
// fixed for the run.
class Tokens {
 public:
  explicit Tokens(const SecretStore& secrets) : m_secrets(secrets) {}
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  std::string api_token() { return m_api.value(m_secrets); }
  std::string overlay_token() { return m_overlay.value(m_secrets); }
  std::vector<std::string> api_tokens_accepted() { return m_api.accepted(m_secrets); }
  std::vector<std::string> overlay_tokens_accepted() { return m_overlay.accepted(m_secrets); }
  // Without waiting: nothing until the store has been asked (see TokenCell).
  std::optional<std::vector<std::string>> api_tokens_if_settled() const {
    return m_api.accepted_if_settled();
  }
  std::optional<std::vector<std::string>> overlay_tokens_if_settled() const {
    return m_overlay.accepted_if_settled();
  }

  std::string lan_token() { return m_lan.value(m_secrets); }
  std::vector<std::string> lan_tokens_accepted() { return m_lan.accepted(m_secrets); }
  std::optional<std::vector<std::string>> lan_tokens_if_settled() const {
    return m_lan.accepted_if_settled();
  }
  Result<std::string> renew_lan_token() { return m_lan.renew(m_secrets); }

  // The address the streamer pastes into OBS: the overlay page with the read-only overlay token.
  std::string overlay_url() {
    return "http://127.0.0.1:3000/overlay.html?token=" + overlay_token();
  }

 private:
  const SecretStore& m_secrets;
  TokenCell m_api{kApiTokenSecret};
  TokenCell m_overlay{kOverlayTokenSecret};
  TokenCell m_lan{kLanTokenSecret};
};

}  // namespace vornell
