#pragma once
// minisign signatures, checked with libsodium: Ed25519 over the BLAKE2b-512 digest of the file for
// "ED" signatures (what minisign makes by default), Ed25519 over the file itself for the legacy
// "Ed". The signature's key id must be the public key's, and the global signature over the trusted
// comment must verify too, so that comment cannot be swapped.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::update {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct PublicKeyParse {
  std::optional<MinisignPublicKey> key;
  std::string error;
};

// Accepts the .pub file's text (comment line, then the key line), the base64 of that whole text
// (the form release tooling stores in configuration), or the bare key line.
PublicKeyParse parse_minisign_public_key(std::string_view text);

// Checks `message` against a .minisig file given as its text or as the base64 of its text. Returns
// nullopt when the signature is good, else why not. On success `trusted_comment`, when given,
// receives the signed comment (the text after "trusted comment: ").
std::optional<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                           std::string_view message,
                                           std::string* trusted_comment = nullptr);

// Whether a trusted comment names `version` as a word of its own: "vornell 1.0.2" names 1.0.2 (and
// v1.0.2), "vornell 1.0.20" and "vornell 1.0.2-rc.1" do not. Words are runs of letters, digits and
// ".+-_"; a leading "v" before a digit and a trailing full stop do not count.
bool comment_names_version(std::string_view comment, std::string_view version);

// The key id as minisign prints it (upper-case hex).
std::string key_id_text(const std::array<uint8_t, 8>& key_id);

}  // namespace vornell::update
