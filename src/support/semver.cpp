/*
 * Reads, writes and orders semantic versions. SemVer::parse cuts the text from the right, build
 * first and then pre-release, and what is left must be three numbers. The comparison splits the
 * pre-release again and relies on checks parse made, such as no leading zeros, so fields filled in
 * by hand must keep the same rules. A failed parse gives nullopt and no partial value.
 */
#include "support/semver.hpp"

#include <charconv>
#include <vector>

namespace tovarindle::support {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars reports a value above 18446744073709551615 as an error, so an oversized number is
  // refused and not wrapped.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// This is how the callers notice stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_no_leading_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // "+" is looked for first because build text may contain "-": in "1.0.0+a-b" the dash belongs to
  // the build.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(text.substr(dash + 1));
    // An empty pre-release fails here, so "1.0.0-" is refused and an empty field can stand for "no
    // pre-release" in to_string and the comparison.
    if (!valid_identifiers(v.prerelease, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_number(parts[0]);
  auto minor = parse_number(parts[1]);
  auto patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() && b.prerelease.empty()) return std::strong_ordering::equal;
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto pa = split(a.prerelease, '.');
  auto pb = split(b.prerelease, '.');
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = is_digits(pa[i]);
    bool nb = is_digits(pb[i]);
    if (na && nb) {
      // Compare numerically without overflow: longer (no leading zeros) is larger.
      if (auto c = pa[i].size() <=> pb[i].size(); c != 0) return c;
      // The lengths are equal here, so text order is number order. "rc.2" against "rc.10" was
      // already settled by length, 1 against 2.
      if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) return c;
    } else if (na != nb) {
      // A numeric identifier ranks below a textual one: "1" comes before "alpha".
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // The shared identifiers are equal, so the longer list is larger: "alpha" ranks below "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace tovarindle::support
