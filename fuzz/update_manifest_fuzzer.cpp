// The update manifest from the maker's web service, and the semantic versions in it.
//
// The whole input is read as a manifest. Its first three lines are also read as versions.
//
// Checked: a manifest gives an offer or an error or neither, never both; an offer is for a version
// newer than the running one and names a package and a signature; version precedence is a total
// order (reflexive, antisymmetric, transitive) and one leading "v" is allowed, never two.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "update/semver.h"
#include "update/update_manifest.h"

using namespace vornell::update;

namespace {

constexpr std::string_view kRunning[] = {"1.0.1", "0.0.0-alpha", "v18446744073709551615.0.0"};

int sign(int c) {
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (std::string_view running : kRunning) {
    ManifestReading reading = read_manifest(text, running, "linux-x86_64");
    FUZZ_CHECK(!(reading.offer && !reading.error.empty()));
    if (!reading.offer) continue;
    auto offered = parse_semver(reading.offer->version);
    FUZZ_CHECK(offered.has_value());
    FUZZ_CHECK(compare_semver(*offered, *parse_semver(running)) > 0);
    FUZZ_CHECK(!reading.offer->url.empty());
    FUZZ_CHECK(!reading.offer->signature.empty());
  }

  std::vector<SemVer> versions;
  std::string_view rest = text;
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    auto v = parse_semver(line);
    if (!v) continue;
    bool has_v = !line.empty() && line[0] == 'v';
    FUZZ_CHECK(parse_semver("v" + std::string(line)).has_value() == !has_v);
    versions.push_back(*v);
  }
  for (const SemVer& a : versions) {
    FUZZ_CHECK(compare_semver(a, a) == 0);
    for (const SemVer& b : versions) {
      int ab = sign(compare_semver(a, b));
      FUZZ_CHECK(ab == -sign(compare_semver(b, a)));
      for (const SemVer& c : versions) {
        int bc = sign(compare_semver(b, c));
        if (ab <= 0 && bc <= 0) FUZZ_CHECK(compare_semver(a, c) <= 0);
      }
    }
  }
  return 0;
}
