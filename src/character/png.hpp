#pragma once

// The one PNG helper of the character code: header inspection, full decoding
// to 8-bit RGBA under an allocation limit, the image check that package and
// library images pass, and encoding of RGBA pixels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/raw_bytes.hpp"

namespace tovarindle::character::png {

// The most the decoder may hold allocated at once for one image, the decoded
// pixels included. There is no separate width or height limit.
inline constexpr std::size_t kAllocationLimit = 536'870'912;

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t color_type = 0;  // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool has_transparency = false;  // a tRNS chunk is present
};

// Whether a standard decoder that expands a palette (its tRNS becoming alpha)
// yields 8 bits per channel RGBA: colour type 6 at depth 8, or a palette with
// tRNS. RGB, grey, grey with alpha and 16-bit images do not.
bool decodes_to_rgba8(const Header& header);

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  support::RawBytes pixels;  // width * height * 4 bytes, rows top to bottom
};

struct DecodeError {
  std::string message;
};

// Reads the signature and IHDR (and the chunks before the image data).
tl::expected<Header, DecodeError> read_header(std::span<const std::uint8_t> bytes);

// Decodes the whole image, converting any colour type to 8-bit RGBA. The
// image data must decode completely; chunks after it (IEND included) are not
// read. A width or height above the maximum fails with the header, before any
// pixel memory is taken.
tl::expected<RgbaImage, DecodeError> decode_rgba8(std::span<const std::uint8_t> bytes,
                                                  std::size_t allocation_limit = kAllocationLimit,
                                                  std::uint32_t max_side = 0x7FFFFFFFu);

enum class ImageCheck {
  Ok,
  Undecodable,    // header or image data cannot be decoded
  WrongGeometry,  // another size, or it does not decode to 8-bit RGBA
};

// The check of a character image: header first (a wrong size fails before any
// pixel is decoded), then one full decode, then the 8-bit RGBA rule.
ImageCheck check_rgba8(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);

struct EncodeSettings {
  int compression_level = -1;  // zlib's 0 to 9; -1 the encoder's default
  bool sub_filter_only = false;  // every row filtered "Sub" rather than the best of five
};

// A PNG at depth 8 of `pixels` (width * height * channels bytes): 1 channel
// is grey, 2 grey and alpha, 3 RGB, 4 RGBA.
tl::expected<std::vector<std::uint8_t>, DecodeError> encode(std::uint32_t width, std::uint32_t height,
                                                             std::uint8_t channels, std::span<const std::uint8_t> pixels,
                                                             const EncodeSettings& settings = {});
// encode with 4 channels (colour type 6) and the default settings.
tl::expected<std::vector<std::uint8_t>, DecodeError> encode_rgba8(std::uint32_t width, std::uint32_t height,
                                                                   std::span<const std::uint8_t> pixels);

}  // namespace tovarindle::character::png
