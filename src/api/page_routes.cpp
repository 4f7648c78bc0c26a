/*
 * Answers requests for the built-in pages from the page archive, trying the exact name first and
 * then a folder's index page, and redirects the plug-in download to the service's address.
 */
#include "api/routes.h"
#include "pages/page_archive.h"

namespace vornell::api {

// A 307 redirect, so the client repeats the request with the same method.
Response plugin_download_route(ApiContext& ctx, const Request&) {
  Response res = empty_response(http::status::temporary_redirect);
  std::string location = ctx.service_base + "/dl/com.vornell.streamDeckPlugin";
  res.set(http::field::location, location);
  return res;
}

// Any method, no token, the query ignored, no percent-decoding.
Response static_fallback(const Request& req) {
  // Archive names have no leading slash: "/" becomes "index.html", and "//a/b.js" is looked up as
  // "a/b.js".
  std::string_view path = req.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name = path.empty() ? "index.html" : std::string(path);

  auto serve = [](const pages::PageFile& file, std::string_view type) {
    // 11 is Beast's notation for HTTP/1.1.
    Response res{http::status::ok, 11};
    res.set(http::field::content_type, boost::beast::string_view(type.data(), type.size()));
    res.body().assign(file.bytes.data(), file.bytes.size());
    return res;
  };
  if (const pages::PageFile* file = pages::find_page_file(name))
    return serve(*file, pages::content_type_for(file->name));
  // Archives with folders serve a folder's index page.
  if (const pages::PageFile* file = pages::find_page_file(name + "/index.html")) {
    return serve(*file, "text/html; charset=utf-8");
  }
  return text_response(http::status::not_found, "Not Found");
}

}  // namespace vornell::api
