/*
 * Checks candidate images, turns them into data URLs and keeps a few of those in a map guarded by
 * a mutex. validate_candidate_png and png_data_url are pure functions of the bytes and do not
 * touch the cache, so a caller has to validate first, then encode, then insert.
 */
#include "character_service/candidate_images.hpp"

#include "character/png.hpp"
#include "support/encoding.hpp"

namespace tovarindle::character_service {
namespace {

constexpr std::uint32_t kMaxSide = 256;
constexpr std::size_t kDecoderAllocationLimit = 4'194'304;

bool accepted_size(std::uint32_t width, std::uint32_t height) {
  return (width == 256 && height == 256) || (width == 64 && height == 64);
}

}  // namespace

std::optional<std::string> CandidateImageCache::find(std::string_view character_id,
                                                     std::string_view candidate_id) const {
  // The value is returned as a copy, so it stays usable after the lock is released and the entry
  // is trimmed.
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(character_id), std::string(candidate_id)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void CandidateImageCache::insert(std::string character_id, std::string candidate_id, std::string data_url) {
  std::lock_guard lock(mutex_);
  // With eight entries held, a ninth key that sorts before them all is erased again at once.
  entries_.insert_or_assign({std::move(character_id), std::move(candidate_id)}, std::move(data_url));
  while (entries_.size() > kCandidateCacheCapacity) entries_.erase(entries_.begin());
}

void CandidateImageCache::remove_character(std::string_view character_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.first == character_id; });
}

std::vector<std::pair<std::string, std::string>> CandidateImageCache::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

ApiResult<void> validate_candidate_png(std::span<const std::uint8_t> bytes) {
  namespace png = character::png;
  auto header = png::read_header(bytes);
  // The header is judged before any pixels are decoded. A 128 x 128 image is within kMaxSide but
  // is still refused by accepted_size.
  if (!header || header->width > kMaxSide || header->height > kMaxSide || !accepted_size(header->width, header->height) ||
      !png::decodes_to_rgba8(*header))
    return tl::unexpected(CharacterApiError::InvalidResponse);
  // Only success matters here and the pixels are discarded: this catches damaged data behind a
  // good header.
  if (!png::decode_rgba8(bytes, kDecoderAllocationLimit)) return tl::unexpected(CharacterApiError::InvalidResponse);
  return {};
}

std::string png_data_url(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Base64 writes 4 characters for each started group of 3 bytes: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve(kPngDataUrlPrefix.size() + (bytes.size() + 2) / 3 * 4);
  out += kPngDataUrlPrefix;
  out += support::base64_encode(bytes);
  return out;
}

}  // namespace tovarindle::character_service
