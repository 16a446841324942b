#pragma once

// The exchanges with the remote character service that need no network:
// request bodies, the public status vocabulary, the error codes of refusals,
// and the checks a well-read reply must still pass.

#include <optional>
#include <string>
#include <string_view>

#include "character/model.hpp"
#include "character_service/api_client.hpp"
#include "character_service/api_error.hpp"
#include "character_service/wire.hpp"

namespace tovarindle::character_service {

inline constexpr std::size_t kMaxStampBytes = 64;
inline constexpr std::string_view kRerollBody = "{}";

// The user text of a status of the public vocabulary; none for any other text.
std::optional<std::string_view> public_status_message(std::string_view status);

// The variant a refusal's error code stands for; unknown codes are Rejected.
CharacterApiError classify_error_code(std::string_view code);

// Whether the text is a UUID in any accepted spelling.
bool is_id(std::string_view text);
// At most 64 bytes and an RFC 3339 date-time with its offset.
bool is_stamp(std::string_view text);

// Compact bodies, keys in protocol order; InvalidResponse for text that is
// not UTF-8.
ApiResult<std::string> input_update_body(const InputUpdateRequest& request);
ApiResult<std::string> selection_body(std::string_view candidate_id);
ApiResult<std::string> installation_body(std::string_view installation_id);

// The checks of each reply against what was asked; InvalidResponse when one fails.
ApiResult<void> check_reply(const InputUpdateWire& wire, std::string_view character_id);
ApiResult<void> check_reply(const ReferenceUploadWire& wire, std::string_view character_id);
ApiResult<void> check_reply(const ReferenceDeleteWire& wire, std::string_view character_id);
ApiResult<void> check_reply(const RerollWire& wire, std::string_view character_id);
ApiResult<void> check_reply(const SelectionWire& wire, std::string_view character_id, std::string_view candidate_id);
ApiResult<void> check_reply(const ImportCompleteWire& wire);
// The status rules: vocabulary and its text, the input error, the id echo,
// the ready flag, the time stamp and the candidates with their selection.
ApiResult<void> check_status(const CharacterStatusWire& wire, std::string_view character_id);

// The authorization of a reply, checked (UUID id, equal to the expected one
// when given, a token of 1 to 4096 bytes, an RFC 3339 expiry).
ApiResult<DownloadAuthorization> download_authorization(DownloadAuthorizationWire wire,
                                                        std::optional<std::string_view> expected_id);

// The CharacterStatus of a checked reply, with the image URL of each
// candidate (one per candidate, in order).
character::model::CharacterStatus status_of(CharacterStatusWire wire, std::vector<std::string> image_urls);

}  // namespace tovarindle::character_service
