/*
 * Turns failures into values that convert to any Result, views text as bytes, and fixes the one
 * image table that the install loops walk.
 */
#pragma once

// Internal helpers shared by the library's source files.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "character/library_error.hpp"

namespace tovarindle::character::library::detail {

// The error keeps a view of `message`, not a copy, so pass a string literal.
inline tl::unexpected<CharacterLibraryError> fail(std::string_view message) {
  return tl::unexpected(CharacterLibraryError::invalid(message));
}
// Unlike `fail`, this copies `operation` into the error, so a temporary string will do.
inline tl::unexpected<CharacterLibraryError> fail_io(std::string_view operation, const std::filesystem::path& path,
                                                    std::error_code code) {
  return tl::unexpected(CharacterLibraryError::from_io(operation, path, code));
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::string_view kCustomDisplayName = "Custom Character";

// `key` indexes the asset maps; `path` is relative to the package's "v1" directory.
struct ImageSlot {
  std::string_view key;
  std::string_view path;
};
// The order in which the library reads, checks and writes a package's images.
inline constexpr ImageSlot kImageSlots[] = {
    {"character", "character.png"},
    {"walk", "animations/walk.png"},
    {"idle", "animations/idle.png"},
    {"squat", "animations/squat.png"},
};

}  // namespace tovarindle::character::library::detail
