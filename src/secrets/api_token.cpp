/*
 * Makes random tokens and decides which one to hand out and which to accept, depending on whether
 * the store has answered. value() and accepted() take m_mutex and go through refresh(), which
 * stops asking the store once m_lasting is set. accepted_if_settled() only looks at what is
 * already known, and renew() replaces it.
 */
#include "secrets/api_token.h"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/log.h"
#include "secrets/secret_store.h"

namespace vornell {

std::string make_random_token() {
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing safe to hand out
  std::array<uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: the byte 0xA7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  // An ordinary memset just before the array goes out of scope may be optimised away; this call is
  // not.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

LoadedToken load_or_make_token(const SecretStore& secrets, const std::string& secret_name) {
  auto stored = secrets.get_secret(secret_name);
  // A failed result means the store did not answer, while an empty optional inside a good one
  // means it holds nothing. Only the second case, or a value that is too short, leads to a write.
  if (!stored) return {make_random_token(), false, stored.error()};
  if (*stored && (*stored)->size() >= kMinTokenBytes) return {**stored, true, {}};
  std::string token = make_random_token();
  (void)secrets.put_secret(secret_name, token);
  return {std::move(token), true, {}};
}

void TokenCell::refresh(const SecretStore& secrets, Instant now) {
  if (!m_lasting.empty() || now < m_next_try) return;
  LoadedToken loaded = load_or_make_token(secrets, m_secret_name);
  if (loaded.lasting) {
    m_lasting = std::move(loaded.token);
  } else {
    // Later failed tries also bring a fresh token, which is dropped here: callers keep the first
    // one, and the error is logged once.
    if (m_run_only.empty()) {
      log_error("keystore: cannot read ", m_secret_name, ": ", loaded.error,
                "; the stored token is kept, and this run uses one of its own until it can");
      m_run_only = std::move(loaded.token);
    }
    // After a failure at 0 s, calls before 10 s return without touching the store, and the first
    // one from 10 s on asks again.
    m_next_try = now + kRetry;
  }
}

std::string TokenCell::value(const SecretStore& secrets, Instant now) {
  std::lock_guard lock(m_mutex);
  refresh(secrets, now);
  return m_lasting.empty() ? m_run_only : m_lasting;
}

std::vector<std::string> TokenCell::accepted(const SecretStore& secrets, Instant now) {
  std::lock_guard lock(m_mutex);
  refresh(secrets, now);
  return accepted_locked();
}

std::optional<std::vector<std::string>> TokenCell::accepted_if_settled() const {
  std::unique_lock lock(m_mutex, std::try_to_lock);
  // Held: a store call is under way, and asking would wait for it.
  if (!lock.owns_lock() || m_lasting.empty()) return std::nullopt;
  return accepted_locked();
}

Result<std::string> TokenCell::renew(const SecretStore& secrets) {
  std::string token = make_random_token();
  std::lock_guard lock(m_mutex);
  // Written with the lock held, so no refresh() can load the old token between the write and the
  // assignment below.
  if (auto stored = secrets.put_secret(m_secret_name, token); !stored) {
    return Error{stored.error()};
  }
  m_lasting = token;
  m_run_only.clear();
  return token;
}

std::vector<std::string> TokenCell::accepted_locked() const {
  std::vector<std::string> tokens;
  if (!m_lasting.empty()) tokens.push_back(m_lasting);
  if (!m_run_only.empty()) tokens.push_back(m_run_only);
  return tokens;
}

}  // namespace vornell
