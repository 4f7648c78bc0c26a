#include "secrets/api_token.h"

#include <sodium.h>

#include <array>
#include <cstdint>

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
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::string load_or_make_token(const SecretStore& secrets, const std::string& secret_name) {
  auto stored = secrets.get_secret(secret_name);
  if (stored && *stored && (*stored)->size() >= kMinTokenBytes) return **stored;
  std::string token = make_random_token();
  (void)secrets.put_secret(secret_name, token);
  return token;
}

}  // namespace vornell
