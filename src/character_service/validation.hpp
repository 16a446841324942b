#pragma once

// The check of a draft's inputs before anything is sent: the rights
// confirmation, the trimmed description and the reference image, which
// always leaves as a PNG of at most 1,500,000 pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/model.hpp"
#include "character_service/api_client.hpp"
#include "character_service/service_error.hpp"

namespace tovarindle::character_service {

inline constexpr std::size_t kMaxPromptCharacters = 600;
inline constexpr std::size_t kMaxReferenceBytes = 8'388'608;

class ValidatedInput {
 public:
  ValidatedInput(std::optional<std::string> prompt, std::optional<std::vector<std::uint8_t>> reference_png)
      : prompt_(std::move(prompt)), reference_png_(std::move(reference_png)) {}

  // Trimmed, never empty, at most 600 characters.
  const std::optional<std::string>& prompt() const { return prompt_; }
  // Present exactly when the input carried an image.
  const std::optional<std::vector<std::uint8_t>>& reference_png() const { return reference_png_; }

  // The body of the input update; the validated input stays as it is.
  InputUpdateRequest request() const { return {prompt_, reference_png_.has_value(), true}; }

 private:
  std::optional<std::string> prompt_;
  std::optional<std::vector<std::uint8_t>> reference_png_;
};

// The checks in order; the first that fails decides the error. The input's
// buffers are released on every path.
ServiceResult<ValidatedInput> validate_input(character::model::CharacterGenerationInput input);

// Leading and trailing characters with the Unicode White_Space property removed.
std::string_view trim_white_space(std::string_view text);
// Unicode scalar values of UTF-8 text.
std::size_t count_scalars(std::string_view text);

}  // namespace tovarindle::character_service
