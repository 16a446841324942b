/*
 * Turns request values into JSON text and decides whether replies that are already parsed can be
 * accepted. The functions share no state. Body builders leave through finish() and reply checks
 * through invalid(), so a failure carries InvalidResponse without saying which rule broke. A
 * status takes two calls in order: check_status() first, then status_of(), which moves the fields
 * out and tests nothing again. download_authorization() checks and converts in one call.
 */
#include "character_service/protocol.hpp"

#include <set>

#include "support/json.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace tovarindle::character_service {
namespace {

using character::model::kProviderRejectedInputMessage;
constexpr std::size_t kMaxTokenBytes = 4096;

tl::unexpected<CharacterApiError> invalid() { return tl::unexpected(CharacterApiError::InvalidResponse); }

// Consumes the writer. A body that cannot be written gets the same InvalidResponse as a bad reply,
// although nothing has been sent yet.
ApiResult<std::string> finish(support::json::Writer&& writer) {
  auto text = std::move(writer).finish();
  if (!text) return invalid();
  return std::move(*text);
}

ApiResult<std::string> one_key_body(std::string_view key, std::string_view value) {
  support::json::Writer w(support::json::Style::Compact);
  w.begin_object().member(key, value).end_object();
  return finish(std::move(w));
}

// Compares byte for byte: the same UUID returned in another letter case does not count as an echo.
bool echoes(const std::string& received, std::string_view asked) { return received == asked; }

// Every candidate has a UUID id and the label "A" or "B", and no two share
// either.
bool candidates_well_formed(const std::vector<CandidateWire>& candidates) {
  std::set<std::string> ids;
  std::set<std::string> labels;
  for (const auto& c : candidates) {
    if (!is_id(c.id) || (c.label != "A" && c.label != "B")) return false;
    // insert() reports false for a value already present. As only two labels exist, a third
    // candidate fails here at the latest; an empty list or a lone "B" passes.
    if (!ids.insert(c.id).second || !labels.insert(c.label).second) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> public_status_message(std::string_view status) {
  auto known = character::model::parse_draft_status(status);
  if (!known) return std::nullopt;
  return character::model::draft_status_message(*known);
}

CharacterApiError classify_error_code(std::string_view code) {
  struct Entry {
    std::string_view code;
    CharacterApiError error;
  };
  // Two of the errors arrive in both camel case and snake case, so each spelling has its own
  // entry. Matching is exact, and "Not_Ready" would end up as Rejected.
  static constexpr Entry kCodes[] = {
      {"invalid_prompt", CharacterApiError::InvalidPrompt},
      {"unsafe_request", CharacterApiError::UnsafeRequest},
      {"invalidReference", CharacterApiError::InvalidReference},
      {"invalid_reference", CharacterApiError::InvalidReference},
      {"reference_too_large", CharacterApiError::ReferenceTooLarge},
      {"unsupported_reference_format", CharacterApiError::UnsupportedReferenceFormat},
      {"invalid_reference_dimensions", CharacterApiError::InvalidReferenceDimensions},
      {"inputs_locked", CharacterApiError::InputsLocked},
      {"notReady", CharacterApiError::NotReady},
      {"not_ready", CharacterApiError::NotReady},
  };
  for (const auto& entry : kCodes)
    if (entry.code == code) return entry.error;
  return CharacterApiError::Rejected;
}

bool is_id(std::string_view text) { return support::is_uuid_text(text); }

// The length is tested first, so the parser is not run on text of unbounded size.
bool is_stamp(std::string_view text) {
  // Any year RFC 3339 can write; a stamp is only compared, never turned into an Instant.
  return text.size() <= kMaxStampBytes && support::is_rfc3339(text);
}

ApiResult<std::string> input_update_body(const InputUpdateRequest& request) {
  support::json::Writer w(support::json::Style::Compact);
  w.begin_object();
  // An absent prompt leaves the key out altogether, giving for example
  // {"expectsReference":true,"rightsConfirmed":false}. A prompt that is present but empty is still
  // written, as an empty string.
  if (request.prompt) w.member("prompt", *request.prompt);
  w.member("expectsReference", request.expects_reference).member("rightsConfirmed", request.rights_confirmed);
  w.end_object();
  return finish(std::move(w));
}

ApiResult<std::string> selection_body(std::string_view candidate_id) { return one_key_body("candidateId", candidate_id); }

ApiResult<std::string> installation_body(std::string_view installation_id) {
  return one_key_body("installationId", installation_id);
}

// Revision 0 is refused, so the lowest revision a caller can receive from an accepted reply is 1.
ApiResult<void> check_reply(const InputUpdateWire& wire, std::string_view character_id) {
  if (!echoes(wire.character_id, character_id) || wire.input_revision == 0 || !is_stamp(wire.updated_at))
    return invalid();
  return {};
}

ApiResult<void> check_reply(const ReferenceUploadWire& wire, std::string_view character_id) {
  if (!echoes(wire.character_id, character_id) || !wire.uploaded || wire.input_revision == 0) return invalid();
  return {};
}

ApiResult<void> check_reply(const ReferenceDeleteWire& wire, std::string_view character_id) {
  // `deleted` is not consulted: a reference that was already gone is fine.
  if (!echoes(wire.character_id, character_id) || wire.input_revision == 0) return invalid();
  return {};
}

ApiResult<void> check_reply(const RerollWire& wire, std::string_view character_id) {
  if (!echoes(wire.character_id, character_id) || !wire.reroll_requested) return invalid();
  return {};
}

// Both ids must come back: the right character with a different candidate means another choice was
// recorded than the one asked for.
ApiResult<void> check_reply(const SelectionWire& wire, std::string_view character_id, std::string_view candidate_id) {
  if (!echoes(wire.character_id, character_id) || !echoes(wire.selected_candidate_id, candidate_id)) return invalid();
  return {};
}

ApiResult<void> check_reply(const ImportCompleteWire& wire) {
  if (!wire.imported) return invalid();
  return {};
}

ApiResult<void> check_status(const CharacterStatusWire& wire, std::string_view character_id) {
  // An input error is accepted only on a draft and only with this one known text, so no other
  // wording from the service gets through.
  if (wire.input_error && !(wire.status == "draft" && *wire.input_error == kProviderRejectedInputMessage))
    return invalid();
  if (!echoes(wire.character_id, character_id)) return invalid();
  if (wire.candidates.size() > 2) return invalid();
  // The flag and the status must agree both ways: "ready" with a false flag fails, and so does
  // "draft" with a true one.
  if (wire.ready != (wire.status == "ready")) return invalid();
  // An unknown status fails here, and so does a known one whose message differs from the local
  // text.
  auto message = public_status_message(wire.status);
  if (!message || wire.message != *message) return invalid();
  if (!is_stamp(wire.updated_at)) return invalid();
  if (!candidates_well_formed(wire.candidates)) return invalid();
  // With no selected id, a candidate flagged as selected would contradict the reply.
  if (!wire.selected_candidate_id) {
    for (const auto& c : wire.candidates)
      if (c.selected) return invalid();
    return {};
  }
  const std::string& selected = *wire.selected_candidate_id;
  if (!is_id(selected)) return invalid();
  // The flags alone do not prove that the selected id exists. If the reply selects X but lists
  // only Y and Z, both unflagged, each comparison in the loop passes and only this variable
  // exposes the mismatch. It also catches a selection with an empty list.
  bool named = false;
  for (const auto& c : wire.candidates) {
    const bool is_it = c.id == selected;
    named = named || is_it;
    if (c.selected != is_it) return invalid();
  }
  if (!named) return invalid();
  return {};
}

ApiResult<DownloadAuthorization> download_authorization(DownloadAuthorizationWire wire,
                                                        std::optional<std::string_view> expected_id) {
  if (!is_id(wire.character_id)) return invalid();
  // Without an expected id any well-formed one is accepted, and the caller learns it from the
  // result.
  if (expected_id && !echoes(wire.character_id, *expected_id)) return invalid();
  if (wire.download_token.empty() || wire.download_token.size() > kMaxTokenBytes) return invalid();
  // Only the form of the expiry is checked; it is not compared with the clock.
  if (!is_stamp(wire.expires_at)) return invalid();
  return DownloadAuthorization{std::move(wire.character_id), std::move(wire.download_token),
                               std::move(wire.expires_at)};
}

character::model::CharacterStatus status_of(CharacterStatusWire wire, std::vector<std::string> image_urls) {
  character::model::CharacterStatus status;
  status.character_id = std::move(wire.character_id);
  // This must run before wire.status is moved out on the next statement, or the lookup would read
  // a moved-from string. After check_status() the lookup succeeds and the fallback is not used.
  status.message = std::string(public_status_message(wire.status).value_or(wire.message));
  status.status = std::move(wire.status);
  status.input_error = std::move(wire.input_error);
  for (std::size_t i = 0; i < wire.candidates.size(); ++i) {
    auto& c = wire.candidates[i];
    // The index test keeps a short URL list from being read past its end: with two candidates and
    // one URL, the second gets an empty string. Surplus URLs are ignored.
    status.candidates.push_back({std::move(c.id), std::move(c.label),
                                 i < image_urls.size() ? std::move(image_urls[i]) : std::string(), c.selected});
  }
  status.reroll_available = wire.reroll_available;
  status.selected_candidate_id = std::move(wire.selected_candidate_id);
  status.ready = wire.ready;
  status.updated_at = std::move(wire.updated_at);
  return status;
}

}  // namespace tovarindle::character_service
