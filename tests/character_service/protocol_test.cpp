/*
 * Checks the rules that stand between the service's wire records and the rest of the client: which
 * status and download records are accepted, how error codes map, and the exact bytes of request
 * bodies. No network is involved; records are built by hand and passed straight to the protocol
 * functions. Most of the tests are tables whose rows carry a name or code that is printed on
 * failure. For the status checks, awaiting() gives an accepted record and each row bends a fresh
 * copy of it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "character_service/protocol.hpp"

namespace tovarindle::character_service {
namespace {

using character::model::kProviderRejectedInputMessage;

// The ids contain letters, so their upper-case forms are different text for the same UUID; several
// cases below depend on that.
constexpr std::string_view kId = "5b0c2a8e-3f47-4c1d-9e26-7a8b9c0d1e2f";
constexpr std::string_view kA = "0f1e2d3c-4b5a-4968-8776-655443322110";
constexpr std::string_view kB = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The starting point of the status tests: two candidates with different ids and labels, none
// selected. It has to pass check_status as it stands, or the rejected rows would prove nothing
// about their own change.
CharacterStatusWire awaiting() {
  CharacterStatusWire w;
  w.character_id = std::string(kId);
  w.status = "awaitingSelection";
  w.message = "Choose a character option.";
  w.candidates = {{std::string(kA), "A", "u", false}, {std::string(kB), "B", "u", false}};
  w.updated_at = "2026-01-05T09:30:00Z";
  return w;
}

TEST(CharacterStatusChecks, AcceptOnlyAConsistentStatus) {
  struct Case {
    const char* name;
    std::function<void(CharacterStatusWire&)> bend;
    bool accepted;
  };
  // Clears the candidates so that the verdict rests on status, message and ready flag alone. The
  // inner lambda captures copies because it runs long after the arguments of this call are gone.
  const auto status = [](std::string s, std::string m, bool ready = false) {
    return [=](CharacterStatusWire& w) {
      w.status = s;
      w.message = m;
      w.ready = ready;
      w.candidates.clear();
    };
  };
  // Sets the selected id and both flags independently, so that the two ways of stating a selection
  // can be made to disagree. It writes to candidates 0 and 1 and so needs the pair that awaiting()
  // provides.
  const auto select = [](std::string_view id, bool a, bool b) {
    return [=](CharacterStatusWire& w) {
      w.selected_candidate_id = std::string(id);
      w.candidates[0].selected = a;
      w.candidates[1].selected = b;
    };
  };
  // Ids, labels, statuses and messages are compared as exact text: another letter case or a
  // trailing space is enough for refusal. The long stamp is 20 characters up to the dot, 44 zeros
  // and a Z, 65 in all, and its form is otherwise a valid time, so its length is what gets it
  // refused.
  const std::vector<Case> cases{
      {"as sent", [](CharacterStatusWire&) {}, true},
      {"input error null", [](CharacterStatusWire& w) { w.input_error.reset(); }, true},
      {"each vocabulary entry",
       [](CharacterStatusWire& w) {
         // The candidates from awaiting() are left in place, so a status other than
         // awaitingSelection may still carry them.
         w.status = "underReview";
         w.message = "Character creation could not be completed. Contact support for help.";
       },
       true},
      {"ready with its flag", status("ready", "Character is ready.", true), true},
      {"ready without its flag", status("ready", "Character is ready.", false), false},
      {"packaging with the ready flag", status("packaging", "Packaging character.", true), false},
      {"a message with a trailing space", status("packaging", "Packaging character. "), false},
      {"a message in another case", status("packaging", "packaging character."), false},
      {"a status in another case", status("Packaging", "Packaging character."), false},
      {"an unknown status", status("queued", "Packaging character."), false},
      {"the input error under draft",
       [](CharacterStatusWire& w) {
         // An input error goes with draft and with this one text. The two rows after it change one
         // condition each: the same text under failed, and another text under draft.
         w.status = "draft";
         w.message = "Character draft created.";
         w.input_error = std::string(kProviderRejectedInputMessage);
       },
       true},
      {"the input error under failed",
       [](CharacterStatusWire& w) {
         w.status = "failed";
         w.message = "Character creation failed.";
         w.input_error = std::string(kProviderRejectedInputMessage);
       },
       false},
      {"another input error under draft",
       [](CharacterStatusWire& w) {
         w.status = "draft";
         w.message = "Character draft created.";
         w.input_error = "Try again.";
       },
       false},
      {"an empty input error", [](CharacterStatusWire& w) { w.input_error = ""; }, false},
      {"an echo in upper case", [](CharacterStatusWire& w) { w.character_id = "5B0C2A8E-3F47-4C1D-9E26-7A8B9C0D1E2F"; },
       false},
      {"a stamp of 65 bytes", [](CharacterStatusWire& w) { w.updated_at = "2026-01-05T09:30:00." + std::string(44, '0') + "Z"; },
       false},
      {"a date without time", [](CharacterStatusWire& w) { w.updated_at = "2026-01-05"; }, false},
      {"a time without offset", [](CharacterStatusWire& w) { w.updated_at = "2026-01-05T09:30:00"; }, false},
      {"three candidates", [](CharacterStatusWire& w) { w.candidates.push_back({"c", "A", "u", false}); }, false},
      {"two labelled A", [](CharacterStatusWire& w) { w.candidates[1].label = "A"; }, false},
      {"a lower-case label", [](CharacterStatusWire& w) { w.candidates[1].label = "b"; }, false},
      {"another letter", [](CharacterStatusWire& w) { w.candidates[1].label = "C"; }, false},
      {"two letters", [](CharacterStatusWire& w) { w.candidates[1].label = "AB"; }, false},
      {"an id that is no UUID", [](CharacterStatusWire& w) { w.candidates[1].id = "b"; }, false},
      {"two with one id", [](CharacterStatusWire& w) { w.candidates[1].id = std::string(kA); }, false},
      {"selected without a selection", [](CharacterStatusWire& w) { w.candidates[0].selected = true; }, false},
      {"a selection", select(kB, false, true), true},
      {"a braced selection id",
       [](CharacterStatusWire& w) {
         // The braced form counts as a UUID too. The selection repeats the braces, because it is
         // matched against the candidate's id as written and not by UUID value.
         w.candidates[0].id = "{" + std::string(kA) + "}";
         w.selected_candidate_id = w.candidates[0].id;
         w.candidates[0].selected = true;
       },
       true},
      {"a selection without its flag", select(kB, false, false), false},
      {"a selection flagged on the other", select(kB, true, false), false},
      {"both flagged", select(kB, true, true), false},
      {"a selection naming no candidate", select("4a4a4a4a-4a4a-4a4a-8a4a-4a4a4a4a4a4a", false, false), false},
      {"a selection that is no UUID", select("B", false, true), false},
      {"a selection with no candidates",
       [](CharacterStatusWire& w) {
         // The selected id is well formed but there is no candidate left for it to match.
         w.candidates.clear();
         w.selected_candidate_id = std::string(kA);
       },
       false},
      {"a selection in another case",
       select("9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D", false, true), false},
  };
  for (const auto& c : cases) {
    // A new record for each row, since bend changes it in place and leftovers would leak into the
    // next row.
    CharacterStatusWire w = awaiting();
    c.bend(w);
    // The second argument is the id that was asked for; the record has to echo it byte for byte.
    auto checked = check_status(w, kId);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    if (!checked) {
      // Refusals share one error whatever rule was broken, so the result alone does not tell which
      // check fired.
      EXPECT_EQ(checked.error(), CharacterApiError::InvalidResponse) << c.name;
    }
  }
}

TEST(CharacterStatusChecks, BuildTheStatusInTheRecordsOrder) {
  CharacterStatusWire w = awaiting();
  // Makes this flag differ from ready, so that mixing up the two would show in the text.
  w.reroll_available = true;
  // The URLs are matched to the candidates by position, and they, not the "u" of the wire record,
  // end up in imageUrl. An empty one stays an empty string.
  auto status = status_of(w, {"data:image/png;base64,AA==", ""});
  // Comparing the whole text also fixes the order of the keys and shows that absent values are
  // written as null instead of being left out.
  EXPECT_EQ(character::model::to_json(status),
            R"({"characterId":")" + std::string(kId) +
                R"(","status":"awaitingSelection","message":"Choose a character option.","inputError":null,)"
                R"("candidates":[{"id":")" + std::string(kA) +
                R"(","label":"A","imageUrl":"data:image/png;base64,AA==","selected":false},{"id":")" + std::string(kB) +
                R"(","label":"B","imageUrl":"","selected":false}],"rerollAvailable":true,"selectedCandidateId":null,)"
                R"("ready":false,"updatedAt":"2026-01-05T09:30:00Z"})");
}

TEST(PublicStatusVocabulary, KnowsItsNineStatusesExactlyAndNoOther) {
  using character::model::DraftStatus;
  // Relies on the values running from 0 without gaps and on UnderReview being the last; a status
  // added after it would not be visited.
  for (int i = 0; i <= static_cast<int>(DraftStatus::UnderReview); ++i) {
    const auto status = static_cast<DraftStatus>(i);
    // Goes from the enum to its text and back to a message, so the lookup by text and the model's
    // own table have to agree.
    EXPECT_EQ(public_status_message(character::model::draft_status_text(status)),
              character::model::draft_status_message(status));
  }
  // Near misses: other letter case, a space on either side, nothing at all, and a word outside the
  // vocabulary.
  for (const char* other : {"Ready", "ready ", " ready", "", "imported", "READY"})
    EXPECT_FALSE(public_status_message(other)) << other;
  // Pins the length in bytes, so an edit that makes the text longer or shorter fails here even
  // though the other tests use the constant itself.
  EXPECT_EQ(kProviderRejectedInputMessage.size(), 79u);
}

TEST(ErrorCodes, MapExactlyAndEverythingElseIsRejected) {
  using E = CharacterApiError;
  // Two errors are known under two spellings, notReady and not_ready, invalidReference and
  // invalid_reference. The others have just the one with underscores, so invalidPrompt falls
  // through to Rejected. The word "package" does too: a service code does not turn into the
  // client's Package error.
  const std::vector<std::pair<std::string, E>> cases{
      {"invalid_prompt", E::InvalidPrompt},
      {"unsafe_request", E::UnsafeRequest},
      {"invalidReference", E::InvalidReference},
      {"invalid_reference", E::InvalidReference},
      {"reference_too_large", E::ReferenceTooLarge},
      {"unsupported_reference_format", E::UnsupportedReferenceFormat},
      {"invalid_reference_dimensions", E::InvalidReferenceDimensions},
      {"inputs_locked", E::InputsLocked},
      {"notReady", E::NotReady},
      {"not_ready", E::NotReady},
      {"INVALID_PROMPT", E::Rejected},
      {"invalidPrompt", E::Rejected},
      {"not_ready ", E::Rejected},
      {"", E::Rejected},
      {"package", E::Rejected},
  };
  for (const auto& [code, error] : cases) EXPECT_EQ(classify_error_code(code), error) << code;
}

TEST(DownloadAuthorizationCheck, TakesTheRecordWhenItsFormHolds) {
  struct Case {
    const char* name;
    std::string id;
    std::string token;
    std::string expires;
    // Without a value the id is only checked for being a UUID, in braces or not; with one it also
    // has to match exactly, letter case included.
    std::optional<std::string_view> expected_id;
    bool accepted;
  };
  const std::string id(kId);
  // The expiry is checked for form, not against the clock, so a stamp from 1999 passes while one
  // without an offset does not. Tokens may hold 1 to 4096 bytes, and both sides of the upper bound
  // are tried. The long expiry has 20 + 44 + 1 = 65 bytes.
  const std::vector<Case> cases{
      {"as asked", id, "t", "2030-01-01T00:00:00Z", kId, true},
      {"expired long ago", id, "t", "1999-12-31T23:59:59-05:00", kId, true},
      {"no expected id", "{" + id + "}", "t", "2030-01-01T00:00:00Z", std::nullopt, true},
      {"4096-byte token", id, std::string(4096, 'x'), "2030-01-01T00:00:00Z", kId, true},
      {"4097-byte token", id, std::string(4097, 'x'), "2030-01-01T00:00:00Z", kId, false},
      {"empty token", id, "", "2030-01-01T00:00:00Z", kId, false},
      {"another id", std::string(kA), "t", "2030-01-01T00:00:00Z", kId, false},
      {"the id in another case", "5B0C2A8E-3F47-4C1D-9E26-7A8B9C0D1E2F", "t", "2030-01-01T00:00:00Z", kId, false},
      {"no UUID", "draft", "t", "2030-01-01T00:00:00Z", std::nullopt, false},
      {"an expiry without offset", id, "t", "2030-01-01T00:00:00", kId, false},
      {"a 65-byte expiry", id, "t", "2030-01-01T00:00:00." + std::string(44, '5') + "Z", kId, false},
  };
  for (const auto& c : cases) {
    DownloadAuthorizationWire w{c.id, support::SecretBuffer(c.token), c.expires};
    // The record is moved from here, so the checks below compare with the row and not with w.
    auto checked = download_authorization(std::move(w), c.expected_id);
    // Stops at the first mismatch, because the branch below reads either the value or the error
    // according to this outcome.
    ASSERT_EQ(checked.has_value(), c.accepted) << c.name;
    if (checked) {
      EXPECT_EQ(checked->character_id, c.id);
      EXPECT_EQ(checked->download_token.view(), c.token);
      EXPECT_EQ(checked->expires_at, c.expires);
    } else {
      EXPECT_EQ(checked.error(), CharacterApiError::InvalidResponse);
    }
  }
}

TEST(RequestBodies, AreCompactWithTheirKeysInOrder) {
  // A prompt that is not given leaves its key out, whereas the empty prompt further down is sent
  // as an empty string. The two therefore reach the service as different requests.
  EXPECT_EQ(*input_update_body({std::nullopt, false, true}), R"({"expectsReference":false,"rightsConfirmed":true})");
  EXPECT_EQ(*input_update_body({std::nullopt, true, true}), R"({"expectsReference":true,"rightsConfirmed":true})");
  // Quotes and the line feed come out as the two-character escapes \" and \n, so the body stays on
  // one line.
  EXPECT_EQ(*input_update_body({"Ein \"Hund\"\n", false, true}),
            R"({"prompt":"Ein \"Hund\"\n","expectsReference":false,"rightsConfirmed":true})");
  EXPECT_EQ(*input_update_body({"", false, true}), R"({"prompt":"","expectsReference":false,"rightsConfirmed":true})");
  // The byte FF cannot occur in UTF-8, so this prompt has no JSON form; the call returns an error
  // and no body.
  EXPECT_EQ(input_update_body({"\xff", false, true}).error(), CharacterApiError::InvalidResponse);
  // The id goes in as given, without a UUID check at this point.
  EXPECT_EQ(*selection_body("{A}"), R"({"candidateId":"{A}"})");
  EXPECT_EQ(*installation_body("I"), R"({"installationId":"I"})");
  EXPECT_EQ(kRerollBody, "{}");
}

}  // namespace
}  // namespace tovarindle::character_service
