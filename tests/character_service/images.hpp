/*
 * Builds PNG and JPEG files in memory for tests that need images of a known layout. A spec names
 * the size, format and a pixel function; png() and jpeg() fill a raw buffer from that function and
 * hand it to the library's encoder, throwing when encoding fails. png_claiming() assembles a PNG
 * chunk by chunk and jpeg_claiming() patches a finished JPEG, so that the header's size and the
 * image data disagree.
 */
#pragma once

// Reference images made in the tests: PNGs of any layout through libspng,
// JPEGs through TurboJPEG, and files whose headers lie.

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovarindle::character_service::testing {

using Bytes = std::vector<std::uint8_t>;

// A value per pixel and channel that varies across the image.
inline std::uint8_t pattern(std::uint32_t x, std::uint32_t y, int c) {
  // Sums wrap at 256: (1, 2, channel 1) gives 3 + 10 + 70 = 83, and (86, 0, channel 0) gives 258,
  // stored as 2. The step of 70 sets the channels of one pixel apart, so swapped channels show.
  return static_cast<std::uint8_t>((x * 3 + y * 5 + static_cast<std::uint32_t>(c) * 70) & 255);
}

struct PngSpec {
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  // Has to be 8 or 16: png() works out whole bytes per sample from it, and a smaller depth would
  // give a sample size of 0.
  std::uint8_t bit_depth = 8;
  bool interlaced = false;
  // Palette images: entries get alpha from tRNS, the first one transparent.
  std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)> pixel = pattern;
};

inline Bytes png(const PngSpec& spec) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Has to be set before encoding, since the finished file is fetched from the encoder's own
  // buffer at the end.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = spec.width;
  ihdr.height = spec.height;
  ihdr.bit_depth = spec.bit_depth;
  ihdr.color_type = spec.color_type;
  ihdr.interlace_method = spec.interlaced ? SPNG_INTERLACE_ADAM7 : SPNG_INTERLACE_NONE;
  spng_set_ihdr(ctx.get(), &ihdr);
  int channels = 0;
  switch (spec.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: channels = 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR: channels = 3; break;
    case SPNG_COLOR_TYPE_INDEXED: channels = 1; break;
    default: channels = 4; break;
  }
  if (spec.color_type == SPNG_COLOR_TYPE_INDEXED) {
    spng_plte plte{};
    // A full palette makes any byte from the pixel function a valid index. Entry 10, for example,
    // is the colour (10, 245, 9).
    plte.n_entries = 256;
    for (int i = 0; i < 256; ++i) plte.entries[i] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 9, 0};
    spng_set_plte(ctx.get(), &plte);
    spng_trns trns{};
    // Entries beyond the tRNS list are opaque by the PNG standard, so index 0 is transparent,
    // index 1 has alpha 128 and the others 255.
    trns.n_type3_entries = 2;
    trns.type3_alpha[0] = 0;
    trns.type3_alpha[1] = 128;
    spng_set_trns(ctx.get(), &trns);
  }
  const std::size_t sample = spec.bit_depth / 8;
  // Widening the width first keeps the product out of 32-bit arithmetic. A 16 x 16 RGBA image
  // takes 1024 bytes at depth 8 and 2048 at depth 16.
  Bytes pixels(std::size_t{spec.width} * spec.height * channels * sample);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < spec.height; ++y) {
    for (std::uint32_t x = 0; x < spec.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const std::uint8_t v = spec.pixel(x, y, c);
        pixels[at++] = v;
        if (sample == 2) pixels[at++] = v;  // big-endian high byte, then the same low byte
      }
    }
  }
  // SPNG_FMT_PNG says that the pixels already have the layout named in the header, so no
  // conversion takes place.
  if (spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0)
    throw std::runtime_error("test PNG could not be encoded");
  std::size_t len = 0;
  int rc = 0;
  // The caller owns the returned buffer, hence the copy and the free below.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

// Most significant byte first, as PNG stores its integers: 16 becomes 00 00 00 10.
inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_chunk(Bytes& out, const char* type, const Bytes& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  // Marks the place after the length field: the CRC covers the type and the data but not the
  // length. The 13 bytes of an IHDR thus make a chunk of 4 + 4 + 13 + 4 = 25 bytes.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A well-formed PNG start whose header claims a size it has no data for.
inline Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // Depth 8, colour type 6 (RGBA), the standard compression and filter methods, no interlacing.
  // With the two sizes this fills the 13 bytes of an IHDR.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", ihdr);
  Bytes idat = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // an empty zlib stream
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return out;
}

struct JpegSpec {
  std::uint32_t width = 16;
  std::uint32_t height = 16;
  int pixel_format = TJPF_RGB;  // TJPF_GRAY, TJPF_RGB or TJPF_CMYK
  int subsampling = TJSAMP_420;
  bool progressive = false;
  std::function<std::uint8_t(std::uint32_t, std::uint32_t, int)> pixel = pattern;
};

inline Bytes jpeg(const JpegSpec& spec) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  const int channels = tjPixelSize[spec.pixel_format];
  Bytes pixels(std::size_t{spec.width} * spec.height * channels);
  std::size_t at = 0;
  for (std::uint32_t y = 0; y < spec.height; ++y)
    for (std::uint32_t x = 0; x < spec.width; ++x)
      for (int c = 0; c < channels; ++c) pixels[at++] = spec.pixel(x, y, c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // A gray source is written as a single-component file, whatever subsampling the spec holds.
  const int subsampling = spec.pixel_format == TJPF_GRAY ? TJSAMP_GRAY : spec.subsampling;
  const int flags = TJFLAG_ACCURATEDCT | (spec.progressive ? TJFLAG_PROGRESSIVE : 0);
  // A pitch of 0 means rows without padding. With a null buffer TurboJPEG allocates the output
  // itself, so it has to go back through tjFree. Quality 95 is still lossy: decoded pixels come
  // close to the pattern but need not equal it.
  if (tjCompress2(tj.get(), pixels.data(), static_cast<int>(spec.width), 0, static_cast<int>(spec.height),
                  spec.pixel_format, &buf, &len, subsampling, 95, flags) != 0)
    throw std::runtime_error(std::string("test JPEG could not be encoded: ") + tjGetErrorStr2(tj.get()));
  Bytes out(buf, buf + len);
  tjFree(buf);
  return out;
}

// The JPEG with the size in its frame header replaced.
inline Bytes jpeg_claiming(Bytes file, std::uint16_t width, std::uint16_t height) {
  // Starts after the two-byte start marker and looks for a baseline (C0) or progressive (C2) frame
  // header, the two kinds jpeg() asks for. The bound keeps the last byte written, i + 8, inside
  // the file.
  for (std::size_t i = 2; i + 9 < file.size(); ++i) {
    if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
      // After the marker come two length bytes and one precision byte, then height before width,
      // high byte first. A width of 300 is written as 01 2C at i + 7 and i + 8.
      file[i + 5] = static_cast<std::uint8_t>(height >> 8), file[i + 6] = static_cast<std::uint8_t>(height);
      file[i + 7] = static_cast<std::uint8_t>(width >> 8), file[i + 8] = static_cast<std::uint8_t>(width);
      return file;
    }
  }
  throw std::runtime_error("no frame header");
}

}  // namespace tovarindle::character_service::testing
