// The shared PNG helper: the 8-bit RGBA rule, header-first geometry, the
// allocation limit, and the encoder.

#include <gtest/gtest.h>

#include <zlib.h>

#include "character/package_builder.hpp"
#include "character/png.hpp"

namespace tovarindle::character::png {
namespace {

using testing::Bytes;

// Rewrites IHDR's width and height (and its CRC) in place.
void patch_size(Bytes& png, std::uint32_t width, std::uint32_t height) {
  testing::put_u32(png, 16, __builtin_bswap32(width));
  testing::put_u32(png, 20, __builtin_bswap32(height));
  const auto crc = static_cast<std::uint32_t>(::crc32(0, png.data() + 12, 17));
  testing::put_u32(png, 29, __builtin_bswap32(crc));
}

// Position of the first byte of the first IDAT chunk's data.
std::size_t idat_data(const Bytes& png) {
  const std::string_view text(reinterpret_cast<const char*>(png.data()), png.size());
  return text.find("IDAT") + 4;
}

TEST(Png, EightBitRgbaRule) {
  struct Case {
    const char* what;
    std::uint8_t color_type, depth;
    bool trns;
    ImageCheck expected;
  };
  const Case cases[] = {
      {"RGBA 8", 6, 8, false, ImageCheck::Ok},
      {"palette 8 with tRNS", 3, 8, true, ImageCheck::Ok},
      {"palette 2 with tRNS", 3, 2, true, ImageCheck::Ok},
      {"palette without tRNS", 3, 8, false, ImageCheck::WrongGeometry},
      {"RGB 8", 2, 8, false, ImageCheck::WrongGeometry},
      {"RGB 8 with tRNS", 2, 8, true, ImageCheck::WrongGeometry},
      {"grey 8", 0, 8, false, ImageCheck::WrongGeometry},
      {"grey 8 with tRNS", 0, 8, true, ImageCheck::WrongGeometry},
      {"grey+alpha 8", 4, 8, false, ImageCheck::WrongGeometry},
      {"RGBA 16", 6, 16, false, ImageCheck::WrongGeometry},
  };
  for (const auto& c : cases) {
    const Bytes image = testing::png_of_format(8, 8, c.color_type, c.depth, c.trns);
    EXPECT_EQ(check_rgba8(image, 8, 8), c.expected) << c.what;
    // Every one of them decodes (to RGBA) all the same.
    auto decoded = decode_rgba8(image);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message;
    EXPECT_EQ(decoded->pixels.size(), 8u * 8u * 4u);
  }
}

TEST(Png, GeometryAndDecodeFailures) {
  const Bytes good = testing::rgba_png(16, 8);
  EXPECT_EQ(check_rgba8(good, 16, 8), ImageCheck::Ok);
  EXPECT_EQ(check_rgba8(good, 16, 9), ImageCheck::WrongGeometry);
  EXPECT_EQ(check_rgba8(good, 8, 16), ImageCheck::WrongGeometry);

  EXPECT_EQ(check_rgba8({}, 16, 8), ImageCheck::Undecodable);
  EXPECT_EQ(check_rgba8(testing::to_bytes("GIF89a not a png at all"), 16, 8), ImageCheck::Undecodable);
  EXPECT_EQ(check_rgba8(Bytes(good.begin(), good.begin() + 20), 16, 8), ImageCheck::Undecodable);

  // Damaged pixel data: undecodable when the size is right, while a wrong
  // size in the header is reported first, without decoding.
  Bytes broken = good;
  broken[idat_data(broken) + 3] ^= 0xFF;
  EXPECT_EQ(check_rgba8(broken, 16, 8), ImageCheck::Undecodable);
  EXPECT_EQ(check_rgba8(broken, 16, 9), ImageCheck::WrongGeometry);
  const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat_data(good)) + 2);
  EXPECT_EQ(check_rgba8(truncated, 16, 8), ImageCheck::Undecodable);
}

TEST(Png, HeaderOfAnyFormat) {
  auto h = read_header(testing::png_of_format(5, 3, 3, 4, true));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->width, 5u);
  EXPECT_EQ(h->height, 3u);
  EXPECT_EQ(h->color_type, 3);
  EXPECT_EQ(h->bit_depth, 4);
  EXPECT_TRUE(h->has_transparency);
  EXPECT_TRUE(decodes_to_rgba8(*h));
}

TEST(Png, AllocationLimitStopsHugeImages) {
  // A tiny file whose header claims 40000 x 40000 pixels (6.4 GB decoded):
  // refused by the limit instead of being allocated.
  Bytes huge = testing::rgba_png(1, 1);
  patch_size(huge, 40000, 40000);
  auto h = read_header(huge);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->width, 40000u);
  EXPECT_FALSE(decode_rgba8(huge));
  EXPECT_EQ(check_rgba8(huge, 40000, 40000), ImageCheck::Undecodable);

  // A limit below the decoded size refuses an image that otherwise decodes.
  const Bytes small = testing::rgba_png(64, 64);
  EXPECT_TRUE(decode_rgba8(small));
  EXPECT_FALSE(decode_rgba8(small, 64 * 64 * 4 - 1));
}

TEST(Png, EncodeRoundTrip) {
  std::vector<std::uint8_t> pixels(3 * 2 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 11);
  auto encoded = encode_rgba8(3, 2, pixels);
  ASSERT_TRUE(encoded) << encoded.error().message;
  EXPECT_EQ(check_rgba8(*encoded, 3, 2), ImageCheck::Ok);
  auto decoded = decode_rgba8(*encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded->pixels.begin(), decoded->pixels.end()), pixels);
  EXPECT_FALSE(encode_rgba8(3, 3, pixels));
  EXPECT_FALSE(encode_rgba8(0, 0, {}));
}

}  // namespace
}  // namespace tovarindle::character::png
