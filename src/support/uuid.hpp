#pragma once

// UUIDs: random version 4, written as 36 lower-case characters.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tovarindle::support {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  static Uuid random_v4();
  // The hyphenated 8-4-4-4-12 form, hexadecimal digits in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // Also the plain 32-digit form, "{hyphenated}" and "urn:uuid:hyphenated"
  // (either case throughout).
  static std::optional<Uuid> parse_any(std::string_view text);

  // 36 characters, lower case.
  std::string to_string() const;
  // The high four bits of the seventh byte.
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const;
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Whether the text parses as a UUID in any of the forms of Uuid::parse_any.
inline bool is_uuid_text(std::string_view text) { return Uuid::parse_any(text).has_value(); }

inline std::ostream& operator<<(std::ostream& os, const Uuid& u) { return os << u.to_string(); }

}  // namespace tovarindle::support

template <>
struct std::hash<tovarindle::support::Uuid> {
  std::size_t operator()(const tovarindle::support::Uuid& u) const noexcept {
    std::size_t h = 0;
    for (std::uint8_t b : u.bytes()) h = h * 131 + b;
    return h;
  }
};
