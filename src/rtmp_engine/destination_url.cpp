/*
 * Checks a destination address in order, scheme, then characters, then host, and returns the
 * message for the first check that fails.
 */
#include "rtmp_engine/destination_url.h"

#include <algorithm>

#include "base/text.h"

namespace vornell {

std::optional<std::string> destination_url_problem(std::string_view url) {
  const std::string scheme = ascii_lower(url.substr(0, 8));
  std::string_view rest;
  if (scheme.starts_with("rtmps://")) {
    rest = url.substr(8);
  } else if (scheme.starts_with("rtmp://")) {
    rest = url.substr(7);
  } else {
    return "The server URL must begin with rtmp:// or rtmps://";
  }
  // Without the unsigned cast, a platform with signed char would see bytes from 0x80 up as
  // negative and refuse them as control characters.
  const bool blank_or_control = std::any_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
  if (blank_or_control) return "The server URL must not contain spaces or control characters";
  // The host runs to the first "/", ":" (port), "?" or "#"; user information is no host.
  const std::string_view host = rest.substr(0, rest.find_first_of("/:?#"));
  if (host.empty() || host.find('@') != std::string_view::npos) {
    return "The server URL must name a host, as in rtmp://live.example.com/app";
  }
  return std::nullopt;
}

}  // namespace vornell
