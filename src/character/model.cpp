/*
 * Converts the character library's records, page views and draft input to and from JSON, and maps
 * draft statuses to their texts. Writers append to one string through Out, and the order of calls
 * in each fixes the key order. The three store readers share parse_with, which builds a value tree
 * and lets read_strict fill a record from it. The draft input is instead pulled from a
 * json::Cursor piece by piece, because its byte list can be very long, so its key, duplicate and
 * length checks are written out by hand here.
 */
#include "character/model.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "support/json.hpp"

namespace tovarindle::character::model {

namespace json = support::json;

bool is_builtin_character_id(std::string_view id) { return id == kAthleteOneId || id == kAthleteTwoId; }

namespace {

struct StatusEntry {
  DraftStatus status;
  std::string_view text;
  std::string_view message;
};

// The rows must stay in the order of the DraftStatus enumerators, because the lookups below use
// the enum's number as the index. Packaging, for example, is 4 and picks the fifth row. A new
// status needs its row at the same position as its enumerator.
constexpr StatusEntry kStatuses[] = {
    {DraftStatus::Draft, "draft", "Character draft created."},
    {DraftStatus::GeneratingBase, "generatingBase", "Creating base character options."},
    {DraftStatus::AwaitingSelection, "awaitingSelection", "Choose a character option."},
    {DraftStatus::GeneratingAnimations, "generatingAnimations", "Creating character animations."},
    {DraftStatus::Packaging, "packaging", "Packaging character."},
    {DraftStatus::Ready, "ready", "Character is ready."},
    {DraftStatus::Failed, "failed", "Character creation failed."},
    {DraftStatus::ActionRequired, "actionRequired", "Action is required."},
    {DraftStatus::UnderReview, "underReview", "Character creation could not be completed. Contact support for help."},
};

}  // namespace

// The status must be one of the declared enumerators, since its number is used directly as the
// index.
std::string_view draft_status_text(DraftStatus status) { return kStatuses[static_cast<std::size_t>(status)].text; }

std::string_view draft_status_message(DraftStatus status) {
  return kStatuses[static_cast<std::size_t>(status)].message;
}

// Reverses draft_status_text by an exact, case-sensitive search: "packaging" gives Packaging,
// while "Packaging" gives nullopt. The public messages are not searched.
std::optional<DraftStatus> parse_draft_status(std::string_view text) {
  for (const auto& entry : kStatuses)
    if (entry.text == text) return entry.status;
  return std::nullopt;
}

// ---- Writers ----------------------------------------------------------------
//
// Texts are written as they are held; the records only carry texts that came
// from valid JSON or from the system itself, so escaping cannot fail for them.

namespace {

// Writes one object level into a string owned by the caller. The braces come from explicit open
// and close calls, so each open needs its close before the string is used. Nested values are
// appended to the same string by another Out or by write_list, and each Out keeps its own comma
// state.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  void open() { s_.push_back('{'), first_ = true; }
  void close() { s_.push_back('}'); }
  // Must be followed by exactly one value. The comma depends only on first_, not on whether the
  // previous key got its value.
  Out& key(std::string_view k) {
    if (!first_) s_.push_back(',');
    first_ = false;
    text_value(k);
    s_.push_back(':');
    return *this;
  }
  void text_value(std::string_view v) {
    // The fallback appends to the same s_, so it depends on a failed append leaving no partial
    // text behind.
    if (!json::append_json_string(s_, v)) {
      // Not UTF-8: write the bytes as Latin-1 code points so the output stays valid JSON.
      std::string utf8;
      // The loop variable is unsigned so that bytes from 0x80 up compare and shift as positive
      // numbers.
      for (unsigned char c : v) {
        if (c < 0x80) {
          utf8.push_back(static_cast<char>(c));
        } else {
          // Splits the byte into its top two and low six bits. For 0xE9 the shift gives 3 and the
          // mask 0x29, so the pair is 0xC3 0xA9, the UTF-8 form of U+00E9.
          utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
          utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      // The result needs no second check, because the loop above can only build valid UTF-8.
      json::append_json_string(s_, utf8);
    }
  }
  void text(std::string_view k, std::string_view v) { key(k).text_value(v); }
  // An absent value still writes its key, with null, so the set of keys does not depend on the
  // data. A present but empty string is written as an empty string, not as null.
  void optional_text(std::string_view k, const std::optional<std::string>& v) {
    key(k);
    if (v) {
      text_value(*v);
    } else {
      s_ += "null";
    }
  }
  void number(std::string_view k, std::uint64_t v) { key(k).s_ += std::to_string(v); }
  void flag(std::string_view k, bool v) { key(k).s_ += v ? "true" : "false"; }
  // For values that Out has no method for, such as lists and nested objects. The caller must
  // append one complete value to the returned string before using this Out again.
  std::string& raw(std::string_view k) {
    key(k);
    return s_;
  }

 private:
  std::string& s_;
  bool first_ = true;
};

// Callers pass a lambda instead of the name write, because F cannot be deduced from an overloaded
// name. An empty vector gives [].
template <class T, class F>
void write_list(std::string& s, const std::vector<T>& items, F&& write) {
  s.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s.push_back(',');
    write(s, items[i]);
  }
  s.push_back(']');
}

// These key names have to match the ones in read_installed_character, which reads the same records
// back from the library store.
void write(std::string& s, const InstalledCharacter& v) {
  Out o(s);
  o.open();
  o.text("id", v.id);
  o.text("displayName", v.display_name);
  o.number("packageVersion", v.package_version);
  o.text("manifestSha256", v.manifest_sha256);
  o.text("relativeRoot", v.relative_root);
  o.text("installedAt", v.installed_at);
  o.close();
}

void write(std::string& s, const CharacterAssets& v) {
  Out o(s);
  o.open();
  // For a built-in character the name and image URLs are left out altogether instead of being
  // written empty, so whoever reads the result must look at kind first.
  if (v.kind == CharacterAssets::Kind::Builtin) {
    o.text("kind", "builtin");
    o.text("characterId", v.character_id);
  } else {
    o.text("kind", "custom");
    o.text("characterId", v.character_id);
    o.text("displayName", v.display_name);
    o.text("canonicalUrl", v.canonical_url);
    o.text("walkUrl", v.walk_url);
    o.text("idleUrl", v.idle_url);
    o.text("squatUrl", v.squat_url);
  }
  o.close();
}

void write(std::string& s, const InstalledCharacterPreview& v) {
  Out o(s);
  o.open();
  o.text("characterId", v.character_id);
  o.text("previewUrl", v.preview_url);
  o.close();
}

void write(std::string& s, const PendingDraftSummary& v) {
  Out o(s);
  o.open();
  o.text("characterId", v.character_id);
  o.text("createdAt", v.created_at);
  // The status is held as text, not as a DraftStatus, so it goes out unchanged even if kStatuses
  // has no such row.
  o.text("lastPublicStatus", v.last_public_status);
  o.optional_text("lastCheckedAt", v.last_checked_at);
  o.close();
}

void write(std::string& s, const CandidateSummary& v) {
  Out o(s);
  o.open();
  o.text("id", v.id);
  o.text("label", v.label);
  o.text("imageUrl", v.image_url);
  o.flag("selected", v.selected);
  o.close();
}

// Overload resolution on T picks the write function, so a type can only be rendered if it has one
// above. Records that contain lists or other records build their text in their own to_json.
template <class T>
std::string render(const T& v) {
  std::string s;
  write(s, v);
  return s;
}

}  // namespace

std::string to_json(const InstallationStore& v) {
  std::string s;
  Out o(s);
  o.open();
  o.number("schemaVersion", v.schema_version);
  o.text("installationId", v.installation_id);
  o.close();
  return s;
}

std::string to_json(const InstalledCharacter& v) { return render(v); }

std::string to_json(const CharacterLibraryStore& v) {
  std::string s;
  Out o(s);
  o.open();
  o.number("schemaVersion", v.schema_version);
  o.text("selectedCharacterId", v.selected_character_id);
  // raw writes the key and write_list puts the array right behind it in the same string. Elements
  // keep the order of the vector.
  write_list(o.raw("characters"), v.characters, [](std::string& out, const auto& c) { write(out, c); });
  o.close();
  return s;
}

std::string to_json(const CharacterAssets& v) { return render(v); }

std::string to_json(const CharacterAssetLoad& v) {
  std::string s;
  Out o(s);
  o.open();
  // The nested write uses its own Out on the same string, so the comma state of o is untouched and
  // the comma before "warning" still appears.
  write(o.raw("assets"), v.assets);
  o.optional_text("warning", v.warning);
  o.close();
  return s;
}

std::string to_json(const InstalledCharacterPreview& v) { return render(v); }

// The top level is a bare array with no object around it, so an empty vector gives [].
std::string to_json(const std::vector<InstalledCharacterPreview>& v) {
  std::string s;
  write_list(s, v, [](std::string& out, const auto& p) { write(out, p); });
  return s;
}

std::string to_json(const PendingDraftSummary& v) { return render(v); }

std::string to_json(const PendingDraftStore& v) {
  std::string s;
  Out o(s);
  o.open();
  o.number("schemaVersion", v.schema_version);
  write_list(o.raw("pending"), v.pending, [](std::string& out, const auto& p) { write(out, p); });
  o.close();
  return s;
}

std::string to_json(const CandidateSummary& v) { return render(v); }

std::string to_json(const CharacterStatus& v) {
  std::string s;
  Out o(s);
  o.open();
  o.text("characterId", v.character_id);
  // The status and message are written as the record holds them; no lookup in kStatuses ties one
  // to the other here.
  o.text("status", v.status);
  o.text("message", v.message);
  o.optional_text("inputError", v.input_error);
  write_list(o.raw("candidates"), v.candidates, [](std::string& out, const auto& c) { write(out, c); });
  o.flag("rerollAvailable", v.reroll_available);
  o.optional_text("selectedCandidateId", v.selected_candidate_id);
  o.flag("ready", v.ready);
  o.text("updatedAt", v.updated_at);
  o.close();
  return s;
}

std::string to_json(const CharacterSnapshot& v) {
  std::string s;
  Out o(s);
  o.open();
  o.text("selectedCharacterId", v.selected_character_id);
  // Uses the same element form as "characters" in the library store, so a change to that write
  // overload alters both outputs.
  write_list(o.raw("installed"), v.installed, [](std::string& out, const auto& c) { write(out, c); });
  write_list(o.raw("pending"), v.pending, [](std::string& out, const auto& p) { write(out, p); });
  o.flag("vaultAvailable", v.vault_available);
  o.optional_text("warning", v.warning);
  o.close();
  return s;
}

std::string to_json(const CharacterGenerationInput& v) {
  std::string s;
  Out o(s);
  o.open();
  o.optional_text("prompt", v.prompt);
  // This is the same string as s. Both branches below must append a value, or the next key would
  // follow a bare colon.
  std::string& out = o.raw("referenceBytes");
  if (v.reference_bytes) {
    // Bytes are written as decimal numbers: 0 and 255 give [0,255]. Without to_string, each byte
    // would be appended as a character. An empty vector gives [], which stays distinct from the
    // null of an absent one.
    write_list(out, *v.reference_bytes, [](std::string& t, std::uint8_t b) { t += std::to_string(b); });
  } else {
    out += "null";
  }
  o.optional_text("referenceContentType", v.reference_content_type);
  o.flag("rightsConfirmed", v.rights_confirmed);
  o.close();
  return s;
}

// ---- Readers ----------------------------------------------------------------

namespace {

// The record reader of the support library, plus the wording for an array
// form with more values than the record has fields.
json::ReadResult<void> read_strict(const json::Value& v, std::string_view name, std::initializer_list<json::Field> fields) {
  // Runs before read_record so that a surplus gets this wording: for the six fields of
  // InstalledCharacter, an array of seven values fails here, while one of five goes on to
  // read_record. Objects skip this check.
  if (v.is_array() && v.elements.size() > fields.size())
    return json::read_fail("invalid length " + std::to_string(v.elements.size()) + ", expected fewer elements in array",
                           v.end_position);
  return json::read_record(v, {name, json::UnknownKeys::Reject, true}, fields);
}

json::ReadResult<InstalledCharacter> read_installed_character(const json::Value& v) {
  InstalledCharacter c;
  // The order of this list also gives the positions in the array form, so moving a line changes
  // which element fills which field, even though the object form would still read the same.
  auto r = read_strict(v, "struct InstalledCharacter",
                       {
                           json::field("id", c.id),
                           json::field("displayName", c.display_name),
                           json::field("packageVersion", c.package_version),
                           json::field("manifestSha256", c.manifest_sha256),
                           json::field("relativeRoot", c.relative_root),
                           json::field("installedAt", c.installed_at),
                       });
  if (!r) return tl::unexpected(r.error());
  return c;
}

json::ReadResult<PendingDraftSummary> read_pending_draft_summary(const json::Value& v) {
  PendingDraftSummary d;
  // lastCheckedAt is an optional_field because the writer emits null when there is no value; the
  // other three must hold text.
  auto r = read_strict(v, "struct PendingDraftSummary",
                       {
                           json::field("characterId", d.character_id),
                           json::field("createdAt", d.created_at),
                           json::field("lastPublicStatus", d.last_public_status),
                           json::optional_field("lastCheckedAt", d.last_checked_at),
                       });
  if (!r) return tl::unexpected(r.error());
  return d;
}

// Runs the two stages that can fail, parsing the text and reading the record, and reduces the
// error of either to its text. The value tree is local and gone on return, so the record that
// reader returns has to own its data.
template <class T, class F>
tl::expected<T, ModelReadError> parse_with(std::string_view bytes, F&& reader) {
  auto parsed = json::parse(bytes);
  if (!parsed) return tl::unexpected(ModelReadError{parsed.error().text()});
  auto read = reader(*parsed);
  if (!read) return tl::unexpected(ModelReadError{read.error().text()});
  return std::move(*read);
}

}  // namespace

tl::expected<InstallationStore, ModelReadError> read_installation_store(std::string_view bytes) {
  // The return type is spelled out because the two return statements have different types, which a
  // lambda cannot deduce.
  return parse_with<InstallationStore>(bytes, [](const json::Value& v) -> json::ReadResult<InstallationStore> {
    InstallationStore s;
    auto r = read_strict(v, "struct InstallationStore",
                         {
                             json::field("schemaVersion", s.schema_version),
                             json::field("installationId", s.installation_id),
                         });
    if (!r) return tl::unexpected(r.error());
    return s;
  });
}

tl::expected<CharacterLibraryStore, ModelReadError> read_library_store(std::string_view bytes) {
  return parse_with<CharacterLibraryStore>(bytes, [](const json::Value& v) -> json::ReadResult<CharacterLibraryStore> {
    CharacterLibraryStore s;
    // Each element goes through read_installed_character. If r holds an error, no store is
    // returned, and characters already read are dropped with s.
    auto r = read_strict(v, "struct CharacterLibraryStore",
                         {
                             json::field("schemaVersion", s.schema_version),
                             json::field("selectedCharacterId", s.selected_character_id),
                             json::field("characters", s.characters,
                                         [](const json::Value& list) { return json::read_array(list, read_installed_character); }),
                         });
    if (!r) return tl::unexpected(r.error());
    return s;
  });
}

tl::expected<PendingDraftStore, ModelReadError> read_pending_draft_store(std::string_view bytes) {
  return parse_with<PendingDraftStore>(bytes, [](const json::Value& v) -> json::ReadResult<PendingDraftStore> {
    PendingDraftStore s;
    // The keys mirror those written by to_json for PendingDraftStore, so a rename must be made on
    // both sides for saved journals to read back.
    auto r = read_strict(v, "struct PendingDraftStore",
                         {
                             json::field("schemaVersion", s.schema_version),
                             json::field("pending", s.pending,
                                         [](const json::Value& list) { return json::read_array(list, read_pending_draft_summary); }),
                         });
    if (!r) return tl::unexpected(r.error());
    return s;
  });
}

namespace {

constexpr std::string_view kInputName = "struct CharacterGenerationInput";
// A key's position here is the case number in read_input_field, its slot in seen and its place in
// the array form. Reordering or adding keys means changing those cases, the index 3 test, the
// element count in the length message and the key list in the unknown field message.
constexpr std::string_view kInputKeys[] = {"prompt", "referenceBytes", "referenceContentType", "rightsConfirmed"};

// Peeks at the kind first to tell null from text. Null gives an empty optional, the same result as
// leaving the key out, and anything else goes to read_string, whose error is passed on.
json::ReadResult<std::optional<std::string>> optional_text(json::Cursor& in) {
  auto kind = in.peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == json::Cursor::Kind::Null) {
    if (auto r = in.read_null(); !r) return tl::unexpected(r.error());
    return std::optional<std::string>();
  }
  auto text = in.read_string();
  if (!text) return tl::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

json::ReadResult<std::optional<std::vector<std::uint8_t>>> optional_bytes(json::Cursor& in) {
  auto kind = in.peek();
  if (!kind) return tl::unexpected(kind.error());
  if (*kind == json::Cursor::Kind::Null) {
    if (auto r = in.read_null(); !r) return tl::unexpected(r.error());
    return std::optional<std::vector<std::uint8_t>>();
  }
  // The estimate is capped at both ends: with 100 bytes of text left it reserves 51 elements, and
  // with a very long text it stops at kReferenceBytesKept.
  std::vector<std::uint8_t> bytes;
  // Each element takes at least two bytes of text ("0,"), which bounds the
  // count without growing the vector step by step.
  bytes.reserve(std::min(kReferenceBytesKept, in.remaining() / 2 + 1));
  // A result of exactly kReferenceBytesKept bytes can stand for a longer list, so its size shows
  // only that the list had at least that many elements.
  if (auto r = in.read_byte_list(bytes, kReferenceBytesKept, "u8"); !r) return tl::unexpected(r.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Reads the value at the cursor into the field that has this index in kInputKeys. An error may
// leave out partly filled, which does no harm because read_generation_input returns it only after
// full success.
json::ReadResult<void> read_input_field(json::Cursor& in, std::size_t index, CharacterGenerationInput& out) {
  switch (index) {
    case 0: {
      auto v = optional_text(in);
      if (!v) return tl::unexpected(v.error());
      out.prompt = std::move(*v);
      return {};
    }
    case 1: {
      auto v = optional_bytes(in);
      if (!v) return tl::unexpected(v.error());
      out.reference_bytes = std::move(*v);
      return {};
    }
    case 2: {
      auto v = optional_text(in);
      if (!v) return tl::unexpected(v.error());
      out.reference_content_type = std::move(*v);
      return {};
    }
    // Reached only with index 3: the object reader passes positions found in kInputKeys, and the
    // array reader calls this only for its first four elements.
    default: {
      auto kind = in.peek();
      if (!kind) return tl::unexpected(kind.error());
      // Unlike the other three fields, this one has no null form, so null gets the same type error
      // as a number or a text.
      if (*kind != json::Cursor::Kind::Boolean) return in.invalid_type("a boolean");
      auto v = in.read_bool();
      if (!v) return tl::unexpected(v.error());
      out.rights_confirmed = *v;
      return {};
    }
  }
}

// Accepts the keys in any order and reads each value as soon as its key is known, without building
// a tree. The checks for unknown and repeated keys come before the value is read.
json::ReadResult<void> read_input_object(json::Cursor& in, CharacterGenerationInput& out) {
  if (auto r = in.enter_object(); !r) return r;
  bool seen[std::size(kInputKeys)] = {};
  for (;;) {
    auto key = in.next_key();
    if (!key) return tl::unexpected(key.error());
    // An empty optional marks the end of the object; a real error was already returned above.
    if (!*key) break;
    const auto* it = std::find(std::begin(kInputKeys), std::end(kInputKeys), **key);
    if (it == std::end(kInputKeys)) {
      return in.fail("unknown field `" + **key +
                     "`, expected one of `prompt`, `referenceBytes`, `referenceContentType`, `rightsConfirmed`");
    }
    const auto index = static_cast<std::size_t>(it - std::begin(kInputKeys));
    // A repeated key fails here, before its value could overwrite the first one.
    if (seen[index]) return in.fail("duplicate field `" + **key + "`");
    seen[index] = true;
    if (auto r = read_input_field(in, index, out); !r) return r;
  }
  // Only this key is required. The other three stay empty when absent, so an object with just
  // "rightsConfirmed" set to true is a complete input.
  if (!seen[3]) return in.fail("missing field `rightsConfirmed`");
  return {};
}

json::ReadResult<void> read_input_array(json::Cursor& in, CharacterGenerationInput& out) {
  if (auto r = in.enter_array(); !r) return r;
  std::size_t count = 0;
  for (;;) {
    auto more = in.next_element();
    if (!more) return tl::unexpected(more.error());
    if (!*more) break;
    if (count < std::size(kInputKeys)) {
      if (auto r = read_input_field(in, count, out); !r) return r;
    } else if (auto r = in.skip_value(); !r) {
      return tl::unexpected(r.error());
    }
    ++count;
  }
  if (count > std::size(kInputKeys))
    return in.fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
  // Values are matched by position, so the array form cannot leave out optional fields as the
  // object form can. The shortest input is [null,null,null,true] or the same with false.
  if (count < std::size(kInputKeys))
    return in.fail("invalid length " + std::to_string(count) + ", expected " + std::string(kInputName) + " with 4 elements");
  return {};
}

}  // namespace

json::ReadResult<CharacterGenerationInput> read_generation_input(std::string_view text) {
  json::Cursor in(text);
  auto read = read_generation_input(in);
  if (!read) return read;
  // Refuses anything but whitespace after the value. The cursor overload leaves this step out
  // because its value may sit inside a larger JSON text that the caller goes on reading.
  if (auto r = in.finish(); !r) return tl::unexpected(r.error());
  return read;
}

json::ReadResult<CharacterGenerationInput> read_generation_input(json::Cursor& in) {
  auto kind = in.peek();
  if (!kind) return tl::unexpected(kind.error());
  CharacterGenerationInput out;
  json::ReadResult<void> read;
  // Peeking leaves the value in place, so the chosen reader still sees its opening bracket. Null,
  // texts, numbers and booleans are refused with a type error that names the record.
  if (*kind == json::Cursor::Kind::Object) {
    read = read_input_object(in, out);
  } else if (*kind == json::Cursor::Kind::Array) {
    read = read_input_array(in, out);
  } else {
    return in.invalid_type(kInputName);
  }
  // Both forms meet here, so out leaves the function only when every check of the chosen form has
  // passed.
  if (!read) return tl::unexpected(read.error());
  return out;
}

}  // namespace tovarindle::character::model
