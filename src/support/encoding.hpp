#pragma once

// Base64 (standard alphabet, padded) and hexadecimal text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovarindle::support {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Strict: padded, standard alphabet, no white space.
std::optional<std::string> base64_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);  // lower case
std::string hex_encode(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Either case; none for odd length or a non-hex digit.
std::optional<std::string> hex_decode(std::string_view text);

// Length of the UTF-8 sequence that starts at s[i] (i below s.size()), or 0
// when none valid starts there: overlong forms, surrogates and code points
// above U+10FFFF are not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
bool is_utf8(std::string_view s);

}  // namespace tovarindle::support
