/*
 * Turns reply bodies into typed records. Each read_wire specialization supplies only its list of
 * fields, binding JSON keys to members; parse_with does the shared work of parsing the body,
 * running that list and wiping the parsed tree. Because a record may also arrive as an array, the
 * order of the fields in each list is part of the format and cannot be rearranged freely.
 */
#include "character_service/wire.hpp"

namespace tovarindle::character_service {
namespace {

namespace json = support::json;

// Shared by the records below, so a key the service adds to a reply makes reading fail until the
// field list here names it.
constexpr json::RecordOptions record(std::string_view name) { return {name, json::UnknownKeys::Reject, true}; }

// Reads one element of the status reply's candidate list. As an array, a candidate is id, label,
// image URL and the selected flag, in that order.
json::ReadResult<CandidateWire> read_candidate(const json::Value& v) {
  CandidateWire w;
  auto r = json::read_record(v, record("struct CandidateWire"),
                             {
                                 json::field("id", w.id),
                                 json::field("label", w.label),
                                 json::field("imageUrl", w.image_url),
                                 json::field("selected", w.selected),
                             });
  if (!r) return tl::unexpected(r.error());
  return w;
}

json::ReadResult<support::SecretBuffer> read_secret_text(const json::Value& v) {
  // The type is tested first because text is meaningful only for a string value.
  if (!v.is_string()) return json::invalid_type(v, "a string");
  return support::SecretBuffer(v.text);
}

// Replies may carry credentials: the parsed copy of the body goes the way
// of the body itself.
void scrub(json::Value& v) {
  // Wipes the whole capacity, not just the size, so that bytes left behind the current end by
  // longer earlier content go too.
  support::wipe(v.text.data(), v.text.capacity());
  // Arrays keep their children in elements and objects in members; both are walked, so a token
  // nested at any level is reached. Keys are wiped as well, since they are text from the reply
  // too.
  for (auto& e : v.elements) scrub(e);
  for (auto& m : v.members) {
    support::wipe(m.key.data(), m.key.capacity());
    scrub(m.value);
  }
}

// Read is called with the parsed value and the record to fill. The record's members must own their
// text: a string_view into the tree would point at wiped and then freed memory once this returns.
template <class Wire, class Read>
WireResult<Wire> parse_with(std::string_view body, Read read) {
  auto value = json::parse(body);
  if (!value) return tl::unexpected(value.error());
  Wire w;
  auto r = read(*value, w);
  // Comes before the error check so that a reply that parses but does not fit the record is wiped
  // as well.
  scrub(*value);
  // The record may be half filled at this point; it is dropped and only the error leaves.
  if (!r) return tl::unexpected(r.error());
  return w;
}

}  // namespace

template <>
WireResult<CharacterStatusWire> read_wire<CharacterStatusWire>(std::string_view body) {
  return parse_with<CharacterStatusWire>(body, [](const json::Value& v, CharacterStatusWire& w) {
    // The two optional fields stay empty when their key is missing or null; each of the others has
    // to be present. Nothing here compares fields with each other, for instance ready with
    // selectedCandidateId.
    return json::read_record(v, record("struct CharacterStatusWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("status", w.status),
                                 json::field("message", w.message),
                                 json::optional_field("inputError", w.input_error),
                                 json::field("candidates", w.candidates,
                                             [](const json::Value& list) { return json::read_array(list, read_candidate); }),
                                 json::field("rerollAvailable", w.reroll_available),
                                 json::optional_field("selectedCandidateId", w.selected_candidate_id),
                                 json::field("ready", w.ready),
                                 json::field("updatedAt", w.updated_at),
                             });
  });
}

template <>
WireResult<InputUpdateWire> read_wire<InputUpdateWire>(std::string_view body) {
  return parse_with<InputUpdateWire>(body, [](const json::Value& v, InputUpdateWire& w) {
    // The time is taken as plain text; this reader does not check that it is a date.
    return json::read_record(v, record("struct InputUpdateWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("inputRevision", w.input_revision),
                                 json::field("updatedAt", w.updated_at),
                             });
  });
}

template <>
WireResult<ReferenceUploadWire> read_wire<ReferenceUploadWire>(std::string_view body) {
  return parse_with<ReferenceUploadWire>(body, [](const json::Value& v, ReferenceUploadWire& w) {
    // The revision comes before the flag, so the array form is ["c1", 7, true].
    return json::read_record(v, record("struct ReferenceUploadWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("inputRevision", w.input_revision),
                                 json::field("uploaded", w.uploaded),
                             });
  });
}

template <>
WireResult<ReferenceDeleteWire> read_wire<ReferenceDeleteWire>(std::string_view body) {
  return parse_with<ReferenceDeleteWire>(body, [](const json::Value& v, ReferenceDeleteWire& w) {
    // Here the flag comes before the revision, the reverse of the upload record: the array form is
    // ["c1", true, 7].
    return json::read_record(v, record("struct ReferenceDeleteWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("deleted", w.deleted),
                                 json::field("inputRevision", w.input_revision),
                             });
  });
}

template <>
WireResult<RerollWire> read_wire<RerollWire>(std::string_view body) {
  return parse_with<RerollWire>(body, [](const json::Value& v, RerollWire& w) {
    // A reply with rerollRequested false still reads successfully; the caller has to look at the
    // flag.
    return json::read_record(v, record("struct RerollWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("rerollRequested", w.reroll_requested),
                             });
  });
}

template <>
WireResult<SelectionWire> read_wire<SelectionWire>(std::string_view body) {
  return parse_with<SelectionWire>(body, [](const json::Value& v, SelectionWire& w) {
    // The candidate id is required here, while the status record lets it be missing or null.
    return json::read_record(v, record("struct SelectionWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("selectedCandidateId", w.selected_candidate_id),
                             });
  });
}

template <>
WireResult<DownloadAuthorizationWire> read_wire<DownloadAuthorizationWire>(std::string_view body) {
  return parse_with<DownloadAuthorizationWire>(body, [](const json::Value& v, DownloadAuthorizationWire& w) {
    return json::read_record(v, record("struct DownloadAuthorizationWire"),
                             {
                                 json::field("characterId", w.character_id),
                                 json::field("downloadToken", w.download_token, read_secret_text),
                                 json::field("expiresAt", w.expires_at),
                             });
  });
}

template <>
WireResult<ImportCompleteWire> read_wire<ImportCompleteWire>(std::string_view body) {
  return parse_with<ImportCompleteWire>(body, [](const json::Value& v, ImportCompleteWire& w) {
    // The array form of this record is [true] or [false]; a bare true is not a record and is
    // refused.
    return json::read_record(v, record("struct ImportCompleteWire"), {json::field("imported", w.imported)});
  });
}

template <>
WireResult<ApiErrorWire> read_wire<ApiErrorWire>(std::string_view body) {
  return parse_with<ApiErrorWire>(body, [](const json::Value& v, ApiErrorWire& w) {
    // Both keys are required, so an error body with a code but no message does not read as this
    // record.
    return json::read_record(v, record("struct ApiErrorWire"),
                             {
                                 json::field("code", w.code),
                                 json::field("message", w.message),
                             });
  });
}

}  // namespace tovarindle::character_service
