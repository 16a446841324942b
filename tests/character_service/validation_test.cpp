/*
 * Follows a character input from raw prompt and image bytes to what would be sent, and tests the
 * stages on their own as well. validate_input checks the fields in a fixed order, decodes the
 * image, scales it down if it has too many pixels and holds it as a PNG. decode_image,
 * reference_size and resize_lanczos3 are also called directly, where exact pixels and limits can
 * be seen. The last test maps client errors to service errors. Images come from generators, so the
 * tests need no image files.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "character/png.hpp"
#include "character_service/images.hpp"
#include "character_service/reference_image.hpp"
#include "character_service/service_error.hpp"
#include "character_service/validation.hpp"

namespace tovarindle::character_service {
namespace {

using character::model::CharacterGenerationInput;
using testing::Bytes;
using testing::JpegSpec;
using testing::PngSpec;
using E = CharacterServiceError;

CharacterGenerationInput input(std::optional<std::string> prompt, std::optional<Bytes> bytes = std::nullopt,
                               std::optional<std::string> type = std::nullopt, bool rights = true) {
  return {std::move(prompt), std::move(bytes), std::move(type), rights};
}

// n counts units, not bytes: 601 units of the two-byte character make 1202 bytes but 601
// characters, which is what the prompt limit measures.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Puts success and failure into one string, so a table needs a single expected column and a
// mismatch prints readable names.
std::string outcome(const ServiceResult<ValidatedInput>& r) {
  return r ? "ok" : std::string(character_service::debug_name(r.error()));
}

struct OrderCase {
  const char* name;
  CharacterGenerationInput input;
  const char* expected;  // "ok" or the error's name
};

// Many rows break several rules at once, so the expected error shows which check runs first. The
// first row fails on rights, prompt length, file size and type, and must report the rights. For
// images, emptiness and size come before the declared type, and the type before the signature.
TEST(ValidateInput, ChecksInOrderAndTheFirstFailureDecides) {
  const Bytes small_png = testing::png({});
  const Bytes small_jpeg = testing::jpeg({});
  const Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  const Bytes too_large(kMaxReferenceBytes + 1, 0);
  // Trimming comes before counting: the row with 600 characters once trimmed starts with 604, the
  // last being the three-byte space U+3000. A prompt of white space alone counts as no prompt, so
  // without an image it ends as Validation.
  const std::vector<OrderCase> cases = {
      {"rights not confirmed", input(repeat("x", 700), too_large, "image/gif", false), "Validation"},
      {"601 characters before the image", input(repeat("x", 601), Bytes{}, "image/gif"), "InvalidPrompt"},
      {"601 characters of two bytes", input(repeat("\xC3\xA9", 601)), "InvalidPrompt"},
      {"600 characters of two bytes", input(repeat("\xC3\xA9", 600)), "ok"},
      {"600 characters once trimmed", input(" \t" + repeat("x", 600) + "\n\xE3\x80\x80"), "ok"},
      {"only spaces, tabs and line feeds", input(" \t\n\r "), "Validation"},
      {"only no-break spaces", input(repeat("\xC2\xA0", 5) + "\xE2\x80\xAF"), "Validation"},
      {"other white space", input("\xE2\x80\xA8\xE1\x9A\x80\xC2\x85\x0B"), "Validation"},
      {"a type without an image", input("hero", std::nullopt, "image/png"), "Validation"},
      {"neither prompt nor image", input(std::nullopt), "Validation"},
      {"an image without a type", input("hero", small_png), "Validation"},
      {"an empty file of an unsupported type", input("hero", Bytes{}, "image/gif"), "InvalidReference"},
      {"a file one byte too large of an unsupported type", input("hero", too_large, "image/gif"), "ReferenceTooLarge"},
      {"type in upper case", input(std::nullopt, small_png, "image/PNG"), "UnsupportedReferenceFormat"},
      {"the short form image/jpg", input(std::nullopt, small_jpeg, "image/jpg"), "UnsupportedReferenceFormat"},
      {"a type with a parameter", input(std::nullopt, small_png, "image/png; q=1"), "UnsupportedReferenceFormat"},
      {"GIF declared as GIF", input(std::nullopt, gif, "image/gif"), "UnsupportedReferenceFormat"},
      {"GIF declared as PNG", input(std::nullopt, gif, "image/png"), "InvalidReference"},
      {"PNG declared as JPEG", input(std::nullopt, small_png, "image/jpeg"), "InvalidReference"},
      {"JPEG declared as PNG", input(std::nullopt, small_jpeg, "image/png"), "InvalidReference"},
      {"no signature at all", input(std::nullopt, Bytes{1, 2, 3}, "image/png"), "InvalidReference"},
      {"a PNG alone", input(std::nullopt, small_png, "image/png"), "ok"},
      {"a JPEG with a prompt", input("hero", small_jpeg, "image/jpeg"), "ok"},
      {"4097 x 1 is beyond the decoder's limit", input(std::nullopt, testing::png({.width = 4097, .height = 1}), "image/png"),
       "InvalidReference"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_input(c.input)), c.expected) << c.name;
}

TEST(ValidateInput, ThePromptIsTrimmedAndTheBodyFollowsTheInput) {
  auto text = validate_input(input("\xC2\xA0 A hero in red\t\n"));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->prompt(), "A hero in red");
  EXPECT_FALSE(text->reference_png());
  EXPECT_EQ(text->request(), (InputUpdateRequest{"A hero in red", false, true}));

  // The blank prompt becomes no prompt at all, not an empty string, and the image alone is then
  // enough. The second field of the request follows the presence of an image.
  auto image = validate_input(input(" ", testing::png({}), "image/png"));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->prompt());
  EXPECT_EQ(image->request(), (InputUpdateRequest{std::nullopt, true, true}));
  EXPECT_EQ(image->request(), image->request()) << "the input stays as it is";
}

// The PNG that would be sent, read back.
struct Sent {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t color_type;
};

Sent sent(const ServiceResult<ValidatedInput>& r) {
  EXPECT_TRUE(r && r->reference_png()) << outcome(r);
  // ASSERT macros need a function returning void, so this one records the failure and returns
  // zeros, which then fail the caller's size checks without an empty result being dereferenced.
  if (!r || !r->reference_png()) return {};
  auto header = character::png::read_header(*r->reference_png());
  EXPECT_TRUE(header);
  return {header->width, header->height, header->color_type};
}

TEST(ValidateInput, ImagesLeaveAsPngsScaledToAtMostOneAndAHalfMillionPixels) {
  struct SizeCase {
    std::uint32_t w, h, sent_w, sent_h;
  };
  // Both sides are multiplied by sqrt(1,500,000 / (w * h)) and rounded down. 4000 x 3000 gives
  // 1414.2 x 1060.7, so 1414 x 1060; rounding to 1061 would make 1,500,254 pixels, above the
  // limit. 1500 x 1000 meets the limit exactly and stays as it is.
  const std::vector<SizeCase> sizes = {
      {1500, 1000, 1500, 1000}, {1501, 1000, 1500, 999}, {4096, 4096, 1224, 1224},
      {4000, 3000, 1414, 1060}, {4096, 367, 4091, 366},  {3000, 1, 3000, 1},
  };
  for (const auto& c : sizes) {
    EXPECT_EQ(reference_size(c.w, c.h), std::make_pair(c.sent_w, c.sent_h)) << c.w << "x" << c.h;
  }
  // Through the whole check, for an image of each format.
  const auto png = sent(validate_input(input(std::nullopt, testing::png({.width = 1501, .height = 1000}), "image/png")));
  EXPECT_EQ(png.width, 1500u);
  EXPECT_EQ(png.height, 999u);
  // A PNG decodes to four channels and leaves with alpha; the colour JPEG below decodes to three
  // and leaves without.
  EXPECT_EQ(png.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  const auto jpeg = sent(validate_input(input(std::nullopt, testing::jpeg({.width = 4096, .height = 367}), "image/jpeg")));
  EXPECT_EQ(jpeg.width, 4091u);
  EXPECT_EQ(jpeg.height, 366u);
  EXPECT_EQ(jpeg.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  // A small JPEG is never sent as it came.
  const auto small = sent(validate_input(input(std::nullopt, testing::jpeg({.width = 3, .height = 2}), "image/jpeg")));
  // Six pixels need no scaling, yet sent() could read a PNG header, so the JPEG was encoded again.
  EXPECT_EQ(small.width, 3u);
  EXPECT_EQ(small.height, 2u);
}

// ---- Decoding ---------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  Bytes file;
  ImageFormat format;
  int channels;  // 0: refused
};

// JPEGs give one channel for grey and three for colour, CMYK included. PNGs give four whatever
// their colour type or bit depth, so later steps see few layouts.
TEST(ReferenceImage, DecodesEveryKindItShouldAndRefusesHostileFiles) {
  const Bytes jpeg = testing::jpeg({.width = 40, .height = 30});
  Bytes truncated_jpeg(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
  const Bytes png = testing::png({.width = 40, .height = 30});
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the last 8 bytes of the
  // chunk before it.
  Bytes truncated_png(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() - 20));
  // A side may be at most 4096. The files claiming more are refused although they are small, while
  // the claim of 4096 x 4096 is within the limit and has to fail on its missing data.
  const std::vector<DecodeCase> cases = {
      {"grey JPEG", testing::jpeg({.pixel_format = TJPF_GRAY}), ImageFormat::Jpeg, 1},
      {"colour JPEG 4:2:0", jpeg, ImageFormat::Jpeg, 3},
      {"colour JPEG 4:4:4", testing::jpeg({.subsampling = TJSAMP_444}), ImageFormat::Jpeg, 3},
      {"progressive JPEG", testing::jpeg({.width = 33, .height = 17, .progressive = true}), ImageFormat::Jpeg, 3},
      {"CMYK JPEG", testing::jpeg({.pixel_format = TJPF_CMYK}), ImageFormat::Jpeg, 3},
      {"truncated JPEG", truncated_jpeg, ImageFormat::Jpeg, 0},
      {"JPEG claiming 5000 x 5000", testing::jpeg_claiming(jpeg, 5000, 5000), ImageFormat::Jpeg, 0},
      {"JPEG claiming 4097 x 30", testing::jpeg_claiming(jpeg, 4097, 30), ImageFormat::Jpeg, 0},
      {"JPEG cut after its markers", Bytes(jpeg.begin(), jpeg.begin() + 20), ImageFormat::Jpeg, 0},
      {"grey PNG", testing::png({.color_type = SPNG_COLOR_TYPE_GRAYSCALE}), ImageFormat::Png, 4},
      {"16-bit PNG", testing::png({.bit_depth = 16}), ImageFormat::Png, 4},
      {"interlaced PNG", testing::png({.width = 37, .height = 23, .interlaced = true}), ImageFormat::Png, 4},
      {"palette PNG with transparency",
       testing::png({.color_type = SPNG_COLOR_TYPE_INDEXED, .pixel = [](auto x, auto, int) { return std::uint8_t(x & 1); }}),
       ImageFormat::Png, 4},
      {"truncated PNG", truncated_png, ImageFormat::Png, 0},
      {"PNG claiming 100000 x 100000", testing::png_claiming(100'000, 100'000), ImageFormat::Png, 0},
      {"PNG claiming 4097 x 1", testing::png_claiming(4097, 1), ImageFormat::Png, 0},
      {"PNG claiming 4096 x 4096 without its data", testing::png_claiming(4096, 4096), ImageFormat::Png, 0},
  };
  for (const auto& c : cases) {
    auto image = decode_image(c.file, c.format);
    EXPECT_EQ(image ? image->channels : 0, c.channels) << c.name << (image ? "" : ": " + image.error().message);
    if (image) {
      // Rows are packed without padding: 40 x 30 in three channels is 3600 bytes.
      EXPECT_EQ(image->data.size(), std::size_t{image->width} * image->height * image->channels) << c.name;
    }
  }
}

TEST(ReferenceImage, PixelsSurviveDecodingAsTheyWereWritten) {
  // Palette entry 0 is fully transparent, entry 1 half.
  auto palette = decode_image(
      testing::png({.width = 2, .height = 1, .color_type = SPNG_COLOR_TYPE_INDEXED,
                    .pixel = [](auto x, auto, int) { return std::uint8_t(x); }}),
      ImageFormat::Png);
  ASSERT_TRUE(palette);
  // The fully transparent pixel keeps its palette colour 0, 255, 9 instead of being cleared; only
  // its fourth byte says that it is invisible.
  EXPECT_EQ(Bytes(palette->data.begin(), palette->data.end()), (Bytes{0, 255, 9, 0, 1, 254, 9, 128}));

  auto deep = decode_image(testing::png({.width = 2, .height = 1, .color_type = SPNG_COLOR_TYPE_TRUECOLOR, .bit_depth = 16}),
                           ImageFormat::Png);
  ASSERT_TRUE(deep);
  // The 16-bit samples come out as 8 bits, and since this colour type has no alpha, each pixel
  // gets 255 as its fourth byte.
  EXPECT_EQ(Bytes(deep->data.begin(), deep->data.end()), (Bytes{0, 70, 140, 255, 3, 73, 143, 255}));

  // Red in CMYK as Adobe writes it (inverted): no cyan, full magenta and yellow, no black.
  auto red = decode_image(testing::jpeg({.width = 8, .height = 8, .pixel_format = TJPF_CMYK, .subsampling = TJSAMP_444,
                                         .pixel = [](auto, auto, int c) { return std::uint8_t(c == 0 || c == 3 ? 255 : 0); }}),
                          ImageFormat::Jpeg);
  ASSERT_TRUE(red);
  // JPEG is lossy, so the colours are bounded rather than compared exactly. Read without the
  // inversion, the same samples would mean full cyan and full black, and red would be near 0.
  for (std::size_t i = 0; i < red->data.size(); i += 3) {
    EXPECT_GT(red->data[i], 240);
    EXPECT_LT(red->data[i + 1], 15);
    EXPECT_LT(red->data[i + 2], 15);
  }
}

// With 4:2:0 subsampling there are 1.5 samples per pixel at 2 bytes per coefficient, so 16,777,216
// pixels need 48 MiB. The pixels need the same again at 3 bytes each: 96 MiB against 80.
TEST(ReferenceImage, TheDecodersMemoryIsBoundedBeforeAnyPixelIsDecoded) {
  // 4096 x 4096 in colour, progressive: the coefficients of the whole image
  // (48 MiB) and the pixels (48 MiB) exceed the 80 MiB limit.
  const Bytes progressive = testing::jpeg({.width = 4096, .height = 4096, .progressive = true,
                                           .pixel = [](auto x, auto y, int) { return std::uint8_t((x ^ y) & 255); }});
  auto refused = decode_image(progressive, ImageFormat::Jpeg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "JPEG decoding would exceed the memory limit");
  // Only the memory limit is raised, to 200 MiB, so this shows that the file itself is sound and
  // that memory alone caused the refusal.
  EXPECT_TRUE(decode_image(progressive, ImageFormat::Jpeg, {4096, 200u << 20})) << "it decodes with room to do so";
  // Under the default limits the caller sees InvalidReference, not ReferenceTooLarge, which is
  // kept for the size of the file in bytes.
  EXPECT_EQ(validate_input(input(std::nullopt, progressive, "image/jpeg")).error(), E::InvalidReference);
}

// ---- Resizing -------------------------------------------------------------------

Pixels make(std::uint32_t w, std::uint32_t h, std::uint8_t channels,
            const std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)>& f) {
  Pixels p{w, h, channels, support::RawBytes(std::size_t{w} * h * channels)};
  // Fills the whole buffer row by row with the channels of a pixel side by side, the layout that
  // the index arithmetic below relies on.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) p.data[(std::size_t{y} * w + x) * channels + c] = f(x, y, c);
  return p;
}

TEST(Lanczos, KeepsFlatAndLinearImagesAndLendsNoColourFromTransparentPixels) {
  // A flat image stays flat only if the filter weights add up to one for each output pixel. The
  // channels hold 40, 41 and 42, so mixing them up would show too.
  auto flat = resize_lanczos3(make(300, 200, 3, [](auto, auto, int c) { return std::uint8_t(40 + c); }), 97, 61);
  ASSERT_EQ(flat.data.size(), 97u * 61 * 3);
  for (std::size_t i = 0; i < flat.data.size(); ++i) ASSERT_EQ(flat.data[i], 40 + i % 3) << i;

  // A steep ramp across: away from the edges each output pixel has the value
  // of the source at its centre, to rounding (half a pixel off would be 1 off).
  const std::uint32_t w = 128, nw = 100;
  auto ramp = resize_lanczos3(make(w, 4, 1, [](auto x, auto, int) { return std::uint8_t(2 * x); }), nw, 3);
  const double scale = double(w) / nw;
  // The filter reaches 3 x 1.28 = 3.84 source pixels to each side. At x = 8 the centre is 10.38,
  // so the window lies inside the image; nearer the edges it would be cut off and the ramp would
  // bend.
  for (std::uint32_t x = 8; x + 8 < nw; ++x) {
    const double centre = (x + 0.5) * scale - 0.5;
    // Reads the middle one of three rows. For x = 50 the centre is 64.14 and the ideal value
    // 128.28; rounding alone may cost 0.5, which leaves 0.1 for the filter.
    ASSERT_NEAR(ramp.data[std::size_t{nw} + x], 2 * centre, 0.6) << x;
  }

  // Left half transparent red, right half opaque blue.
  auto edge = resize_lanczos3(
      make(400, 10, 4, [](auto x, auto, int c) {
        if (x < 200) return std::uint8_t(c == 0 ? 255 : 0);
        return std::uint8_t(c == 2 || c == 3 ? 255 : 0);
      }),
      100, 5);
  // Around x = 50 the filter mixes both halves. Colours have to be weighted by alpha there, or the
  // invisible red would tint the visible blue. Pixels with zero alpha are skipped, as their colour
  // is never seen.
  for (std::uint32_t x = 0; x < 100; ++x) {
    const std::uint8_t* p = &edge.data[(std::size_t{2} * 100 + x) * 4];
    if (p[3] != 0) {
      EXPECT_EQ(p[0], 0) << x;
      EXPECT_EQ(p[2], 255) << x;
    }
  }
  // Pixels 10 and 90 lie far from the border, so their alpha must be exact. This also keeps the
  // loop above from passing on an image that is transparent throughout.
  EXPECT_EQ(edge.data[(2 * 100 + 10) * 4 + 3], 0);
  EXPECT_EQ(edge.data[(2 * 100 + 90) * 4 + 3], 255);
}

// ---- Client errors --------------------------------------------------------------

TEST(MapApiError, TurnsEveryClientErrorIntoTheServicesOwn) {
  using A = CharacterApiError;
  // InvalidResponse and Rejected both become Character, so that distinction is lost to callers of
  // the service; the other errors listed keep their names.
  const std::vector<std::pair<A, E>> table = {
      {A::Network, E::Network},
      {A::InvalidResponse, E::Character},
      {A::Rejected, E::Character},
      {A::InvalidPrompt, E::InvalidPrompt},
      {A::UnsafeRequest, E::UnsafeRequest},
      {A::InvalidReference, E::InvalidReference},
      {A::ReferenceTooLarge, E::ReferenceTooLarge},
      {A::UnsupportedReferenceFormat, E::UnsupportedReferenceFormat},
      {A::InvalidReferenceDimensions, E::InvalidReferenceDimensions},
      {A::InputsLocked, E::InputsLocked},
      {A::NotReady, E::NotReady},
      {A::Package, E::Package},
  };
  for (const auto& [api, service] : table) EXPECT_EQ(map_api_error(api), service) << debug_name(api);
}

}  // namespace
}  // namespace tovarindle::character_service
