/*
 * Turns a draft's raw inputs into a ValidatedInput, or into the first error met. The description
 * is trimmed and measured in characters rather than bytes, using small UTF-8 helpers. The image
 * passes its cheap checks (size, declared type, leading bytes) before it is decoded, then is
 * shrunk if needed and encoded anew, so the caller's original file bytes are not what gets passed
 * on.
 */
#include "character_service/validation.hpp"

#include "character/png.hpp"
#include "character_service/reference_image.hpp"
#include "support/encoding.hpp"

namespace tovarindle::character_service {

using character::model::CharacterGenerationInput;

namespace {

// The ranges end where the property does: U+200A counts as white space, but the zero-width space
// U+200B does not and stays in the text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The scalar of the well-formed sequence of `length` bytes at `s[i]`.
char32_t scalar_at(std::string_view s, std::size_t i, std::size_t length) {
  // The step through unsigned char matters where char is signed: 0xE3 would otherwise widen to a
  // huge value and spoil the result.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

tl::unexpected<CharacterServiceError> error(CharacterServiceError e) { return tl::unexpected(e); }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = support::utf8_sequence_length(text, begin);
    if (n == 0 || !is_white_space(scalar_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  // Walks back one sequence at a time. For a trailing U+3000 (E3 80 80) start steps over both 80
  // bytes to E3, the length is 3 and the scalar 0x3000, so all three bytes go. A length that does
  // not reach exactly to end means malformed text, which is kept.
  while (end > begin) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = support::utf8_sequence_length(text, start);
    if (n != end - start || !is_white_space(scalar_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  // Counts the bytes that are not continuation bytes, so C3 A9 ("é") adds one. The text is not
  // checked for being well formed.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

ServiceResult<ValidatedInput> validate_input(CharacterGenerationInput input) {
  using E = CharacterServiceError;
  if (!input.rights_confirmed) return error(E::Validation);

  std::optional<std::string> prompt;
  if (input.prompt) {
    const std::string_view trimmed = trim_white_space(*input.prompt);
    // A description of white space alone counts as none, which is accepted only when an image
    // comes with the draft.
    if (!trimmed.empty()) {
      if (count_scalars(trimmed) > kMaxPromptCharacters) return error(E::InvalidPrompt);
      prompt = std::string(trimmed);
    }
    input.prompt.reset();
  }

  if (!input.reference_bytes) {
    // A content type without bytes is refused even when there is a description.
    if (input.reference_content_type || !prompt) return error(E::Validation);
    return ValidatedInput(std::move(prompt), std::nullopt);
  }
  std::vector<std::uint8_t> file = std::move(*input.reference_bytes);
  input.reference_bytes.reset();
  if (!input.reference_content_type) return error(E::Validation);
  if (file.empty()) return error(E::InvalidReference);
  // Before the type: a file too large is refused as such, whatever it is declared as.
  if (file.size() > kMaxReferenceBytes) return error(E::ReferenceTooLarge);
  const std::string_view type = *input.reference_content_type;
  if (type != "image/jpeg" && type != "image/png") return error(E::UnsupportedReferenceFormat);
  const ImageFormat declared = type == "image/png" ? ImageFormat::Png : ImageFormat::Jpeg;
  if (sniff_image_format(file) != declared) return error(E::InvalidReference);

  auto image = decode_image(file, declared);
  if (!image) return error(E::InvalidReference);
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<std::uint8_t>().swap(file);  // only the decoded image is needed from here on
  if (image->width == 0 || image->height == 0 || image->width > 4096 || image->height > 4096)
    return error(E::InvalidReferenceDimensions);
  const auto [width, height] = reference_size(image->width, image->height);
  if (width != image->width || height != image->height) *image = resize_lanczos3(std::move(*image), width, height);

  // Zlib's level 4 with the Sub filter on every row: a third of the time of
  // the defaults for an upload a tenth larger.
  auto png = character::png::encode(image->width, image->height, image->channels, image->data, {4, true});
  if (!png) return error(E::InvalidReference);
  // Checked a second time because a small JPEG can grow when it is stored as PNG.
  if (png->size() > kMaxReferenceBytes) return error(E::ReferenceTooLarge);
  return ValidatedInput(std::move(prompt), std::move(*png));
}

}  // namespace tovarindle::character_service
