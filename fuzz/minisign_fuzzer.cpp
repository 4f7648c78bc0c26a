// minisign public keys and signatures as the updater reads them.
//
// Input: the public key text, a NUL byte, the signature text, a NUL byte, the signed message (a
// missing part is empty). The seeds use a throw-away key pair made with the minisign tool; its
// public key (kSeedKey) checks every signature whose own key does not parse, so mutated signatures
// reach the signature checks.
//
// Checked: a key parses to a key or an error, never both, and the .pub text and the base64 of that
// text give the same answer; a signature file verifies the same way whether given as text or as
// base64; a signature that verifies under the seed key is for the seed message (the trusted comment
// of the seeds intact).

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/minisign.h"

using namespace vornell::update;

namespace {

constexpr std::string_view kSeedKey = "RWS2gJY2+P2WsjMcikn9Bnu6f5WkDnTCk4b6bf8qfGW8DFn28P7dUviQ";
constexpr std::string_view kSeedMessage = "vornell package bytes\n";
constexpr std::string_view kUntrusted = "untrusted comment:";

std::string base64(std::string_view text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Text that the parsers take as a file's own text (not base64) and leave untrimmed.
bool plain_file_text(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  return text.substr(0, kUntrusted.size()) == kUntrusted && !space(text.back());
}

std::string_view next_part(std::string_view& rest) {
  size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const MinisignPublicKey seed_key = *parse_minisign_public_key(kSeedKey).key;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view pub = next_part(rest);
  std::string_view signature = next_part(rest);
  std::string_view message = rest;

  PublicKeyParse parsed = parse_minisign_public_key(pub);
  FUZZ_CHECK(parsed.key.has_value() == parsed.error.empty());
  if (parsed.key) {
    std::string id = key_id_text(parsed.key->key_id);
    FUZZ_CHECK(!id.empty() && id.size() <= 16 && (id == "0" || id[0] != '0'));
    FUZZ_CHECK(id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  }
  if (plain_file_text(pub)) {
    PublicKeyParse from_base64 = parse_minisign_public_key(base64(pub));
    FUZZ_CHECK(from_base64.key.has_value() == parsed.key.has_value());
    if (parsed.key) {
      FUZZ_CHECK(from_base64.key->key_id == parsed.key->key_id);
      FUZZ_CHECK(from_base64.key->key == parsed.key->key);
    }
  }

  const MinisignPublicKey& key = parsed.key ? *parsed.key : seed_key;
  auto verdict = verify_minisign(key, signature, message);
  if (verdict) FUZZ_CHECK(!verdict->empty());
  if (plain_file_text(signature)) {
    auto from_base64 = verify_minisign(key, base64(signature), message);
    FUZZ_CHECK(from_base64 == verdict);
  }
  if (!verdict && key.key == seed_key.key) {
    FUZZ_CHECK(message == kSeedMessage);
    if (plain_file_text(signature))
      FUZZ_CHECK(signature.find("\ntrusted comment: vornell 1.0.2") != std::string_view::npos);
  }
  return 0;
}
