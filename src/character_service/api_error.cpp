/*
 * Turns an error value into one of its two fixed strings, both taken from a single table indexed
 * by the enum's numeric value.
 */
#include "character_service/api_error.hpp"

namespace tovarindle::character_service {
namespace {

struct ErrorText {
  std::string_view name;
  std::string_view text;
};

// One row for each enumerator, in the order of the enum: InvalidResponse has the value 1 and so
// reads row 1. Moving an enumerator without its row gives errors the wrong strings, and adding one
// without a row makes the lookup read past the end.
constexpr ErrorText kErrorTexts[] = {
    {"Network", "the character service is temporarily unavailable"},
    {"InvalidResponse", "the character service response was invalid"},
    {"Rejected", "the character request could not be completed"},
    {"InvalidPrompt", "the character description is invalid"},
    {"UnsafeRequest", "the character request is not allowed"},
    {"InvalidReference", "the reference image is invalid"},
    {"ReferenceTooLarge", "the reference image is too large"},
    {"UnsupportedReferenceFormat", "the reference image format is unsupported"},
    {"InvalidReferenceDimensions", "the reference image dimensions are too large"},
    {"InputsLocked", "the character inputs can no longer be changed"},
    {"NotReady", "the character is not ready to import"},
    {"Package", "the character package could not be downloaded"},
};

}  // namespace

std::string_view debug_name(CharacterApiError error) { return kErrorTexts[static_cast<int>(error)].name; }
std::string_view display_text(CharacterApiError error) { return kErrorTexts[static_cast<int>(error)].text; }

}  // namespace tovarindle::character_service
