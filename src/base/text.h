#pragma once
// Small text helpers shared by several layers.

#include <string>
#include <string_view>

namespace vornell {

// ASCII letters in lower case; every other byte as it is (image names, header values).
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vornell
