#pragma once

// Pieces of the RFC 8785 (JSON Canonicalization Scheme) form that the
// character records need: texts, unsigned integers and object key order.

#include <cstdint>
#include <string>
#include <string_view>

namespace tovarindle::character::jcs {

// Appends `text` (UTF-8) as a JSON string with exactly the escapes RFC 8785
// prescribes: \" \\ \b \f \n \r \t, other controls as \u00xx in lower-case
// hex, everything else raw. Invalid UTF-8 is copied as it is.
void append_string(std::string& out, std::string_view text);

// Appends the decimal digits of `value`.
void append_unsigned(std::string& out, std::uint64_t value);

// Whether key `a` sorts before key `b`: by UTF-16 code units, as RFC 8785
// orders object members. Differs from byte order only where characters of
// U+E000..U+FFFF meet characters above U+FFFF.
bool key_less(std::string_view a, std::string_view b);

}  // namespace tovarindle::character::jcs
