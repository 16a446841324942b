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

}  // namespace tovarindle::support
