#include "character_service/service_error.hpp"

namespace tovarindle::character_service {

CharacterServiceError map_api_error(CharacterApiError error) {
  using E = CharacterServiceError;
  switch (error) {
    case CharacterApiError::Network: return E::Network;
    case CharacterApiError::InvalidResponse: return E::Character;
    case CharacterApiError::Rejected: return E::Character;
    case CharacterApiError::InvalidPrompt: return E::InvalidPrompt;
    case CharacterApiError::UnsafeRequest: return E::UnsafeRequest;
    case CharacterApiError::InvalidReference: return E::InvalidReference;
    case CharacterApiError::ReferenceTooLarge: return E::ReferenceTooLarge;
    case CharacterApiError::UnsupportedReferenceFormat: return E::UnsupportedReferenceFormat;
    case CharacterApiError::InvalidReferenceDimensions: return E::InvalidReferenceDimensions;
    case CharacterApiError::InputsLocked: return E::InputsLocked;
    case CharacterApiError::NotReady: return E::NotReady;
    case CharacterApiError::Package: return E::Package;
  }
  return E::Character;
}

}  // namespace tovarindle::character_service
