#pragma once

// The character service's error, its texts, and the one translation of client
// errors into it.

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "character_service/api_error.hpp"

namespace tovarindle::character_service {

// Every local failure (files, library, journal, a missing draft, a malformed
// record) is `Character`.
enum class CharacterServiceError : std::uint8_t {
  Validation,
  InvalidPrompt,
  UnsafeRequest,
  InvalidReference,
  ReferenceTooLarge,
  UnsupportedReferenceFormat,
  InvalidReferenceDimensions,
  InputsLocked,
  Vault,
  Network,
  Package,
  NotReady,
  Character,
};

// The variant's name, e.g. "ReferenceTooLarge".
std::string_view debug_name(CharacterServiceError error);
// The service's own sentence, e.g. "the reference image is too large".
std::string_view display_text(CharacterServiceError error);

template <class T>
using ServiceResult = tl::expected<T, CharacterServiceError>;

// By name, except that an invalid response and a rejected request are both
// `Character`: neither says anything the user could act on.
CharacterServiceError map_api_error(CharacterApiError error);

}  // namespace tovarindle::character_service
