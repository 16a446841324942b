#pragma once

// The records of the remote character service's replies, read strictly: one
// JSON value (white space around it only), an object with exactly the
// record's keys (unknown and repeated keys refused, optional ones may be
// missing or null) or an array of its values in field order, every value of
// exactly its JSON type. Meaning is checked elsewhere (protocol.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/json.hpp"
#include "support/secret.hpp"

namespace tovarindle::character_service {

struct CandidateWire {
  std::string id;
  std::string label;
  std::string image_url;
  bool selected = false;
};

struct CharacterStatusWire {
  std::string character_id;
  std::string status;
  std::string message;
  std::optional<std::string> input_error;
  std::vector<CandidateWire> candidates;
  bool reroll_available = false;
  std::optional<std::string> selected_candidate_id;
  bool ready = false;
  std::string updated_at;
};

struct InputUpdateWire {
  std::string character_id;
  std::uint64_t input_revision = 0;
  std::string updated_at;
};

struct ReferenceUploadWire {
  std::string character_id;
  std::uint64_t input_revision = 0;
  bool uploaded = false;
};

struct ReferenceDeleteWire {
  std::string character_id;
  bool deleted = false;
  std::uint64_t input_revision = 0;
};

struct RerollWire {
  std::string character_id;
  bool reroll_requested = false;
};

struct SelectionWire {
  std::string character_id;
  std::string selected_candidate_id;
};

struct DownloadAuthorizationWire {
  std::string character_id;
  support::SecretBuffer download_token;
  std::string expires_at;
};

struct ImportCompleteWire {
  bool imported = false;
};

struct ApiErrorWire {
  std::string code;
  std::string message;
};

template <class T>
using WireResult = tl::expected<T, support::json::ReadError>;

// One reader per record, for the whole body. The parsed text is wiped once
// the record has been read from it.
template <class Wire>
WireResult<Wire> read_wire(std::string_view body);
template <>
WireResult<CharacterStatusWire> read_wire<CharacterStatusWire>(std::string_view body);
template <>
WireResult<InputUpdateWire> read_wire<InputUpdateWire>(std::string_view body);
template <>
WireResult<ReferenceUploadWire> read_wire<ReferenceUploadWire>(std::string_view body);
template <>
WireResult<ReferenceDeleteWire> read_wire<ReferenceDeleteWire>(std::string_view body);
template <>
WireResult<RerollWire> read_wire<RerollWire>(std::string_view body);
template <>
WireResult<SelectionWire> read_wire<SelectionWire>(std::string_view body);
template <>
WireResult<DownloadAuthorizationWire> read_wire<DownloadAuthorizationWire>(std::string_view body);
template <>
WireResult<ImportCompleteWire> read_wire<ImportCompleteWire>(std::string_view body);
template <>
WireResult<ApiErrorWire> read_wire<ApiErrorWire>(std::string_view body);

}  // namespace tovarindle::character_service
