/*
 * Finds built-in pages by path and picks a content type from a name's extension. Lookup splits the
 * wanted path and each archive name into components and compares the lists, so the first equal
 * entry wins. The two functions do not depend on each other.
 */
#include "pages/page_archive.h"

#include <string>
#include <utility>
#include <vector>

namespace vornell::pages {
namespace {

// Splits at "/", dropping empty pieces and "." pieces after the first.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(begin, end - begin);
    // A leading "." stays: "a/./b" gives a, b, but "./a" does not match "a". A ".." is kept as an
    // ordinary piece. The pieces are views into path.
    if (!piece.empty() && !(piece == "." && !out.empty())) out.push_back(piece);
    begin = end + 1;
  }
  return out;
}

}  // namespace

const PageFile* find_page_file(std::string_view path) {
  auto wanted = components(path);
  for (const PageFile& file : page_archive()) {
    if (components(file.name) == wanted) return &file;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},     {".htm", "text/html"},         {".css", "text/css"},
      {".js", "text/javascript"}, {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},      {".webp", "image/webp"},
      {".woff2", "font/woff2"},   {".txt", "text/plain"},
  };
  // Only the last component is searched, so the dot in "v1.2/readme" is no extension and the
  // fallback applies.
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(base.substr(dot));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace vornell::pages
