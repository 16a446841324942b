/*
 * Gives each character service error its name and its sentence, both read from one constant table
 * by the enum's value, and maps the client's errors onto the service's own.
 */
#include "character_service/service_error.hpp"

namespace tovarindle::character_service {

namespace {
struct ErrorText {
  std::string_view name;
  std::string_view text;
};

// The rows stand in the order of the enumerators of CharacterServiceError, because the enum's
// value is the index: ReferenceTooLarge has value 4 and finds the fifth row. Add, remove or move a
// row together with its enumerator, or the errors after it take on a neighbour's name and text.
constexpr ErrorText kErrorTexts[] = {
    {"Validation", "the character request is invalid"},
    {"InvalidPrompt", "the character description is invalid"},
    {"UnsafeRequest", "the character request is not allowed"},
    {"InvalidReference", "the reference image is invalid"},
    {"ReferenceTooLarge", "the reference image is too large"},
    {"UnsupportedReferenceFormat", "the reference image format is unsupported"},
    {"InvalidReferenceDimensions", "the reference image dimensions are too large"},
    {"InputsLocked", "the character inputs can no longer be changed"},
    {"Vault", "secure character credential storage is unavailable"},
    {"Network", "the character service is temporarily unavailable"},
    {"Package", "the character package is invalid"},
    {"NotReady", "the character is not ready to import"},
    {"Character", "the character operation could not be completed"},
};
}  // namespace

// The value indexes the table directly, so the argument must be a declared enumerator. The
// returned view points at a string literal and stays valid for the whole run.
std::string_view debug_name(CharacterServiceError error) { return kErrorTexts[static_cast<int>(error)].name; }
std::string_view display_text(CharacterServiceError error) { return kErrorTexts[static_cast<int>(error)].text; }

CharacterServiceError map_api_error(CharacterApiError error) {
  using E = CharacterServiceError;
  // Without a default label, a compiler that warns about unhandled enumerators can point at an
  // error added later.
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
  // Reached only by a value that none of the cases names.
  return E::Character;
}

}  // namespace tovarindle::character_service
