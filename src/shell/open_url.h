#pragma once
// Outside links: which addresses the pages may open in the user's browser.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornell {

// The streaming services' stream-key pages, the maker's site and its Discord, in this order.
std::vector<std::string> outside_link_allow_list(std::string_view site_domain);

// The host an http(s) address leads to, lower-cased: the authority ends at the first "/", "?",
// "#" or "\" (where a browser ends it), user information up to the last "@" is dropped, and so is
// a port. nullopt when the address does not begin with "http://" or "https://".
std::optional<std::string> link_host(std::string_view url);

// The host equals an entry or is a sub-domain of one.
bool host_allowed(std::string_view host, const std::vector<std::string>& allow_list);

// Opens an allowed address with `open` (error text or nullopt). Answers null on success, else
// "only http(s) urls allowed", "host not allowed: {host}" (also logged) or the opener's failure.
std::optional<std::string> open_outside_link(
    std::string_view url, const std::vector<std::string>& allow_list,
    const std::function<std::optional<std::string>(const std::string&)>& open);

// Links that a page opens in a new window go to the system's handler when they are web, mail or
// telephone addresses.
bool is_system_handled_link(std::string_view url);

}  // namespace vornell
