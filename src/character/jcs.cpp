/*
 * Writes strings and integers in canonical JSON form and orders object keys by UTF-16 code units.
 * key_less decodes both keys step by step through next_units and stops at the first difference, so
 * no converted copy of a key is built.
 */
#include "character/jcs.hpp"

#include <charconv>

#include "support/json.hpp"

namespace tovarindle::character::jcs {

// RFC 8785 asks for exactly the escapes that the JSON writer uses.
void append_string(std::string& out, std::string_view text) {
  support::json::append_json_string_unchecked(out, text);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer always suffices and ec can be ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

namespace {

// Decodes one UTF-8 sequence at `i` (advancing it) into UTF-16 code units.
// A malformed byte stands for itself so that ordering stays total.
int next_units(std::string_view s, std::size_t& i, char16_t units[2]) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  std::uint32_t cp = b0;
  std::size_t len = 1;
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    len = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
         ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    len = 4;
  }
  i += len;
  // Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D and
  // 0xDE00. It thus sorts before U+FB33, although its UTF-8 bytes sort after.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
  }
  units[0] = static_cast<char16_t>(cp);
  return 1;
}

}  // namespace

bool key_less(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  char16_t ua[2], ub[2];
  int na = 0, nb = 0, ka = 0, kb = 0;
  for (;;) {
    // Both counters start at 0, so the first pass loads a unit; after that a key is decoded
    // further only when its units are used up. A count of 0 marks the end.
    if (ka == na) {
      if (i == a.size()) {
        na = ka = 0;
      } else {
        na = next_units(a, i, ua);
        ka = 0;
      }
    }
    if (kb == nb) {
      if (j == b.size()) {
        nb = kb = 0;
      } else {
        nb = next_units(b, j, ub);
        kb = 0;
      }
    }
    const bool a_done = na == 0;
    const bool b_done = nb == 0;
    // A proper prefix sorts first, and equal keys give false, as a strict ordering for sorting
    // requires.
    if (a_done || b_done) return a_done && !b_done;
    if (ua[ka] != ub[kb]) return ua[ka] < ub[kb];
    ++ka;
    ++kb;
  }
}

}  // namespace tovarindle::character::jcs
