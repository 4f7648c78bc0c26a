#pragma once
// Semantic versions (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]) and their precedence, for deciding
// whether the manifest offers something newer than the running program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornell::update {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};

// Strict semantic-version syntax; one leading "v" is allowed, as release tags often carry it.
// Build metadata is accepted and ignored (it has no precedence).
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0, >0 as `a` is older than, as old as, or newer than `b`.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vornell::update
