#pragma once
// The request and answer types that every handler sees. Handlers are plain functions from a request
// (and the shared state) to an answer; only the server's session code touches sockets.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::api {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What follows "`name`=" in the first piece of `query` (split at every "&") that begins so, not
// percent-decoded; nullopt when no piece does. Later pieces of the same name are ignored.
inline std::optional<std::string_view> first_query_value(std::optional<std::string_view> query,
                                                         std::string_view name) {
  while (query) {
    auto amp = query->find('&');
    std::string_view piece = query->substr(0, amp);
    if (piece.size() > name.size() && piece.substr(0, name.size()) == name &&
        piece[name.size()] == '=') {
      return piece.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query = query->substr(amp + 1);
  }
  return std::nullopt;
}

struct Request {
  HttpRequest http;
  // The body was over the size limit and was not read; the JSON extraction refuses it with 413.
  bool body_too_large = false;

  http::verb method() const { return http.method(); }
  std::string_view target() const { return {http.target().data(), http.target().size()}; }
  // The target up to the first "?".
  std::string_view path() const { return target().substr(0, target().find('?')); }
  // Everything after the first "?"; nullopt when the target has none.
  std::optional<std::string_view> query() const {
    auto at = target().find('?');
    if (at == std::string_view::npos) return std::nullopt;
    return target().substr(at + 1);
  }
  std::optional<std::string_view> query_value(std::string_view name) const {
    return first_query_value(query(), name);
  }
  // The first value of a header, or nullopt.
  std::optional<std::string_view> header(std::string_view name) const {
    auto it = http.find(boost::beast::string_view(name.data(), name.size()));
    if (it == http.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }
};

inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

inline Response text_response(http::status status, std::string body) {
  Response res{status, 11};
  res.set(http::field::content_type, kTextContentType);
  res.body() = std::move(body);
  return res;
}

// Text that did not come through the JSON reader (a keyring value, a field set in memory) may hold
// bytes that are not UTF-8; they are sent as U+FFFD rather than failing the answer.
inline Response json_response(const nlohmann::ordered_json& value) {
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return res;
}

inline Response empty_response(http::status status) {
  return Response{status, 11};
}

}  // namespace vornell::api
