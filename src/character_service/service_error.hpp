#pragma once

// The one translation of client errors into the character service's errors.

#include "character/service.hpp"
#include "character_service/api_error.hpp"

namespace tovarindle::character_service {

using character::service::CharacterServiceError;

template <class T>
using ServiceResult = character::service::ServiceResult<T>;

// By name, except that an invalid response and a rejected request are both
// `Character`: neither says anything the user could act on.
CharacterServiceError map_api_error(CharacterApiError error);

}  // namespace tovarindle::character_service
