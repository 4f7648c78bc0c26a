/*
 * Gathers a child's error output into lines with secrets masked. Bytes from feed collect raw in
 * m_partial until a line end, when complete_line masks them and moves them to m_lines. Readers
 * mask a copy of the unfinished line, so a secret still arriving can be matched whole later. One
 * mutex guards both members, and complete_line relies on feed holding it.
 */
#include "rtmp_engine/error_tail.h"

#include <algorithm>
#include <utility>

namespace vornell {
namespace {

void blot_out(std::string& line, const std::string& secret) {
  if (secret.empty()) return;
  // The search resumes after the four stars just written, so a secret made of stars cannot loop
  // forever.
  for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 4)) {
    line.replace(at, secret.size(), "****");
  }
}

// The end of an unfinished line that is the first part of `secret` (4 characters or more, so that
// an ordinary word ending is left alone) becomes "****".
void blot_out_started(std::string& line, const std::string& secret) {
  constexpr size_t kShortest = 4;
  // Longest match first; the full length is left to blot_out. The secret must not be empty, or
  // size() - 1 wraps around.
  for (size_t length = std::min(line.size(), secret.size() - 1); length >= kShortest; --length) {
    if (line.compare(line.size() - length, length, secret, 0, length) == 0) {
      line.replace(line.size() - length, length, "****");
      return;
    }
  }
}

// With a 100-byte secret and kept = 300 this gives 400: a secret starting at offset 299 ends
// within it.
size_t held_bytes(const std::vector<std::string>& secrets, size_t kept) {
  size_t longest = 64;
  for (const auto& secret : secrets) longest = std::max(longest, secret.size());
  return kept + longest;
}

}  // namespace

// m_held_bytes reads m_secrets after the move, so m_secrets must stay declared first.
ErrorTail::ErrorTail(std::vector<std::string> secrets)
    : m_secrets(std::move(secrets)), m_held_bytes(held_bytes(m_secrets, kLineBytes)) {}

void ErrorTail::feed(std::string_view bytes) {
  std::lock_guard lock(m_mutex);
  for (char c : bytes) {
    if (c == '\n' || c == '\r') {
      complete_line();
    } else if (m_partial.size() < m_held_bytes) {
      m_partial.push_back(c);
    }
  }
}

std::string ErrorTail::shown(std::string line, bool unfinished) const {
  // Masking comes before the cut, which could otherwise leave a piece of a secret that no longer
  // matches.
  for (const auto& secret : m_secrets) blot_out(line, secret);
  if (unfinished) {
    for (const auto& secret : m_secrets) {
      if (!secret.empty()) blot_out_started(line, secret);
    }
  }
  if (line.size() > kLineBytes) line.resize(kLineBytes);
  return line;
}

void ErrorTail::complete_line() {
  std::string line = std::exchange(m_partial, {});
  // The second half of "\r\n" ends an empty line, dropped here.
  if (line.empty()) return;
  m_lines.push_back(shown(std::move(line)));
  if (m_lines.size() > kLines) m_lines.pop_front();
}

std::string ErrorTail::last_line() const {
  std::lock_guard lock(m_mutex);
  if (!m_partial.empty()) return shown(m_partial, /*unfinished=*/true);
  return m_lines.empty() ? std::string() : m_lines.back();
}

std::string ErrorTail::recent(size_t count) const {
  std::vector<std::string> all;
  {
    std::lock_guard lock(m_mutex);
    all.assign(m_lines.begin(), m_lines.end());
    if (!m_partial.empty()) all.push_back(shown(m_partial, /*unfinished=*/true));
  }
  std::string out;
  for (size_t i = all.size() > count ? all.size() - count : 0; i < all.size(); ++i) {
    std::string& line = all[i];
    // "[tls @ 0x556d3dcd7700] text" -> "[tls] text"
    if (auto at = line.find(" @ 0x"); !line.empty() && line[0] == '[' && at != std::string::npos) {
      if (auto end = line.find(']', at); end != std::string::npos) line.erase(at, end - at);
    }
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

std::vector<std::string> ErrorTail::lines() const {
  std::lock_guard lock(m_mutex);
  return {m_lines.begin(), m_lines.end()};
}

}  // namespace vornell
