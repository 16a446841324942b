#pragma once

// The reference image of a draft: recognised by its signature, decoded under
// limits that bound what a hostile file can claim, scaled down with a
// three-lobe Lanczos filter and written again as PNG.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "support/raw_bytes.hpp"

namespace tovarindle::character_service {

enum class ImageFormat : std::uint8_t { Png, Jpeg };

// PNG: 89 50 4E 47 0D 0A 1A 0A; JPEG: FF D8 FF. Anything else is none.
std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes);

// 8 bits per channel, rows top to bottom: 1 channel grey, 3 RGB, 4 RGBA.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;
  support::RawBytes data;
};

struct DecodeLimits {
  std::uint32_t max_side = 4096;
  // Everything the decoder holds at once, the decoded pixels included.
  std::size_t max_bytes = 83'886'080;
};

struct ImageError {
  std::string message;  // for developers; users see the error's kind only
};

// PNG: any colour type and depth, interlaced or not, decoded to RGBA.
// JPEG: grey stays grey; colour (baseline or progressive) becomes RGB; CMYK
// and YCCK become RGB (Adobe's inverted form when the file says so). Warnings
// (a truncated file among them) fail. The size is read from the header and
// checked, and the decoder's memory estimated, before any pixel memory is taken.
tl::expected<Pixels, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                              const DecodeLimits& limits = {});

// The size a reference image is sent at: kept up to 1,500,000 pixels, else
// s = sqrt(1,500,000 / (width * height)) and each side max(1, floor(side * s)).
std::pair<std::uint32_t, std::uint32_t> reference_size(std::uint32_t width, std::uint32_t height);

// Scales to exactly width x height with the Lanczos kernel of three lobes,
// separably, in floating point (colour weighted by alpha for RGBA); each
// channel is rounded to the nearest value and clamped. Releases the input.
Pixels resize_lanczos3(Pixels image, std::uint32_t width, std::uint32_t height);

}  // namespace tovarindle::character_service
