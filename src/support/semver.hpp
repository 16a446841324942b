#pragma once

// Semantic versions: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD].

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarindle::support {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string prerelease;  // without the "-"
  std::string build;       // without the "+"; ignored by comparison

  // Strict: no leading zeros in numbers or numeric pre-release identifiers,
  // no "v" prefix, identifiers of [0-9A-Za-z-].
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Precedence as semantic versioning defines it (build metadata ignored).
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace tovarindle::support
