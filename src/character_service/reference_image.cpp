#include "character_service/reference_image.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include <turbojpeg.h>

#include "character/png.hpp"

namespace tovarindle::character_service {

namespace {

tl::unexpected<ImageError> fail(std::string message) { return tl::unexpected(ImageError{std::move(message)}); }

// ---- PNG --------------------------------------------------------------------

tl::expected<Pixels, ImageError> decode_png(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  auto image = character::png::decode_rgba8(bytes, limits.max_bytes, limits.max_side);
  if (!image) return fail(image.error().message);
  return Pixels{image->width, image->height, 4, std::move(image->pixels)};
}

// ---- JPEG -------------------------------------------------------------------

// What the markers before the first scan say, for the memory estimate and
// for reading CMYK.
struct JpegFrame {
  bool found = false;
  bool progressive = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  struct Sampling {
    std::uint32_t h;
    std::uint32_t v;
  };
  std::vector<Sampling> components;
  std::size_t first_scan_components = 0;
  bool adobe = false;  // an APP14 "Adobe" segment: CMYK is stored inverted
};

bool is_frame_marker(std::uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

JpegFrame read_jpeg_frame(std::span<const std::uint8_t> b) {
  JpegFrame frame;
  std::size_t pos = 2;  // after SOI
  while (pos < b.size() && b[pos] == 0xFF) {
    while (pos < b.size() && b[pos] == 0xFF) ++pos;  // fill bytes
    if (pos >= b.size()) break;
    const std::uint8_t marker = b[pos++];
    if (marker == 0x01 || marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || pos + 2 > b.size()) break;
    const std::size_t length = (std::size_t{b[pos]} << 8) | b[pos + 1];
    if (length < 2 || pos + length > b.size()) break;
    const auto segment = b.subspan(pos + 2, length - 2);
    if (is_frame_marker(marker) && segment.size() >= 6) {
      frame.found = true;
      frame.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
      frame.height = (std::uint32_t{segment[1]} << 8) | segment[2];
      frame.width = (std::uint32_t{segment[3]} << 8) | segment[4];
      const std::size_t count = segment[5];
      for (std::size_t i = 0; i < count && 6 + 3 * i + 2 < segment.size(); ++i) {
        const std::uint8_t factors = segment[6 + 3 * i + 1];
        frame.components.push_back({std::max<std::uint32_t>(1, factors >> 4), std::max<std::uint32_t>(1, factors & 15)});
      }
    } else if (marker == 0xEE && segment.size() >= 5 && std::equal(segment.begin(), segment.begin() + 5, "Adobe")) {
      frame.adobe = true;
    } else if (marker == 0xDA) {
      if (!segment.empty()) frame.first_scan_components = segment[0];
      break;
    }
    pos += length;
  }
  return frame;
}

// The coefficient store the decoder keeps for the whole image when the data
// comes in several scans (progressive, or colours in separate scans): 128
// bytes per 8x8 block of each component, rows and columns padded to the
// component's sampling factors. TurboJPEG's own interface takes no memory
// limit, so the bound is checked on this figure before decoding.
std::uint64_t whole_image_coefficients(const JpegFrame& f) {
  if (f.components.empty()) return 0;
  if (!f.progressive && f.first_scan_components >= f.components.size()) return 0;
  std::uint32_t h_max = 1, v_max = 1;
  for (const auto& c : f.components) h_max = std::max(h_max, c.h), v_max = std::max(v_max, c.v);
  auto blocks = [](std::uint64_t side, std::uint64_t factor, std::uint64_t max_factor) {
    const std::uint64_t n = (side * factor + max_factor * 8 - 1) / (max_factor * 8);
    return (n + factor - 1) / factor * factor;
  };
  std::uint64_t total = 0;
  for (const auto& c : f.components) total += blocks(f.width, c.h, h_max) * blocks(f.height, c.v, v_max) * 128;
  return total;
}

// Row pointers, tables and per-row buffers of the decoder.
constexpr std::uint64_t kJpegWorkingBytes = 1u << 20;

struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};

void cmyk_to_rgb(Pixels& image, bool inverted) {
  const std::size_t n = std::size_t{image.width} * image.height;
  std::uint8_t* p = image.data.data();
  auto scale = [](unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); };
  for (std::size_t i = 0; i < n; ++i) {
    unsigned c = p[4 * i], m = p[4 * i + 1], y = p[4 * i + 2], k = p[4 * i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    // Written forward over the same buffer: the write never passes the read.
    p[3 * i] = scale(c, k);
    p[3 * i + 1] = scale(m, k);
    p[3 * i + 2] = scale(y, k);
  }
  image.data.resize(n * 3);
  image.channels = 3;
}

tl::expected<Pixels, ImageError> decode_jpeg(std::span<const std::uint8_t> bytes, const DecodeLimits& limits) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  if (!tj) return fail("JPEG decoder: out of memory");
  auto* data = const_cast<unsigned char*>(bytes.data());  // TurboJPEG 2 takes no const
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, size, &width, &height, &subsampling, &colorspace) != 0)
    return fail(std::string("JPEG header: ") + tjGetErrorStr2(tj.get()));
  if (width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) > limits.max_side ||
      static_cast<std::uint32_t>(height) > limits.max_side)
    return fail("JPEG size beyond the limit");
  const JpegFrame frame = read_jpeg_frame(bytes);
  if (!frame.found || frame.width != static_cast<std::uint32_t>(width) ||
      frame.height != static_cast<std::uint32_t>(height))
    return fail("JPEG frame header unreadable");

  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int format = colorspace == TJCS_GRAY ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  const std::uint8_t channels = static_cast<std::uint8_t>(tjPixelSize[format]);
  const std::uint64_t output = std::uint64_t(width) * std::uint64_t(height) * channels;
  if (output + whole_image_coefficients(frame) + kJpegWorkingBytes > limits.max_bytes)
    return fail("JPEG decoding would exceed the memory limit");

  Pixels image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), channels, {}};
  image.data.resize(static_cast<std::size_t>(output));
  // A warning (a truncated or damaged file) fails instead of yielding grey
  // rows, and a progressive file may not have an endless number of scans.
  const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
  if (tjDecompress2(tj.get(), data, size, image.data.data(), width, 0, height, format, flags) != 0)
    return fail(std::string("JPEG data: ") + tjGetErrorStr2(tj.get()));
  if (cmyk) cmyk_to_rgb(image, frame.adobe);
  return image;
}

// ---- Lanczos ----------------------------------------------------------------

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// For each output position along one axis: its first source position and
// `width` weights (zero-padded), normalised to a sum of one.
struct Taps {
  std::uint32_t width = 0;
  std::vector<std::uint32_t> first;
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t source, std::uint32_t target) {
  const double scale = double(source) / double(target);
  const double stretch = std::max(1.0, scale);  // the kernel widens when shrinking
  const double support = 3.0 * stretch;
  Taps taps;
  taps.width = static_cast<std::uint32_t>(std::ceil(2.0 * support)) + 1;
  taps.first.resize(target);
  taps.weights.assign(std::size_t{target} * taps.width, 0.0f);
  std::vector<double> w(taps.width);
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = std::min<std::int64_t>(source, static_cast<std::int64_t>(std::ceil(center + support)));
    const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::int64_t>(hi - lo, taps.width));
    double sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      w[k] = lanczos3((double(lo + k) + 0.5 - center) / stretch);
      sum += w[k];
    }
    taps.first[i] = static_cast<std::uint32_t>(lo);
    float* out = &taps.weights[std::size_t{i} * taps.width];
    for (std::uint32_t k = 0; k < count; ++k) out[k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return taps;
}

std::uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Four floats, sixteen bytes: GCC and Clang lower these to the vector unit.
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

// A source row as floats; RGBA colour weighted by its alpha, so that
// transparent pixels lend no colour.
template <int C>
void to_floats(const std::uint8_t* src, std::size_t count, float* dst) {
  std::size_t i = 0;
  if constexpr (C != 4) {
    // Sixteen bytes widened by interleaving with zeros, then converted.
    const Bytes16 zero = {};
    for (; i + 16 <= count; i += 16) {
      Bytes16 b;
      std::memcpy(&b, src + i, sizeof b);
      const Bytes16 parts[4] = {
          __builtin_shuffle(b, zero, Bytes16{0, 16, 16, 16, 1, 16, 16, 16, 2, 16, 16, 16, 3, 16, 16, 16}),
          __builtin_shuffle(b, zero, Bytes16{4, 16, 16, 16, 5, 16, 16, 16, 6, 16, 16, 16, 7, 16, 16, 16}),
          __builtin_shuffle(b, zero, Bytes16{8, 16, 16, 16, 9, 16, 16, 16, 10, 16, 16, 16, 11, 16, 16, 16}),
          __builtin_shuffle(b, zero, Bytes16{12, 16, 16, 16, 13, 16, 16, 16, 14, 16, 16, 16, 15, 16, 16, 16}),
      };
      for (int q = 0; q < 4; ++q) {
        Ints4 n;
        std::memcpy(&n, &parts[q], sizeof n);  // little-endian lanes
        const Floats4 f = __builtin_convertvector(n, Floats4);
        std::memcpy(dst + i + 4 * q, &f, sizeof f);
      }
    }
    for (; i < count; ++i) dst[i] = src[i];
  } else {
    for (; i < count; i += 4) {
      const float a = src[i + 3] * (1.0f / 255.0f);
      dst[i] = src[i] * a, dst[i + 1] = src[i + 1] * a, dst[i + 2] = src[i + 2] * a, dst[i + 3] = src[i + 3];
    }
  }
}

// Down first, then across: each target row is the weighted sum of the source
// rows its taps name, over the whole source width (the larger half of the
// work, done four values at a time), and then scaled across. The source rows
// a target row draws on are held as floats in a ring of `down.width` rows,
// so that each is converted once as the window moves down.
template <int C>
void resize_channels(Pixels& in, Pixels& out) {
  static_assert(std::endian::native == std::endian::little || C == 4, "the byte widening assumes little-endian lanes");
  const std::uint32_t sw = in.width, sh = in.height, dw = out.width, dh = out.height;
  const Taps across = make_taps(sw, dw);
  const Taps down = make_taps(sh, dh);
  const std::size_t width = std::size_t{sw} * C;
  const std::size_t stride = (width + 3) / 4 * 4;
  std::vector<float> ring(std::size_t{down.width} * stride, 0.0f);
  std::vector<std::int64_t> held(down.width, -1);
  // Zero past the end: taps beyond the last pixel have zero weight, and a
  // four-float read of a three-channel pixel takes one float more.
  std::vector<float> line(stride + std::size_t{across.width} * C + 4, 0.0f);
  std::vector<const float*> rows(down.width + 1);
  std::vector<float> weights(down.width + 1);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const float* w = &down.weights[std::size_t{y} * down.width];
    std::uint32_t taps = 0;
    for (std::uint32_t k = 0; k < down.width; ++k) {
      const std::uint32_t source_row = down.first[y] + k;
      if (w[k] == 0.0f || source_row >= sh) continue;
      const std::size_t slot = source_row % down.width;
      float* row = &ring[slot * stride];
      if (held[slot] != source_row) {
        to_floats<C>(&in.data[std::size_t{source_row} * width], width, row);
        held[slot] = source_row;
      }
      rows[taps] = row;
      weights[taps++] = w[k];
    }
    // Row by row over the whole width: every read is one sequential stream
    // (summing all taps per value instead reads rows a multiple of 4 KiB
    // apart, which thrash the same cache sets).
    // Two taps per pass halve the traffic through `line`.
    if (taps % 2 == 1) rows[taps] = rows[0], weights[taps++] = 0.0f;
    std::fill(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(stride), 0.0f);
    for (std::uint32_t k = 0; k < taps; k += 2) {
      const float *a = rows[k], *b = rows[k + 1];
      const float wa = weights[k], wb = weights[k + 1];
      for (std::size_t i = 0; i < stride; i += 4) {
        Floats4 va, vb, acc;
        std::memcpy(&va, a + i, sizeof va);
        std::memcpy(&vb, b + i, sizeof vb);
        std::memcpy(&acc, &line[i], sizeof acc);
        acc += wa * va + wb * vb;
        std::memcpy(&line[i], &acc, sizeof acc);
      }
    }

    std::uint8_t* dst = &out.data[std::size_t{y} * dw * C];
    for (std::uint32_t x = 0; x < dw; ++x) {
      const float* tw = &across.weights[std::size_t{x} * across.width];
      const float* src = &line[std::size_t{across.first[x]} * C];
      if constexpr (C == 3 || C == 4) {
        Floats4 acc = {};
        for (std::uint32_t k = 0; k < across.width; ++k) {
          Floats4 v;
          std::memcpy(&v, src + std::size_t{k} * C, sizeof v);
          acc += tw[k] * v;
        }
        if constexpr (C == 4) {
          const std::uint8_t alpha = to_byte(acc[3]);
          const float unweight = alpha == 0 ? 0.0f : 255.0f / acc[3];
          for (int c = 0; c < 3; ++c) dst[4 * x + c] = to_byte(acc[c] * unweight);
          dst[4 * x + 3] = alpha;
        } else {
          for (int c = 0; c < 3; ++c) dst[3 * x + c] = to_byte(acc[c]);
        }
      } else {
        float acc[C] = {};
        for (std::uint32_t k = 0; k < across.width; ++k)
          for (int c = 0; c < C; ++c) acc[c] += tw[k] * src[std::size_t{k} * C + c];
        for (int c = 0; c < C; ++c) dst[std::size_t{x} * C + c] = to_byte(acc[c]);
      }
    }
  }
  support::RawBytes().swap(in.data);
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static constexpr std::uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
  if (bytes.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), bytes.begin())) return ImageFormat::Png;
  if (bytes.size() >= sizeof kJpeg && std::equal(std::begin(kJpeg), std::end(kJpeg), bytes.begin()))
    return ImageFormat::Jpeg;
  return std::nullopt;
}

tl::expected<Pixels, ImageError> decode_image(std::span<const std::uint8_t> bytes, ImageFormat format,
                                              const DecodeLimits& limits) {
  return format == ImageFormat::Png ? decode_png(bytes, limits) : decode_jpeg(bytes, limits);
}

std::pair<std::uint32_t, std::uint32_t> reference_size(std::uint32_t width, std::uint32_t height) {
  constexpr double kMaxPixels = 1'500'000.0;
  const double pixels = double(width) * double(height);
  if (pixels <= kMaxPixels) return {width, height};
  const double s = std::sqrt(kMaxPixels / pixels);
  auto side = [s](std::uint32_t n) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(n * s))); };
  return {side(width), side(height)};
}

Pixels resize_lanczos3(Pixels image, std::uint32_t width, std::uint32_t height) {
  Pixels out{width, height, image.channels, support::RawBytes(std::size_t{width} * height * image.channels)};
  switch (image.channels) {
    case 1: resize_channels<1>(image, out); break;
    case 2: resize_channels<2>(image, out); break;
    case 3: resize_channels<3>(image, out); break;
    default: resize_channels<4>(image, out); break;
  }
  return out;
}

}  // namespace tovarindle::character_service
