#include "rtmp_engine/error_tail.h"

#include <utility>

namespace vornell {
namespace {

void blot_out(std::string& line, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 4)) {
    line.replace(at, secret.size(), "****");
  }
}

}  // namespace

ErrorTail::ErrorTail(std::vector<std::string> secrets) : m_secrets(std::move(secrets)) {}

void ErrorTail::feed(std::string_view bytes) {
  std::lock_guard lock(m_mutex);
  for (char c : bytes) {
    if (c == '\n' || c == '\r') {
      complete_line();
    } else if (m_partial.size() < kLineBytes + 64) {
      // A little beyond the limit, so that a secret cut at the limit is still recognised whole.
      m_partial.push_back(c);
    }
  }
}

std::string ErrorTail::shown(std::string line) const {
  for (const auto& secret : m_secrets) blot_out(line, secret);
  if (line.size() > kLineBytes) line.resize(kLineBytes);
  return line;
}

void ErrorTail::complete_line() {
  std::string line = std::exchange(m_partial, {});
  if (line.empty()) return;
  m_lines.push_back(shown(std::move(line)));
  if (m_lines.size() > kLines) m_lines.pop_front();
}

std::string ErrorTail::last_line() const {
  std::lock_guard lock(m_mutex);
  if (!m_partial.empty()) return shown(m_partial);
  return m_lines.empty() ? std::string() : m_lines.back();
}

std::string ErrorTail::recent(size_t count) const {
  std::vector<std::string> all;
  {
    std::lock_guard lock(m_mutex);
    all.assign(m_lines.begin(), m_lines.end());
    if (!m_partial.empty()) all.push_back(shown(m_partial));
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
