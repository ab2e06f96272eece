// Semantic versions (semver 2.0.0): the updater installs a release only when its version is
// greater than the running one under these rules.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace signalyard::app_updates {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty for a release
  // Build metadata is read but plays no part in comparisons.
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]", strictly (no leading zeros, no "v", no blanks).
common::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the three numbers, then a release above any pre-release of it, then the
// pre-release identifiers one by one (numbers below words, numbers by value).
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace signalyard::app_updates
