/*
 * Makes random UUIDs through libuuid and converts them to and from text. Both parsers end in
 * parse_digits; parse_any first picks the form by length and strips any wrapping. Malformed text
 * gives an empty optional.
 */
#include "support/uuid.hpp"

#include <uuid/uuid.h>

#include <algorithm>

#include "support/encoding.hpp"

namespace tovarindle::support {
namespace {

// 32 hex digits, with hyphens exactly after digits 8, 12, 16 and 20 when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphens) {
  // With the length fixed and four places reserved for hyphens, at most 32 digits are stored, so
  // digit / 2 stays within 0..15.
  if (text.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high four bits, the second the low: "a7" gives 0xA0,
    // then 0xA7.
    bytes[digit / 2] = static_cast<std::uint8_t>(bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return Uuid(bytes);
}

// Folds only `text`, so `prefix` must be passed in lower case.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
  });
}

}  // namespace

Uuid Uuid::random_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  std::array<std::uint8_t, 16> bytes{};
  std::copy(raw, raw + 16, bytes.begin());
  // libuuid already sets these; kept explicit because callers rely on them.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // Keeps the low six bits under a leading binary 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) { return parse_digits(text, true); }

std::optional<Uuid> Uuid::parse_any(std::string_view text) {
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
  // 45 is the nine-character prefix plus the 36 of the hyphenated form.
  if (text.size() == 45 && iequals_prefix(text, "urn:uuid:")) return parse_digits(text.substr(9), true);
  return std::nullopt;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits a byte puts these hyphens after digits 8, 12, 16 and 20, as parse requires.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

bool Uuid::is_nil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace tovarindle::support
