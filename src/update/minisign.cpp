/*
 * Decodes minisign public keys and signatures from text and checks them against a message with
 * libsodium. Key and signature text may come plain or wrapped in base64; either way it is cut into
 * lines, and the base64 lines decode to two algorithm letters, eight key id bytes and then the key
 * or signature itself. Verification goes from the shape of the file to the key id, the message
 * signature and last the signed comment, and the first check to fail names the error. The comment
 * it hands out can then be matched against a version. Nothing is kept between calls.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace vornell::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing space belongs to the prefix: the global signature covers the text after it, so a
// space left in front would make that check fail.
constexpr std::string_view kTrusted = "trusted comment: ";
// 42 bytes, which base64 writes as 56 characters: the length by which the parser knows a bare key
// line.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr size_t kSignatureBytes = 2 + 8 + 64;

// sodium_init returns 1 when the library is already set up, so calling this before each operation
// is fine; only a negative result is a failure.
bool init_sodium() {
  return sodium_init() >= 0;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  // Room for three bytes per four characters plus a remainder: 56 characters reserve 45 bytes, and
  // the resize below cuts them to the 42 decoded.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early, so the end must also
  // be the end of the text. Empty text decodes to no bytes; callers catch that by size.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  return s;
}

// The lines are views into `text`, which must outlive them. Trailing empty lines are dropped, so a
// final newline does not change the count; empty lines in between do count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == text.npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.npos) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The file's own text, whether given as such or as the base64 of it.
std::optional<std::string> file_text(std::string_view given) {
  given = trim(given);
  // Tested before decoding, because the plain text holds spaces and a colon, which the strict
  // decoder refuses.
  if (given.substr(0, kUntrusted.size()) == kUntrusted) return std::string(given);
  auto decoded = base64_decode(given);
  if (!decoded) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

}  // namespace

std::string key_id_text(const std::array<uint8_t, 8>& key_id) {
  // minisign prints the id as a little-endian 64-bit number, in hex without leading zeros.
  char out[17];
  // Each call writes two digits and a terminator that the next one overwrites; the last lands in
  // out[16]. Bytes 01 02 followed by six zeros give "0000000000000201", returned as "201".
  for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02X", key_id[7 - i]);
  std::string text(out, 16);
  size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

PublicKeyParse parse_minisign_public_key(std::string_view text) {
  if (!init_sodium()) return {std::nullopt, "libsodium init failed"};
  std::string_view key_line = trim(text);
  // Owns the decoded text: `key_line` and the lines cut from it point into this string, so it has
  // to live until the key is decoded.
  std::string whole;
  if (key_line.substr(0, kUntrusted.size()) != kUntrusted && key_line.size() != 56) {
    auto decoded = file_text(key_line);
    if (!decoded) return {std::nullopt, "public key is not base64"};
    whole = std::move(*decoded);
    key_line = whole;
  }
  if (key_line.substr(0, kUntrusted.size()) == kUntrusted) {
    auto lines = lines_of(key_line);
    if (lines.size() != 2) return {std::nullopt, "public key file must have two lines"};
    key_line = trim(lines[1]);
  }
  auto bytes = base64_decode(key_line);
  if (!bytes || bytes->size() != kPublicKeyBytes) return {std::nullopt, "malformed public key"};
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return {std::nullopt, "unsupported public key algorithm"};
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return {key, {}};
}

std::optional<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                                           std::string_view message, std::string* trusted_comment) {
  if (!init_sodium()) return "libsodium init failed";
  // `lines` and later `trusted` are views into this string, so it must stay unchanged to the end.
  auto text = file_text(signature);
  if (!text) return "signature is not base64";
  auto lines = lines_of(*text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return "malformed signature file";
  }
  auto sig = base64_decode(trim(lines[1]));
  if (!sig || sig->size() != kSignatureBytes) return "malformed signature";
  // Unlike the signature line, this one has no letters or key id in front, just the 64 signature
  // bytes.
  auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES) return "malformed global signature";

  bool prehashed;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    prehashed = false;
  } else {
    return "unsupported signature algorithm";
  }
  std::array<uint8_t, 8> sig_key_id;
  std::memcpy(sig_key_id.data(), sig->data() + 2, 8);
  // Compared before any signature check, so that a wrong key is reported with both ids and not as
  // a mismatch of the file.
  if (sig_key_id != key.key_id) {
    return "signed with key " + key_id_text(sig_key_id) + ", expected key " +
           key_id_text(key.key_id);
  }
  const uint8_t* sig_bytes = sig->data() + 10;

  int verified;
  if (prehashed) {
    uint8_t digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const uint8_t*>(message.data()),
                       message.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const uint8_t*>(message.data()),
                                    message.size(), key.key.data());
  }
  if (verified != 0) return "signature does not match the file";

  std::string_view trusted = lines[2].substr(kTrusted.size());
  // The global signature covers the 64 bytes of the file signature followed by the comment, so a
  // comment taken from another signature by the same key fails here.
  std::vector<uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return "trusted comment signature does not match";
  }
  if (trusted_comment) *trusted_comment = std::string(trusted);
  return std::nullopt;
}

bool comment_names_version(std::string_view comment, std::string_view version) {
  // Applied to both sides, so "v1.0.2." and "1.0.2" compare equal. A "v" with no digit after it
  // stays.
  auto bare = [](std::string_view word) {
    while (!word.empty() && word.back() == '.') word.remove_suffix(1);
    if (word.size() > 1 && (word[0] == 'v' || word[0] == 'V') && word[1] >= '0' && word[1] <= '9') {
      word.remove_prefix(1);
    }
    return word;
  };
  auto in_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '+' || c == '-' || c == '_';
  };
  const std::string_view wanted = bare(version);
  // A version of nothing but full stops ends up empty here and would otherwise match a word of
  // full stops.
  if (wanted.empty()) return false;
  size_t i = 0;
  while (i < comment.size()) {
    if (!in_word(comment[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < comment.size() && in_word(comment[end])) ++end;
    if (bare(comment.substr(i, end - i)) == wanted) return true;
    // Jumps past the whole word, so its tail is never tried alone: "11.0.2" does not name 1.0.2.
    i = end;
  }
  return false;
}

}  // namespace vornell::update
