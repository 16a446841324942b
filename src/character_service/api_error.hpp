#pragma once

// The errors of the remote character service client.

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

namespace tovarindle::character_service {

enum class CharacterApiError : std::uint8_t {
  Network,
  InvalidResponse,
  Rejected,
  InvalidPrompt,
  UnsafeRequest,
  InvalidReference,
  ReferenceTooLarge,
  UnsupportedReferenceFormat,
  InvalidReferenceDimensions,
  InputsLocked,
  NotReady,
  Package,
};

// The variant's name, e.g. "InvalidResponse".
std::string_view debug_name(CharacterApiError error);
// e.g. "the character service response was invalid".
std::string_view display_text(CharacterApiError error);

template <class T>
using ApiResult = tl::expected<T, CharacterApiError>;

}  // namespace tovarindle::character_service
