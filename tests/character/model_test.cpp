/*
 * Pins down which JSON texts the character model's readers accept, what they say when they refuse,
 * and the exact text its writers emit. A store may arrive as an object with named keys or as an
 * array of values in key order, and the reader tests try both forms. Larger case sets are tables
 * run through one parameterised body; smaller ones are written out in a single test. The
 * record_json text serves the reader table as well as the round-trip test, so it has to match the
 * writer's output byte for byte. The closing tests cover built-in ids and draft statuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "character/model.hpp"
#include "support/json.hpp"

namespace tovarindle::character::model {
namespace {

constexpr const char* kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds one record in the compact form and key order that to_json emits, since the round-trip
// test compares against this text. The first raw string stops right after an opening quote, so
// kSha lands inside the quotes. The extra text goes just before the closing brace and must bring
// its own leading comma, as in `,"extra":0`.
std::string record_json(const std::string& extra = "") {
  return std::string(R"({"id":"hero","displayName":"Custom Character","packageVersion":1,"manifestSha256":")") + kSha +
         R"(","relativeRoot":"hero/v1","installedAt":"2026-01-31T08:15:00.250Z")" + extra + "}";
}

struct ReaderCase {
  // Becomes the last part of the test's name, so it must be unique in its table and hold just
  // letters, digits and underscores.
  const char* name;
  // A std::string, because several cases are joined from pieces such as kOne and record_json().
  std::string input;
  bool ok;
  // Looked up with find(), so a fragment of the message is enough. An empty fragment is found in
  // whatever text there is, and such a row checks no more than the refusal itself.
  const char* error_part;  // expected in the error text
};

class LibraryStoreReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(LibraryStoreReader, FollowsTheStrictRules) {
  const auto& c = GetParam();
  auto read = read_library_store(c.input);
  // Has to be an ASSERT: it ends the test on a mismatch, so the error() call below runs only when
  // the read really failed.
  ASSERT_EQ(read.has_value(), c.ok) << (read ? "read" : read.error().message);
  if (!c.ok) {
    EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
  }
}

// Defined above the table in the same file, so it is already built when the cases copy it.
const std::string kOne = R"({"schemaVersion":1,"selectedCharacterId":"hero","characters":[)" + record_json() + "]}";

// The accepted rows show that whitespace around the value is fine, that arrays may nest inside
// arrays, and that the selected id need not occur among the characters. The version must be a
// plain u32 integer: 4294967295 is read and 4294967296 is refused, and so are 1.0, 1e0 and -0
// although their values would fit. The short record row has five values where six are needed. A
// repeated key is an error even when both values agree.
INSTANTIATE_TEST_SUITE_P(
    Cases, LibraryStoreReader,
    ::testing::Values(
        ReaderCase{"object", kOne, true, ""},
        ReaderCase{"whitespace_around", "  \n" + kOne + "\n ", true, ""},
        ReaderCase{"array_forms", std::string(R"([1,"hero",[["hero","Custom Character",1,")") + kSha +
                                      R"(","hero/v1","2026-01-31T08:15:00.250Z"]]])",
                   true, ""},
        ReaderCase{"widest_schema", R"({"schemaVersion":4294967295,"selectedCharacterId":"a","characters":[]})", true,
                   ""},
        ReaderCase{"unknown_top_key", R"({"schemaVersion":1,"selectedCharacterId":"a","characters":[],"x":1})", false,
                   "unknown field `x`, expected one of `schemaVersion`, `selectedCharacterId`, `characters`"},
        ReaderCase{"seventh_record_key",
                   R"({"schemaVersion":1,"selectedCharacterId":"a","characters":[)" + record_json(R"(,"extra":0)") + "]}",
                   false, "unknown field `extra`"},
        ReaderCase{"repeated_key", R"({"schemaVersion":1,"schemaVersion":1,"selectedCharacterId":"a","characters":[]})",
                   false, "duplicate field `schemaVersion`"},
        ReaderCase{"missing_key", R"({"schemaVersion":1,"selectedCharacterId":"a"})", false,
                   "missing field `characters`"},
        ReaderCase{"short_array", R"([1,"a"])", false, "expected struct CharacterLibraryStore with 3 elements"},
        ReaderCase{"long_array", R"([1,"a",[],4])", false, "expected fewer elements in array"},
        ReaderCase{"short_record_array", R"([1,"a",[["hero","Custom Character",1,"x","hero/v1"]]])", false,
                   "expected struct InstalledCharacter with 6 elements"},
        ReaderCase{"fraction", R"({"schemaVersion":1.0,"selectedCharacterId":"a","characters":[]})", false, ""},
        ReaderCase{"exponent", R"({"schemaVersion":1e0,"selectedCharacterId":"a","characters":[]})", false, ""},
        ReaderCase{"negative", R"({"schemaVersion":-1,"selectedCharacterId":"a","characters":[]})", false, ""},
        ReaderCase{"negative_zero", R"({"schemaVersion":-0,"selectedCharacterId":"a","characters":[]})", false,
                   "integer `-0`, expected u32"},
        ReaderCase{"beyond_u32", R"({"schemaVersion":4294967296,"selectedCharacterId":"a","characters":[]})", false,
                   "expected u32"},
        ReaderCase{"null_text", R"({"schemaVersion":1,"selectedCharacterId":null,"characters":[]})", false, ""},
        ReaderCase{"number_as_text", R"({"schemaVersion":"1","selectedCharacterId":"a","characters":[]})", false, ""},
        ReaderCase{"trailing", R"({"schemaVersion":1,"selectedCharacterId":"a","characters":[]} x)", false,
                   "trailing characters"},
        ReaderCase{"byte_order_mark", "\xEF\xBB\xBF" R"({"schemaVersion":1,"selectedCharacterId":"a","characters":[]})",
                   false, ""},
        ReaderCase{"not_a_record", R"("library")", false, "struct CharacterLibraryStore"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstallationStoreReader, ReadsObjectAndArrayAndRejectsTheRest) {
  auto object = read_installation_store(R"({"schemaVersion":1,"installationId":"x"})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->installation_id, "x");
  // The array form carries no keys; position alone decides that 1 is the version and "x" the id.
  EXPECT_TRUE(read_installation_store(R"([1,"x"])"));
  EXPECT_NE(read_installation_store(R"([1])").error().message.find("struct InstallationStore with 2 elements"),
            std::string::npos);
  // Both refused objects differ from the accepted one by a single key: one too many here, and no
  // schemaVersion in the next.
  EXPECT_FALSE(read_installation_store(R"({"schemaVersion":1,"installationId":"x","other":true})"));
  EXPECT_FALSE(read_installation_store(R"({"installationId":"x"})"));
}

// The three entries cover the three ways to give the check time: key left out, explicit null, and
// a value in the fourth place of an array entry. Objects and arrays may be mixed within one list.
TEST(PendingDraftStore, AbsentAndNullCheckTimeReadAsNoneAndAreWrittenAsNull) {
  auto read = read_pending_draft_store(
      R"({"schemaVersion":1,"pending":[)"
      R"({"characterId":"a","createdAt":"t1","lastPublicStatus":"draft"},)"
      R"({"characterId":"b","createdAt":"t2","lastPublicStatus":"ready","lastCheckedAt":null},)"
      R"(["c","t3","packaging","t4"]]})");
  // Stops here on failure, because the lines below dereference the result; the size check after it
  // guards the indexing in the same way.
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->pending.size(), 3u);
  EXPECT_FALSE(read->pending[0].last_checked_at);
  EXPECT_FALSE(read->pending[1].last_checked_at);
  // Comparing an optional with a plain value also fails when the optional is empty, so no separate
  // presence check is needed.
  EXPECT_EQ(read->pending[2].last_checked_at, "t4");
  // Writing normalises: entry "a" gains an explicit null and entry "c" turns from an array into an
  // object. The text written may therefore differ from the text read, though the data is the same.
  EXPECT_EQ(to_json(*read),
            R"({"schemaVersion":1,"pending":[)"
            R"({"characterId":"a","createdAt":"t1","lastPublicStatus":"draft","lastCheckedAt":null},)"
            R"({"characterId":"b","createdAt":"t2","lastPublicStatus":"ready","lastCheckedAt":null},)"
            R"({"characterId":"c","createdAt":"t3","lastPublicStatus":"packaging","lastCheckedAt":"t4"}]})");
}

// Each text breaks one rule: an array entry with three values, an unknown key, a repeated key,
// null for a required text, a negative version, and a missing version.
TEST(PendingDraftStore, RejectsBrokenEntries) {
  for (const char* bad : {
           R"({"schemaVersion":1,"pending":[["a","t","draft"]]})",
           R"({"schemaVersion":1,"pending":[{"characterId":"a","createdAt":"t","lastPublicStatus":"draft","x":1}]})",
           R"({"schemaVersion":1,"pending":[{"characterId":"a","characterId":"a","createdAt":"t","lastPublicStatus":"d"}]})",
           R"({"schemaVersion":1,"pending":[{"characterId":"a","createdAt":null,"lastPublicStatus":"draft"}]})",
           R"({"schemaVersion":-1,"pending":[]})",
           R"({"pending":[]})",
       }) {
    EXPECT_FALSE(read_pending_draft_store(bad)) << bad;
  }
  // The check time may be left out of an object but not out of an array, where all four places
  // must be filled. The loop above shows just that this entry is refused; here the reason is
  // checked too.
  auto short_entry = read_pending_draft_store(R"({"schemaVersion":1,"pending":[["a","t","draft"]]})");
  EXPECT_NE(short_entry.error().message.find("struct PendingDraftSummary with 4 elements"), std::string::npos);
}

struct InputCase {
  const char* name;
  // A plain literal is enough here, as no case in this table is joined from parts.
  const char* json;
  bool ok;
  const char* error_part;
};

class GenerationInputReader : public ::testing::TestWithParam<InputCase> {};

// This reader's error is asked for its text through text(), while the store readers above expose a
// message member.
TEST_P(GenerationInputReader, ReadsOnlyTheFourKeys) {
  const auto& c = GetParam();
  auto read = read_generation_input(c.json);
  ASSERT_EQ(read.has_value(), c.ok) << (read ? "read" : read.error().text());
  if (!c.ok) {
    EXPECT_NE(read.error().text().find(c.error_part), std::string::npos) << read.error().text();
  }
}

// Of the four keys just rightsConfirmed is required; the others may be absent or null. The array
// form is stricter, with exactly four values, so three and five both fail. Reference bytes must be
// integers from 0 to 255: the rows take both ends of that range and refuse 256, -1 and 1.0. A
// number is not converted to a bool or a text.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationInputReader,
    ::testing::Values(
        InputCase{"only_rights", R"({"rightsConfirmed":true})", true, ""},
        InputCase{"all_keys", R"({"prompt":"p","referenceBytes":[0,255],"referenceContentType":"image/png","rightsConfirmed":false})", true, ""},
        InputCase{"nulls", R"({"prompt":null,"referenceBytes":null,"referenceContentType":null,"rightsConfirmed":true})", true, ""},
        InputCase{"array", R"(["p",[1,2],null,true])", true, ""},
        InputCase{"three_values", R"(["p",null,null])", false, "struct CharacterGenerationInput with 4 elements"},
        InputCase{"five_values", R"(["p",null,null,true,1])", false, "fewer elements in array"},
        InputCase{"string", R"("p")", false, "struct CharacterGenerationInput"},
        InputCase{"empty_object", R"({})", false, "missing field `rightsConfirmed`"},
        InputCase{"other_key", R"({"rightsConfirmed":true,"style":"x"})", false,
                  "expected one of `prompt`, `referenceBytes`, `referenceContentType`, `rightsConfirmed`"},
        InputCase{"repeated_key", R"({"rightsConfirmed":true,"rightsConfirmed":true})", false, "duplicate field"},
        InputCase{"byte_256", R"({"referenceBytes":[256],"rightsConfirmed":true})", false, ""},
        InputCase{"byte_negative", R"({"referenceBytes":[-1],"rightsConfirmed":true})", false, ""},
        InputCase{"byte_fraction", R"({"referenceBytes":[1.0],"rightsConfirmed":true})", false, ""},
        InputCase{"rights_as_number", R"({"rightsConfirmed":1})", false, ""},
        InputCase{"prompt_as_number", R"({"prompt":5,"rightsConfirmed":true})", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenerationInput, OnlyRightsMeansNoPromptImageOrType) {
  auto read = read_generation_input(R"({"rightsConfirmed":true})");
  ASSERT_TRUE(read);
  // Compares the whole struct, so an absent key has to come out as nullopt and not as an empty
  // text or an empty byte list.
  EXPECT_EQ(*read, (CharacterGenerationInput{std::nullopt, std::nullopt, std::nullopt, true}));
}

// Compares complete texts, so a space after a separator, a moved key or a dropped null would fail.
// Code that reads or hashes the output by its bytes would notice the same changes.
TEST(Writers, AreCompactWithKeysInOrder) {
  // Built-in assets are written with two keys, kind and characterId, while the custom assets below
  // get seven. The kind decides which set appears.
  EXPECT_EQ(to_json(CharacterAssetLoad{CharacterAssets::builtin(kAthleteOneId), std::nullopt}),
            R"({"assets":{"kind":"builtin","characterId":"tovarindle-athlete-one"},"warning":null})");

  CharacterAssets custom;
  custom.kind = CharacterAssets::Kind::Custom;
  custom.character_id = "hero";
  custom.display_name = "Custom Character";
  custom.canonical_url = "c";
  custom.walk_url = "w";
  custom.idle_url = "i";
  custom.squat_url = "s";
  EXPECT_EQ(to_json(custom),
            R"({"kind":"custom","characterId":"hero","displayName":"Custom Character","canonicalUrl":"c",)"
            R"("walkUrl":"w","idleUrl":"i","squatUrl":"s"})");

  // The values stand in the same order as the keys of the expected text. The first nullopt is
  // inputError and the second selectedCandidateId, and both are written as null instead of being
  // left out.
  CharacterStatus status{"d", "awaitingSelection", "Choose a character option.", std::nullopt,
                         {{"c1", "A", "", false}}, true, std::nullopt, false, "2026-01-31T08:15:00.250Z"};
  EXPECT_EQ(to_json(status),
            R"({"characterId":"d","status":"awaitingSelection","message":"Choose a character option.",)"
            R"("inputError":null,"candidates":[{"id":"c1","label":"A","imageUrl":"","selected":false}],)"
            R"("rerollAvailable":true,"selectedCandidateId":null,"ready":false,"updatedAt":"2026-01-31T08:15:00.250Z"})");

  // The warning holds a quote character, which must come out escaped as \" or the text would no
  // longer be JSON. Empty lists are written as [].
  CharacterSnapshot snapshot{"tovarindle-athlete-two", {}, {}, true, std::string("w\"")};
  EXPECT_EQ(to_json(snapshot),
            R"({"selectedCharacterId":"tovarindle-athlete-two","installed":[],"pending":[],"vaultAvailable":true,"warning":"w\""})");

  EXPECT_EQ(to_json(std::vector<InstalledCharacterPreview>{{"a", "u"}, {"b", "v"}}),
            R"([{"characterId":"a","previewUrl":"u"},{"characterId":"b","previewUrl":"v"}])");
  // Bytes are written as a list of decimal numbers, the same form read_generation_input takes.
  EXPECT_EQ(to_json(CharacterGenerationInput{"p", std::vector<std::uint8_t>{0, 255}, std::nullopt, true}),
            R"({"prompt":"p","referenceBytes":[0,255],"referenceContentType":null,"rightsConfirmed":true})");
}

TEST(Writers, LibraryStoreRoundTripsThroughItsReader) {
  CharacterLibraryStore store{1, "hero", {{"hero", "Custom Character", 1, kSha, "hero/v1", "2026-01-31T08:15:00.250Z"}}};
  const std::string text = to_json(store);
  // Reading back alone would not settle the form, because the reader also accepts arrays. This
  // comparison fixes the object form and the key order.
  EXPECT_EQ(text, R"({"schemaVersion":1,"selectedCharacterId":"hero","characters":[)" + record_json() + "]}");
  auto back = read_library_store(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, store);
}

TEST(BuiltinIds, MatchExactlyTheTwoIds) {
  EXPECT_TRUE(is_builtin_character_id("tovarindle-athlete-one"));
  EXPECT_TRUE(is_builtin_character_id("tovarindle-athlete-two"));
  // Near misses: one character too many, a different case, nothing at all, the bare common prefix,
  // and an unlisted ending. They would expose a prefix match or a comparison that ignores case.
  for (const char* other : {"tovarindle-athlete-onex", "tovarindle-athlete-One", "", "tovarindle-athlete-",
                            "tovarindle-athlete-three"})
    EXPECT_FALSE(is_builtin_character_id(other)) << other;
}

// Runs each status text through parsing and back, then checks its message. Here "ready" must
// parse, return as "ready" and give "Character is ready."
TEST(DraftStatuses, HaveTheirFixedMessages) {
  const std::pair<const char*, const char*> expected[] = {
      {"draft", "Character draft created."},
      {"generatingBase", "Creating base character options."},
      {"awaitingSelection", "Choose a character option."},
      {"generatingAnimations", "Creating character animations."},
      {"packaging", "Packaging character."},
      {"ready", "Character is ready."},
      {"failed", "Character creation failed."},
      {"actionRequired", "Action is required."},
      {"underReview", "Character creation could not be completed. Contact support for help."},
  };
  for (const auto& [text, message] : expected) {
    auto status = parse_draft_status(text);
    // An unparsable text ends the whole test, so the rows after it are not checked in that run.
    ASSERT_TRUE(status) << text;
    EXPECT_EQ(draft_status_text(*status), text);
    EXPECT_EQ(draft_status_message(*status), message);
  }
  // Parsing is case-sensitive: "ready" is a status and "Ready" is not.
  EXPECT_FALSE(parse_draft_status("Ready"));
}

}  // namespace
}  // namespace tovarindle::character::model
