#include "api/origins.h"

#include <algorithm>
#include <cctype>

#include "api/json_body.h"

namespace vornell::api {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::array<std::string, 2> own_origins(uint16_t port) {
  std::string p = std::to_string(port);
  return {"http://localhost:" + p, "http://127.0.0.1:" + p};
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host, uint16_t port) {
  if (!host) return false;
  std::string p = ":" + std::to_string(port);
  return iequals(*host, "127.0.0.1" + p) || iequals(*host, "localhost" + p);
}

bool origin_allow_listed(std::string_view origin, uint16_t port) {
  for (auto page : kShellPageOrigins) {
    if (origin == page) return true;
  }
  for (const auto& own : own_origins(port)) {
    if (origin == own) return true;
  }
  return origin == "null";
}

namespace {

// The pages allowed to steer without a token: the webview's and this server's own ("null" is not
// one of them here, unlike on the allow list of the guarded routes, which ask for a token).
bool trusted_page_origin(std::string_view origin, uint16_t port) {
  return origin != "null" && origin_allow_listed(origin, port);
}

bool web_origin(std::string_view origin) {
  return starts_with_nocase(origin, "http://") || starts_with_nocase(origin, "https://");
}

}  // namespace

bool stream_deck_request_allowed(const Request& req, uint16_t port) {
  const auto origin = req.header("origin");
  if (!origin || trusted_page_origin(*origin, port)) return true;
  if (web_origin(*origin)) return false;
  // An opaque origin: reading is harmless, a change needs what a browser cannot send unasked.
  if (req.method() == http::verb::get || req.method() == http::verb::head) return true;
  const auto content_type = req.header("content-type");
  return content_type && is_json_content_type(*content_type);
}

void add_allow_list_headers(Response& res, std::optional<std::string_view> origin, uint16_t port) {
  if (origin && origin_allow_listed(*origin, port)) {
    res.set(http::field::access_control_allow_origin,
            boost::beast::string_view(origin->data(), origin->size()));
  }
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
}

Response allow_list_preflight(std::optional<std::string_view> origin, uint16_t port) {
  Response res = empty_response(http::status::ok);
  add_allow_list_headers(res, origin, port);
  res.set(http::field::access_control_allow_methods, "GET,POST,PUT,DELETE");
  res.set(http::field::access_control_allow_headers, "content-type,x-vornell-token");
  return res;
}

void add_stream_deck_headers(Response& res) {
  res.set(http::field::access_control_allow_origin, "*");
}

Response stream_deck_preflight(std::optional<std::string_view> origin, uint16_t port) {
  Response res = empty_response(http::status::ok);
  // A browser sends the request only when the preflight names its origin: pages other than ours
  // (and opaque origins) are told nothing, so their JSON requests never leave the browser.
  if (!origin || trusted_page_origin(*origin, port)) add_stream_deck_headers(res);
  res.set(http::field::vary,
          "origin, access-control-request-method, access-control-request-headers");
  res.set(http::field::access_control_allow_methods, "GET,POST");
  res.set(http::field::access_control_allow_headers, "*");
  return res;
}

std::string page_frame_policy(uint16_t port) {
  std::string policy = "frame-ancestors 'self'";
  for (auto page : kShellPageOrigins) {
    policy += ' ';
    policy += page;
  }
  for (const auto& own : own_origins(port)) policy += ' ' + own;
  return policy;
}

}  // namespace vornell::api
