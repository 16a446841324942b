#pragma once

// The candidate images a status carries while the user chooses: their check
// and the small in-memory cache that spares repeated status reads a fetch.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "character_service/api_error.hpp"

namespace tovarindle::character_service {

inline constexpr std::size_t kCandidateCacheCapacity = 8;
inline constexpr std::uint64_t kMaxCandidateImageBytes = 2'097'152;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Data URLs by (character id, candidate id), ordered by their bytes. Past
// its capacity the smallest key goes first. Each operation takes the lock
// once and never waits for anything else while holding it.
class CandidateImageCache {
 public:
  std::optional<std::string> find(std::string_view character_id, std::string_view candidate_id) const;
  // Replaces an earlier value; then trims to the capacity (the new entry may
  // be the one trimmed).
  void insert(std::string character_id, std::string candidate_id, std::string data_url);
  // Every entry of the character.
  void remove_character(std::string_view character_id);
  std::vector<std::pair<std::string, std::string>> keys() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// A PNG decoded as PNG (never guessed) under 256 x 256 and 4 MiB of decoder
// memory, 8-bit RGBA, exactly 256 x 256 or 64 x 64; else InvalidResponse.
ApiResult<void> validate_candidate_png(std::span<const std::uint8_t> bytes);

// "data:image/png;base64," and the bytes in standard padded Base64.
std::string png_data_url(std::span<const std::uint8_t> bytes);

}  // namespace tovarindle::character_service
