/*
 * Reads and writes PNG data through libspng, with decoding held to a memory budget and encoding
 * left unbudgeted. A decode creates a Budget on the stack, opens a decoder whose allocator charges
 * it, reads the header, then charges the pixel buffer and decodes into it. The allocator callbacks
 * receive no user pointer, so they find the budget through a thread-local that BudgetScope sets.
 * Calls into libspng that may allocate therefore belong inside a scope, and the Budget has to
 * outlive the decoder, whose blocks point back to it.
 */
#include "character/png.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <spng.h>

namespace tovarindle::character::png {

namespace {

// Every allocation of a decoder is charged to the budget that was current on
// this thread when it was made; the header before each block remembers both.
struct Budget {
  std::size_t limit = 0;
  std::size_t used = 0;
};

// Null outside a BudgetScope; blocks made then are charged to nobody, and charge and refund both
// accept that null.
thread_local Budget* t_budget = nullptr;

// The alignment makes sizeof(BlockHeader) a multiple of the strictest fundamental alignment, so
// the address just past the header suits whatever type the decoder stores there.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
  Budget* budget;
};

bool charge(Budget* budget, std::size_t n) {
  if (budget == nullptr) return true;
  // Since used never exceeds limit, the subtraction cannot wrap, whereas used + n could. With
  // limit 100 and used 80, a request for 30 is refused and one for 20 fits exactly.
  if (n > budget->limit - budget->used) return false;
  budget->used += n;
  return true;
}

void refund(Budget* budget, std::size_t n) {
  if (budget != nullptr) budget->used -= n;
}

void* budget_malloc(std::size_t n) {
  // The size test comes first so that a request too large to carry a header is refused before
  // anything is charged. Only the n payload bytes count against the budget, not the header.
  if (n > SIZE_MAX - sizeof(BlockHeader) || !charge(t_budget, n)) return nullptr;
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (block == nullptr) {
    refund(t_budget, n);
    return nullptr;
  }
  *block = {n, t_budget};
  return block + 1;
}

void budget_free(void* p) {
  if (p == nullptr) return;
  auto* block = static_cast<BlockHeader*>(p) - 1;
  refund(block->budget, block->size);
  std::free(block);
}

// Resizes against the budget stored in the block, not the thread's current one. Growing charges
// just the difference, before the system call: from 100 to 150 bytes costs 50. On failure the old
// block stays valid with its old charge, as realloc's contract demands.
void* budget_realloc(void* p, std::size_t n) {
  if (p == nullptr) return budget_malloc(n);
  auto* block = static_cast<BlockHeader*>(p) - 1;
  const std::size_t old = block->size;
  Budget* budget = block->budget;
  if (n > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  if (n > old && !charge(budget, n - old)) return nullptr;
  auto* grown = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + n));
  if (grown == nullptr) {
    if (n > old) refund(budget, n - old);
    return nullptr;
  }
  // A shrink is refunded only once realloc has succeeded; until then the block still holds its old
  // size.
  if (n < old) refund(budget, old - n);
  // realloc has carried the header along, so the budget pointer is still right and only the size
  // needs updating for the later refund.
  grown->size = n;
  return grown + 1;
}

void* budget_calloc(std::size_t count, std::size_t size) {
  // Refuses a product that would wrap, which would otherwise yield a block smaller than the caller
  // asked for.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = budget_malloc(count * size);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

spng_alloc g_budget_alloc{budget_malloc, budget_realloc, budget_calloc, budget_free};

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Makes a budget current for this thread and puts the previous one back on destruction, so scopes
// nest if they end in reverse order. Copying is disabled because a copy would restore the saved
// pointer a second time.
class BudgetScope {
 public:
  explicit BudgetScope(Budget& b) : saved_(t_budget) { t_budget = &b; }
  ~BudgetScope() { t_budget = saved_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  Budget* saved_;
};

DecodeError error(const char* what, int code) {
  return DecodeError{std::string(what) + ": " + spng_strerror(code)};
}

// A decoder over `bytes` whose allocations stay within `budget`.
tl::expected<Ctx, DecodeError> open_decoder(std::span<const std::uint8_t> bytes, Budget& budget,
                                            std::uint32_t max_side = 0x7FFFFFFFu) {
  BudgetScope scope(budget);
  Ctx ctx(spng_ctx_new2(&g_budget_alloc, 0));
  if (!ctx) return tl::unexpected(DecodeError{"PNG decoder: out of memory"});
  // spng's own limits: the largest width and height (by default all that PNG
  // allows), and chunk caches no larger than the whole budget.
  spng_set_image_limits(ctx.get(), max_side, max_side);
  spng_set_chunk_limits(ctx.get(), 0x7FFFFFFFu, budget.limit);
  if (int rc = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()); rc != 0)
    return tl::unexpected(error("PNG buffer", rc));
  // The scope ends here and the thread's former budget returns, so callers open a scope of their
  // own before using the decoder further. The decoder reads from `bytes` in place; that memory
  // must stay valid as long as the decoder is used.
  return ctx;
}

tl::expected<Header, DecodeError> header_of(spng_ctx* ctx) {
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr); rc != 0) return tl::unexpected(error("PNG header", rc));
  Header h;
  h.width = ihdr.width;
  h.height = ihdr.height;
  h.bit_depth = ihdr.bit_depth;
  h.color_type = ihdr.color_type;
  spng_trns trns{};
  // Asking for tRNS makes libspng read the chunks ahead of the image data. SPNG_ECHUNKAVAIL merely
  // says the chunk is absent, so has_transparency stays false; other codes are real failures.
  const int rc = spng_get_trns(ctx, &trns);
  if (rc == 0) {
    h.has_transparency = true;
  } else if (rc != SPNG_ECHUNKAVAIL) {
    return tl::unexpected(error("PNG chunks", rc));
  }
  return h;
}

tl::expected<RgbaImage, DecodeError> decode_with(spng_ctx* ctx, const Header& h, Budget& budget) {
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size); rc != 0)
    return tl::unexpected(error("PNG size", rc));
  // The pixel vector does not go through the budget allocator, so its size is charged by hand
  // before the resize. At the default limit a 16384 x 8192 image needs 536,870,912 bytes, the
  // entire budget, and is refused because the decoder's own blocks are already charged.
  if (!charge(&budget, size)) return tl::unexpected(DecodeError{"PNG image exceeds the allocation limit"});
  RgbaImage image;
  image.width = h.width;
  image.height = h.height;
  image.pixels.resize(size);
  const int rc = spng_decode_image(ctx, image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  // Refunded before the result is examined, so both outcomes leave the budget balanced. The
  // returned image is no longer counted.
  refund(&budget, size);
  if (rc != 0) return tl::unexpected(error("PNG data", rc));
  return image;
}

}  // namespace

bool decodes_to_rgba8(const Header& h) {
  return (h.color_type == 6 && h.bit_depth == 8) || (h.color_type == 3 && h.has_transparency);
}

tl::expected<Header, DecodeError> read_header(std::span<const std::uint8_t> bytes) {
  Budget budget{kAllocationLimit, 0};
  auto ctx = open_decoder(bytes, budget);
  if (!ctx) return tl::unexpected(ctx.error());
  BudgetScope scope(budget);
  return header_of(ctx->get());
}

tl::expected<RgbaImage, DecodeError> decode_rgba8(std::span<const std::uint8_t> bytes,
                                                  std::size_t allocation_limit, std::uint32_t max_side) {
  // Declared ahead of the decoder so that it is destroyed after it: freeing the decoder refunds
  // each block through its stored pointer to this budget.
  Budget budget{allocation_limit, 0};
  auto ctx = open_decoder(bytes, budget, max_side);
  if (!ctx) return tl::unexpected(ctx.error());
  BudgetScope scope(budget);
  auto h = header_of(ctx->get());
  if (!h) return tl::unexpected(h.error());
  return decode_with(ctx->get(), *h, budget);
}

ImageCheck check_rgba8(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
  Budget budget{kAllocationLimit, 0};
  auto ctx = open_decoder(bytes, budget);
  if (!ctx) return ImageCheck::Undecodable;
  BudgetScope scope(budget);
  auto h = header_of(ctx->get());
  if (!h) return ImageCheck::Undecodable;
  if (h->width != width || h->height != height) return ImageCheck::WrongGeometry;
  // The pixels are discarded; only success matters. Because decoding precedes the format rule, a
  // corrupt RGB image gives Undecodable, while an intact one of the right size gives
  // WrongGeometry.
  if (!decode_with(ctx->get(), *h, budget)) return ImageCheck::Undecodable;
  return decodes_to_rgba8(*h) ? ImageCheck::Ok : ImageCheck::WrongGeometry;
}

tl::expected<std::vector<std::uint8_t>, DecodeError> encode(std::uint32_t width, std::uint32_t height,
                                                             std::uint8_t channels, std::span<const std::uint8_t> pixels,
                                                             const EncodeSettings& settings) {
  // Indexed by channel count; slot 0 is filler, as a count of 0 is rejected before the lookup.
  static constexpr std::uint8_t kColorType[] = {0, SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                                SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  const std::uint64_t row = std::uint64_t{width} * channels;
  // For 2 x 3 pixels with 4 channels, row is 8 and the buffer must hold exactly 24 bytes. The
  // channel test also keeps the kColorType index in range.
  if (channels < 1 || channels > 4 || width == 0 || height == 0 || pixels.size() != row * height)
    return tl::unexpected(DecodeError{"PNG encoder: pixel buffer does not match the size"});
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return tl::unexpected(DecodeError{"PNG encoder: out of memory"});
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (settings.compression_level >= 0) spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, settings.compression_level);
  if (settings.sub_filter_only) spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = kColorType[channels];
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc != 0) return tl::unexpected(error("PNG encoder", rc));
  // SPNG_FMT_PNG takes the pixels as already laid out in the header's format, so no conversion
  // happens, and SPNG_ENCODE_FINALIZE completes the file with its end chunk.
  if (int rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
      rc != 0)
    return tl::unexpected(error("PNG encoder", rc));
  std::size_t len = 0;
  int rc = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  if (buf == nullptr) return tl::unexpected(error("PNG encoder", rc));
  std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + len);
  // libspng hands over ownership of the buffer. The encoder uses the default allocator, so plain
  // free matches; budget_free would look for a BlockHeader that is not there.
  std::free(buf);
  return out;
}

tl::expected<std::vector<std::uint8_t>, DecodeError> encode_rgba8(std::uint32_t width, std::uint32_t height,
                                                                   std::span<const std::uint8_t> pixels) {
  return encode(width, height, 4, pixels);
}

}  // namespace tovarindle::character::png
