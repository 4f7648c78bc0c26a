#pragma once
// The page archive: the program's pages and images, built into the executable from frontend/.

#include <span>
#include <string_view>

namespace vornell::pages {

struct PageFile {
  std::string_view name;  // e.g. "overlay.html"
  std::string_view bytes;
};

// "vornell-logo.png", "vornell-wordmark.png", "index.html", "obs-example.png", "overlay.html",
// "settings.html", in that order.
std::span<const PageFile> page_archive();

// The file whose name equals `path` compared as paths, component by component ("a//b/" matches
// "a/b"; letter case counts), or nullptr.
const PageFile* find_page_file(std::string_view path);

// By file-name extension; "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view name);

}  // namespace vornell::pages
