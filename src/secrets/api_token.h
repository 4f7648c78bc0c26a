#pragma once
// The local API's two secrets: the API token (full access; the pages of the desktop windows get it
// through the webview bridge) and the overlay token (read-only: status, overlay look and chat-bot
// line; it travels in the overlay address that sits in OBS's settings). Both are made once per
// installation, kept in the secret store and fixed for the life of the process.

#include <atomic>
#include <mutex>
#include <string>

namespace vornell {

class SecretStore;

inline constexpr const char* kApiTokenSecret = "api_token";
inline constexpr const char* kOverlayTokenSecret = "overlay_token";

// A stored value shorter than this is not trusted as a token and replaced.
inline constexpr size_t kMinTokenBytes = 32;

// 32 bytes from the OS's secure random source, as 64 lowercase hex digits.
std::string make_random_token();

// The stored secret if it has at least kMinTokenBytes bytes; otherwise a new token, stored (a
// failed store is ignored: the token serves this run and the next run makes another).
std::string load_or_make_token(const SecretStore& secrets, const std::string& secret_name);

// A token made on first use; concurrent first callers wait for the one creation.
class TokenCell {
 public:
  explicit TokenCell(std::string secret_name) : m_secret_name(std::move(secret_name)) {}
  TokenCell(const TokenCell&) = delete;
  TokenCell& operator=(const TokenCell&) = delete;

  const std::string& value(const SecretStore& secrets) {
    std::call_once(m_once, [&] {
      m_value = load_or_make_token(secrets, m_secret_name);
      m_ready.store(true, std::memory_order_release);
    });
    return m_value;
  }

  // The token once it has been loaded or made; nullptr before that, without waiting for the store.
  const std::string* if_ready() const {
    return m_ready.load(std::memory_order_acquire) ? &m_value : nullptr;
  }

 private:
  std::once_flag m_once;
  std::string m_secret_name;
  std::string m_value;
  std::atomic<bool> m_ready{false};
};

// The installation's two tokens, each made or loaded on first use and then fixed for the run.
class Tokens {
 public:
  explicit Tokens(const SecretStore& secrets) : m_secrets(secrets) {}
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  const std::string& api_token() { return m_api.value(m_secrets); }
  const std::string& overlay_token() { return m_overlay.value(m_secrets); }
  // Without waiting: nullptr until the token has been loaded or made.
  const std::string* api_token_if_ready() const { return m_api.if_ready(); }
  const std::string* overlay_token_if_ready() const { return m_overlay.if_ready(); }

  // The address the streamer pastes into OBS: the overlay page with the read-only overlay token.
  std::string overlay_url() {
    return "http://127.0.0.1:3000/overlay.html?token=" + overlay_token();
  }

 private:
  const SecretStore& m_secrets;
  TokenCell m_api{kApiTokenSecret};
  TokenCell m_overlay{kOverlayTokenSecret};
};

}  // namespace vornell
