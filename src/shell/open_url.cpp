/*
 * Decides which addresses may leave the program for the system's handler. open_outside_link
 * extracts the host with link_host, compares it with the allow list through host_allowed, and
 * calls the opener only when both steps succeed. is_system_handled_link is a separate test that
 * looks at the scheme alone.
 */
#include "shell/open_url.h"

#include "base/log.h"

namespace vornell {

// Hosts are lower-cased before the comparison, so the entries, site_domain included, must be bare
// lower-case host names.
std::vector<std::string> outside_link_allow_list(std::string_view site_domain) {
  return {"dashboard.twitch.tv",   "studio.youtube.com",     "www.youtube.com", "kick.com",
          "livecenter.tiktok.com", std::string(site_domain), "discord.gg",      "discord.com"};
}

std::optional<std::string> link_host(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
  std::string_view rest = url.substr(url.find("://") + 3);
  // A browser ends the authority at any of these; cutting only at "/" let
  // "https://evil.example?@www.youtube.com" pass as YouTube while the browser opened evil.example.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string host(authority.substr(0, authority.find(':')));
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allow_list) {
  for (const auto& entry : allow_list) {
    // Every text ends with an empty entry, so without this skip any host with a trailing dot would
    // match.
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() + 1 && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> open_outside_link(
    std::string_view url, const std::vector<std::string>& allow_list,
    const std::function<std::optional<std::string>(const std::string&)>& open) {
  auto host = link_host(url);
  if (!host) return "only http(s) urls allowed";
  if (!host_allowed(*host, allow_list)) {
    log_error("open_url rejected: ", url, " (host=", *host, ")");
    return "host not allowed: " + *host;
  }
  // The opener says what failed itself ("ShellExecute failed (code 2)", "xdg-open: ...").
  if (auto error = open(std::string(url))) return *error;
  return std::nullopt;
}

bool is_system_handled_link(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://") || url.starts_with("mailto:") ||
         url.starts_with("tel:");
}

}  // namespace vornell
