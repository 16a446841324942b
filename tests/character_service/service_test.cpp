/*
 * Runs the character service, its resume monitor, the operation lock and the bundle verifier
 * against a fake remote service that records each request it gets. A test adopts a draft in a
 * chosen remote status, calls the service or steps the monitor, and compares the outcome with what
 * the fake draft, library, vault, journal, pending list and staging folder then hold. The monitor
 * works off the journal of imports first (phase A) and polls pending drafts afterwards (phase B),
 * so with an empty journal its first step returns a pause of 0. Reopening a fixture plays a
 * restart over the same files.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "character_service/service_fixture.hpp"
#include "character/crypto.hpp"
#include "testkit/faulty_file_ops.hpp"

namespace tovarindle::character_service::testing {
namespace {

using character::model::CharacterGenerationInput;
using std::chrono::milliseconds;

// Builds the smallest input that passes validation. The rights flag has to be set, since an input
// without it is refused before any request, and the first test compares the default prompt with
// what the service stored.
CharacterGenerationInput prompt_only(std::string prompt = "a cheerful fox in a tracksuit") {
  CharacterGenerationInput input;
  input.prompt = std::move(prompt);
  input.rights_confirmed = true;
  return input;
}

// Adds a reference image to the valid input. Its presence decides the remote steps: an image is
// sent with PUT, while a reroll whose input has none deletes the stored one.
CharacterGenerationInput with_image() {
  CharacterGenerationInput input = prompt_only();
  input.reference_bytes = character::testing::rgba_png(64, 64);
  input.reference_content_type = "image/png";
  return input;
}

// Turns a result into its error, or nullopt when it succeeded. An unexpected success then shows up
// as a failed comparison instead of a read of an error that is not there.
template <class T>
std::optional<CharacterServiceError> error_of(const ServiceResult<T>& r) {
  return r ? std::nullopt : std::optional(r.error());
}

// The wording the monitor puts after "failed <status>: " in its events, so the tests need not
// repeat the messages.
std::string text(CharacterServiceError e) { return std::string(display_text(e)); }

// The whole road of a custom character: inputs, a candidate chosen, the
// animations and the packaging polled by the monitor, then the download,
// install, selection, acknowledgement and the local records finalised.
TEST(CharacterServiceRoad, ASeededDraftBecomesTheInstalledSelectedCharacter) {
  TOVARINDLE_NEEDS_TEST_CA();
  ServiceFixture f;
  f.adopt("draft", std::string(kCharacterId), true);
  const std::string id(kCharacterId);

  // The loopback service moves one step at each status read.
  auto submitted = f.characters->submit_inputs(id, prompt_only());
  // A fatal check, because the lines below read through the result; the error's name is printed as
  // the only clue to a failed remote step.
  ASSERT_TRUE(submitted) << debug_name(submitted.error());
  ASSERT_EQ(submitted->status, "awaitingSelection");
  ASSERT_EQ(submitted->candidates.size(), 1u);
  EXPECT_EQ(f.service.draft(id)->prompt, "a cheerful fox in a tracksuit");
  // The packaging takes a while: no package yet.
  f.service.update(id, [](FakeDraft& d) { d.package.reset(); });
  // The candidate's id is taken from the answer rather than a constant, as the fake service made
  // it while the status was read.
  auto chosen = f.characters->select_candidate(id, submitted->candidates[0].id);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->status, "packaging");
  EXPECT_EQ(chosen->selected_candidate_id, submitted->candidates[0].id);

  // Collects what the monitor reports. Each take() below is compared with a whole list, so a
  // surplus event fails the test just as a missing one does.
  auto events = std::make_shared<RecordingEvents>();
  ResumeMonitor monitor(f.characters, events);
  EXPECT_EQ(monitor.step(), milliseconds(0));  // an empty journal: straight to polling
  EXPECT_TRUE(monitor.polling());
  // The draft is still packaging: the pass reports the status, installs nothing and asks for the
  // usual pause.
  EXPECT_EQ(monitor.step(), kMonitorPause);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"state packaging"}));
  EXPECT_FALSE(f.installed(id));
  // The package turns up between two passes, so the next status read is the first that can lead to
  // an import.
  f.service.update(id, [&](FakeDraft& d) { d.package = f.package; });
  EXPECT_EQ(monitor.step(), kMonitorPause);
  // A single step covers the download, the install, the selection and the acknowledgement. The
  // library event comes before the state event, so a page told "ready" can already find the
  // character.
  EXPECT_EQ(events->take(), (std::vector<std::string>{"library", "state ready"}));

  ASSERT_TRUE(f.installed(id));
  EXPECT_EQ(f.library->snapshot().selected_character_id, id);
  // The fake service keeps the installation that acknowledged the import, and it has to be the one
  // this library belongs to.
  EXPECT_EQ(f.service.draft(id)->imported_by, f.library->installation_id);
  EXPECT_TRUE(f.characters->pending_drafts().empty());
  EXPECT_TRUE(f.characters->import_completions().empty());
  // A finished import leaves no secret behind: the draft's capability is gone from the vault, and
  // the error must be NotFound, not some failure to read.
  auto capability = f.vault->get(id, CharacterCredentialKind::DraftCapability);
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error(), CredentialVaultError::NotFound);
  EXPECT_EQ(f.staging_entries(), 0u);
  auto assets = f.characters->get_selected_character_assets();
  ASSERT_TRUE(assets);
  EXPECT_EQ(assets->assets.kind, character::model::CharacterAssets::Kind::Custom);
  EXPECT_EQ(assets->assets.character_id, id);

  // Afterwards the character answers from the library, without the network.
  const std::size_t requests = f.service.request_count();
  // The draft is no longer pending, so this answer is put together from the library. The request
  // count taken above must stay the same for that to hold.
  auto done = f.characters->refresh_status(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "ready");
  EXPECT_EQ(done->message, "Character imported and ready to use.");
  EXPECT_TRUE(done->candidates.empty());
  EXPECT_EQ(f.service.request_count(), requests);
  // Nothing is left to poll: the next pass only waits.
  EXPECT_EQ(monitor.step(), kMonitorPause);
  EXPECT_TRUE(events->take().empty());
}

// Pins the exact list of requests for each draft operation. All of them end with a status read,
// whose answer is what the caller gets back.
TEST(CharacterServiceRoad, DraftOperationsSendTheirRemoteStepsInOrder) {
  TOVARINDLE_NEEDS_TEST_CA();
  struct Case {
    const char* name;
    std::function<ServiceResult<character::model::CharacterStatus>(CharacterService&)> run;
    std::vector<std::string> requests;  // method and the target's last part
  };
  // The lambdas in the table hold this string by reference, so it has to be declared before them
  // and outlive the loop.
  const std::string id(kCharacterId);
  // The order of the two uploads differs by operation. A submit patches the inputs and then puts
  // the image, while a reroll puts the image first and patches afterwards. A reroll without an
  // image deletes the old one before it starts, but a submit without an image sends no DELETE.
  const std::vector<Case> cases = {
      {"submit without an image", [&](CharacterService& s) { return s.submit_inputs(id, prompt_only()); },
       {"PATCH inputs", "GET status"}},
      {"submit with an image", [&](CharacterService& s) { return s.submit_inputs(id, with_image()); },
       {"PATCH inputs", "PUT reference", "GET status"}},
      {"reroll without input", [&](CharacterService& s) { return s.request_reroll(id, std::nullopt); },
       {"POST reroll", "GET status"}},
      {"reroll with input, no image", [&](CharacterService& s) { return s.request_reroll(id, prompt_only()); },
       {"PATCH inputs", "DELETE reference", "POST reroll", "GET status"}},
      {"reroll with an image", [&](CharacterService& s) { return s.request_reroll(id, with_image()); },
       {"PUT reference", "PATCH inputs", "POST reroll", "GET status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps the recorded requests to that row's own.
    ServiceFixture f;
    f.adopt("draft");
    auto status = c.run(*f.characters);
    ASSERT_TRUE(status) << debug_name(status.error());
    std::vector<std::string> seen;
    // Cuts the target after its last slash, so a PATCH whose target ends in "/inputs" is listed as
    // "PATCH inputs" and the draft's id stays out of the comparison.
    for (const auto& r : f.service.requests()) seen.push_back(r.method + " " + r.target.substr(r.target.rfind('/') + 1));
    EXPECT_EQ(seen, c.requests);
    EXPECT_EQ(f.characters->pending_drafts().at(0).last_public_status, "draft");
    // The recorded status was "draft" before the call too, so it is the check time that proves the
    // status read was saved.
    EXPECT_TRUE(f.characters->pending_drafts().at(0).last_checked_at);
  }
}

// Checks that fail before the operation lock and before any request.
TEST(CharacterServiceRoad, BadIdsAndInputsFailBeforeAnyRequest) {
  TOVARINDLE_NEEDS_TEST_CA();
  ServiceFixture f;
  f.adopt("draft");
  const std::string id(kCharacterId);
  // Held by someone else: a call that reached the lock would never return.
  auto held = f.characters->reserve_operation();
  // A valid prompt with the rights flag cleared, so that flag alone can be the reason for the
  // refusal.
  CharacterGenerationInput unconfirmed = prompt_only();
  unconfirmed.rights_confirmed = false;
  EXPECT_EQ(error_of(f.characters->submit_inputs("not-a-uuid", prompt_only())), CharacterServiceError::Validation);
  EXPECT_EQ(error_of(f.characters->submit_inputs(id, unconfirmed)), CharacterServiceError::Validation);
  EXPECT_EQ(error_of(f.characters->request_reroll(id, unconfirmed)), CharacterServiceError::Validation);
  EXPECT_EQ(error_of(f.characters->select_candidate(id, "x")), CharacterServiceError::Validation);
  // The candidate id is valid here, which leaves the character id as the part that is refused; the
  // line above tests it the other way round.
  EXPECT_EQ(error_of(f.characters->select_candidate("x", std::string(kCandidateA))), CharacterServiceError::Validation);
  // Gives the reserved place back before the calls below, which pass the early checks and may need
  // the lock; with the place still held they could wait for ever.
  held = {};
  // A UUID that is not pending (the store compares bytes) is the general error.
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for a negative char
  // value.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The upper-case id still has the form of a UUID, so it passes validation and fails later, when
  // no pending draft matches its bytes.
  EXPECT_EQ(error_of(f.characters->refresh_status(upper)), CharacterServiceError::Character);
  EXPECT_EQ(error_of(f.characters->submit_inputs(std::string(kOtherId), prompt_only())),
            CharacterServiceError::Character);
  // Holds for the whole test: neither the early refusals nor the two look-ups of unknown drafts
  // sent anything.
  EXPECT_EQ(f.service.request_count(), 0u);
}

// When the service refuses a choice with a conflict, the call still reads the draft. It succeeds
// if the service shows a selected candidate and reports the general error if it shows none.
TEST(CharacterServiceRoad, ARejectedChoiceCountsOnlyWhenTheServiceShowsOne) {
  TOVARINDLE_NEEDS_TEST_CA();
  for (const bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    ServiceFixture f;
    // This is the remote status. The local record of an adopted draft starts as "draft" until a
    // status read is saved, and the checks below tell the two outcomes apart by that.
    f.adopt("awaitingSelection");
    f.service.update(kCharacterId, [&](FakeDraft& d) {
      // The candidate exists in both runs; only its selected flag and the draft's selected id
      // change with `shown`.
      d.candidates.push_back({std::string(kCandidateA), "A", FakeCharacterService::candidate_png(1), shown});
      if (shown) d.selected_candidate_id = std::string(kCandidateA);
    });
    f.service.script(f.target("/selection"), ScriptedReply::json(409, R"({"code":"conflict","message":"x"})"));
    auto chosen = f.characters->select_candidate(kCharacterId, kCandidateA);
    if (shown) {
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->selected_candidate_id, std::string(kCandidateA));
      // The successful path saved the status it read.
      EXPECT_EQ(f.characters->pending_drafts().at(0).last_public_status, "awaitingSelection");
    } else {
      EXPECT_EQ(error_of(chosen), CharacterServiceError::Character);
      // The failed path saved nothing, so the record still has the value it got on adoption.
      EXPECT_EQ(f.characters->pending_drafts().at(0).last_public_status, "draft");
    }
  }
}

TEST(CharacterServiceRoad, AdoptingADraftChecksItsPartsAndNeedsTheVault) {
  ServiceFixture f;
  const std::string id(kCharacterId);
  // The first four fields are in the order adopt_draft takes them.
  struct Case {
    std::string id, token, expires, created;
    CharacterServiceError expected;
  };
  // Each row breaks one part. A bad id or creation time is a Validation error, while a bad token
  // or expiry is the general Character error. The upper-case id is refused here, although
  // refresh_status accepts that form and merely finds no draft for it.
  const std::vector<Case> cases = {
      {"not-a-uuid", kDraftToken, "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z", CharacterServiceError::Validation},
      {"5B0C2A8E-3F47-4C1D-9E26-7A8B9C0D1E2F", kDraftToken, "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z",
       CharacterServiceError::Validation},
      {id, kDraftToken, "2099-01-01T00:00:00Z", "yesterday", CharacterServiceError::Validation},
      {id, "short", "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z", CharacterServiceError::Character},
      {id, kDraftToken, "soon", "2026-01-05T09:00:00Z", CharacterServiceError::Character},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(f.characters->adopt_draft(c.id, c.token, c.expires, c.created)), c.expected) << c.id;
  }
  EXPECT_TRUE(f.characters->pending_drafts().empty());
  // The same id is accepted once its parts are good, so the refused attempts left nothing that
  // blocks it. Adopting it a second time is then an error and does not add a second entry.
  ASSERT_TRUE(f.characters->adopt_draft(id, kDraftToken, "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z"));
  EXPECT_EQ(error_of(f.characters->adopt_draft(id, kDraftToken, "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z")),
            CharacterServiceError::Character);
  EXPECT_EQ(f.characters->pending_drafts().size(), 1u);

  // The test keeps its own pointer to the vault, so it can make the vault fail after the fixture
  // has opened with a working one.
  auto vault = std::make_shared<KeepingVault>();
  ServiceFixture g(vault);
  vault->failing = true;
  EXPECT_EQ(error_of(g.characters->adopt_draft(id, kDraftToken, "2099-01-01T00:00:00Z", "2026-01-05T09:00:00Z")),
            CharacterServiceError::Vault);
  // A draft whose token could not be stored must not be listed, since no later call could act for
  // it.
  EXPECT_TRUE(g.characters->pending_drafts().empty());
  auto snapshot = g.characters->get_snapshot();
  // A failing vault does not fail the snapshot; it is reported as a flag inside it.
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(snapshot->vault_available);
}

// --- import

TEST(CharacterImport, APackageForAnotherCharacterIsRefusedAndItsFileDeleted) {
  TOVARINDLE_NEEDS_TEST_CA();
  ServiceFixture f;
  // A copy of the builder with another character id gives a package that is complete in itself and
  // wrong only for this draft.
  auto other = f.builder;
  other.manifest.character_id = std::string(kOtherId);
  f.package = std::make_shared<const std::string>(ServiceFixture::package_text(other));
  f.adopt("ready");
  // For a draft that is ready, one refresh runs the whole import, so the package error comes out
  // of the status call.
  EXPECT_EQ(error_of(f.characters->refresh_status(kCharacterId)), CharacterServiceError::Package);
  EXPECT_FALSE(f.installed(kCharacterId));
  EXPECT_FALSE(f.installed(kOtherId));
  EXPECT_EQ(f.staging_entries(), 0u);
  // The status read was saved before the import failed, and the draft stays pending. With no
  // journal record and no acknowledgement, the service is not told of an import that did not
  // happen.
  EXPECT_EQ(f.characters->pending_drafts().at(0).last_public_status, "ready");
  EXPECT_TRUE(f.characters->import_completions().empty());
  EXPECT_EQ(f.requests_to("/import-complete"), 0u);
}

// An acknowledgement that fails keeps the record; the next refresh reconciles.
// After a restart with the session vault the draft is gone, and the monitor
// finalises the record without acknowledging.
TEST(CharacterImport, AFailedAcknowledgementIsReconciledLaterOrFinalisedAfterARestart) {
  TOVARINDLE_NEEDS_TEST_CA();
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same process");
    ServiceFixture f;
    f.adopt("ready");
    // One scripted 503 answers the first acknowledgement; a later one gets the fake service's
    // normal reply.
    f.service.script(f.target("/import-complete"), ScriptedReply::json(503, "{}"));
    // The call reports a network error although the character is already installed and selected,
    // as the checks below show. The journal record is what remembers that the acknowledgement is
    // still owed.
    EXPECT_EQ(error_of(f.characters->refresh_status(kCharacterId)), CharacterServiceError::Network);
    ASSERT_TRUE(f.installed(kCharacterId));
    EXPECT_EQ(f.library->snapshot().selected_character_id, std::string(kCharacterId));
    EXPECT_EQ(f.characters->import_completions(),
              (std::vector<ImportCompletion>{{std::string(kCharacterId), f.library->installation_id}}));
    ASSERT_EQ(f.characters->pending_drafts().size(), 1u);

    if (!restart) {
      auto status = f.characters->refresh_status(kCharacterId);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->status, "ready");
      // Two acknowledgements in total but one download authorization: the second refresh settles
      // the record without fetching the package again.
      EXPECT_EQ(f.requests_to("/import-complete"), 2u);
      EXPECT_EQ(f.requests_to("/download-authorization"), 1u);
    } else {
      // A new session vault holds no capability, so reopening plays a restart in which the draft
      // can no longer be acted for and is dropped.
      f.vault = std::make_shared<SessionCharacterCredentialVault>();
      ASSERT_TRUE(f.open());
      EXPECT_TRUE(f.characters->pending_drafts().empty());
      auto events = std::make_shared<RecordingEvents>();
      ResumeMonitor monitor(f.characters, events);
      EXPECT_EQ(monitor.step(), milliseconds(0));
      EXPECT_TRUE(monitor.polling());
      EXPECT_TRUE(events->take().empty());  // neither the library nor the drafts changed
      // Still the one request from before the restart; without the capability the record is closed
      // locally.
      EXPECT_EQ(f.requests_to("/import-complete"), 1u);
    }
    EXPECT_TRUE(f.characters->import_completions().empty());
    EXPECT_TRUE(f.characters->pending_drafts().empty());
    EXPECT_TRUE(f.installed(kCharacterId));
  }
}

// A crash at every file change of an import, then a restart with a vault
// that kept the capability: the monitor and one refresh always finish with
// the character installed and nothing left in the stores or the staging folder.
TEST(CharacterImport, ACrashAtAnyStepIsFinishedAfterTheRestart) {
  TOVARINDLE_NEEDS_TEST_CA();
  std::size_t changes = 0;
  {
    // A first run without faults counts the file changes of one import, which sets how many crash
    // points the loop below tries.
    auto vault = std::make_shared<KeepingVault>();
    ServiceFixture f(vault);
    auto ops = std::make_shared<testkit::FaultyFileOps>();
    ASSERT_TRUE(f.open(ops));
    f.adopt("ready");
    // Called after the adoption, so the draft's own writes are not part of the count.
    ops->count_only();
    ASSERT_TRUE(f.characters->refresh_status(kCharacterId));
    changes = ops->changes();
  }
  // Guards the loop: with too small a count it would try next to nothing and still pass.
  ASSERT_GT(changes, 6u);
  // n is the number of changes that go through before the crash. With 10 changes it runs from 0 to
  // 9; at 10 the import would complete and the check for a failed refresh would be wrong.
  for (std::size_t n = 0; n < changes; ++n) {
    SCOPED_TRACE("crash after " + std::to_string(n) + " changes");
    auto vault = std::make_shared<KeepingVault>();
    ServiceFixture f(vault);
    auto ops = std::make_shared<testkit::FaultyFileOps>();
    ASSERT_TRUE(f.open(ops));
    f.adopt("ready");
    ops->stop_after(n);
    EXPECT_FALSE(f.characters->refresh_status(kCharacterId));

    // Opens the same folder again without the faulty file operations, as a new process would.
    ASSERT_TRUE(f.open());
    auto events = std::make_shared<RecordingEvents>();
    ResumeMonitor monitor(f.characters, events);
    EXPECT_EQ(monitor.step(), milliseconds(0));
    // Where the crash fell decides who finishes. If the monitor's phase A already settled the
    // draft it is no longer pending; otherwise one refresh has to complete it.
    if (f.characters->is_pending(kCharacterId)) {
      auto status = f.characters->refresh_status(kCharacterId);
      ASSERT_TRUE(status) << debug_name(status.error());
      EXPECT_EQ(status->status, "ready");
    }
    EXPECT_TRUE(f.installed(kCharacterId));
    EXPECT_TRUE(f.characters->pending_drafts().empty());
    EXPECT_TRUE(f.characters->import_completions().empty());
    EXPECT_EQ(f.staging_entries(), 0u);
    // One acknowledgement may have been sent before the crash and one after it, but no more.
    EXPECT_LE(f.requests_to("/import-complete"), 2u);
  }
}

// A journal record for another installation never reconciles: the import
// installs and selects but acknowledges nothing, and the monitor's phase A
// retries every 5 seconds, reporting the failure each time.
TEST(CharacterImport, AJournalRecordOfAnotherInstallationIsNeverAcknowledged) {
  TOVARINDLE_NEEDS_TEST_CA();
  auto vault = std::make_shared<KeepingVault>();
  ServiceFixture f(vault);
  const std::string other_installation = "0d15ea5e-0000-4000-8000-000000000001";
  // Writes the foreign record straight into the journal file; the service sees it once it is
  // reopened on the next lines.
  ASSERT_TRUE(persist_import_completion_store(*character::library::posix_file_ops(), f.characters->journal_path(),
                                              {1, {{std::string(kCharacterId), other_installation}}}));
  ASSERT_TRUE(f.open());
  f.adopt("ready");

  EXPECT_EQ(error_of(f.characters->refresh_status(kCharacterId)), CharacterServiceError::Character);
  EXPECT_TRUE(f.installed(kCharacterId));
  EXPECT_EQ(f.library->snapshot().selected_character_id, std::string(kCharacterId));
  // A second refresh ends the same way, and both the record and the draft are kept.
  EXPECT_EQ(error_of(f.characters->refresh_status(kCharacterId)), CharacterServiceError::Character);
  EXPECT_EQ(f.requests_to("/import-complete"), 0u);
  EXPECT_EQ(f.characters->import_completions().size(), 1u);
  EXPECT_EQ(f.characters->pending_drafts().size(), 1u);

  auto events = std::make_shared<RecordingEvents>();
  ResumeMonitor monitor(f.characters, events);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_EQ(monitor.step(), kMonitorPause);
    // Phase B does not begin while phase A still has a record it cannot settle.
    EXPECT_FALSE(monitor.polling());
    EXPECT_EQ(events->take(), (std::vector<std::string>{"failed ready: " + text(CharacterServiceError::Character)}));
  }
  EXPECT_EQ(f.requests_to("/import-complete"), 0u);
}

// --- resume monitor

TEST(ResumeMonitor, BackOffGrowsAfterNetworkFailuresAndFallsBackToFiveSeconds) {
  // The ranges fit a base of 10 s that doubles up to 60 s, spread by a fifth either way, with the
  // result held at 60 s. The second failure gives 20 s and so 16 to 24 s; from the fourth on, the
  // range is 48 to 60 s.
  const std::vector<std::pair<long, long>> ranges = {
      {8'000, 12'000}, {16'000, 24'000}, {32'000, 48'000}, {48'000, 60'000}, {48'000, 60'000}};
  for (std::uint32_t n = 1; n <= 5; ++n) {
    // The bounds have to hold whatever the clock says, including the last nanosecond of a second
    // and a time before the epoch.
    for (const auto wall : {support::Instant{}, support::Instant(std::chrono::nanoseconds(999'999'999)),
                            support::Instant(std::chrono::seconds(-5))}) {
      const long ms = monitor_backoff_delay(n, wall).count();
      EXPECT_GE(ms, ranges[n - 1].first) << n;
      EXPECT_LE(ms, ranges[n - 1].second) << n;
    }
  }
  // The failure count can grow without limit, so the largest value must end at the cap and not
  // overflow on the way.
  EXPECT_LE(monitor_backoff_delay(std::numeric_limits<std::uint32_t>::max()).count(), 60'000);
}

TEST(ResumeMonitor, PollingBacksOffWhileTheServiceIsUnreachableAndTellsThePages) {
  TOVARINDLE_NEEDS_TEST_CA();
  ServiceFixture f;
  f.adopt("generatingBase");
  ASSERT_TRUE(f.characters->refresh_status(kCharacterId));  // records a status the monitor polls
  auto events = std::make_shared<RecordingEvents>();
  // A fixed clock is passed in, so the delays do not depend on when the test runs.
  ResumeMonitor monitor(f.characters, events, [] { return support::Instant(std::chrono::seconds(1'767'225'600)); });
  ASSERT_EQ(monitor.step(), milliseconds(0));

  const std::vector<std::pair<long, long>> ranges = {
      {8'000, 12'000}, {16'000, 24'000}, {32'000, 48'000}, {48'000, 60'000}, {48'000, 60'000}};
  for (const auto& [low, high] : ranges) {
    // One step tries the status read kGetAttempts times, so that many failures are scripted; with
    // fewer, a later attempt in the same step would succeed.
    f.service.script(f.target("/status"), std::vector<ScriptedReply>(kGetAttempts, ScriptedReply::json(503, "{}")));
    const long pause = monitor.step().count();
    EXPECT_GE(pause, low);
    EXPECT_LE(pause, high);
    // The event carries the status last saved, because the failed read gave no new one.
    EXPECT_EQ(events->take(),
              (std::vector<std::string>{"failed generatingBase: " + text(CharacterServiceError::Network)}));
  }
  f.service.update(kCharacterId, [](FakeDraft& d) {
    d.status = "awaitingSelection";
    d.candidates.push_back({std::string(kCandidateA), "A", FakeCharacterService::candidate_png(1), false});
  });
  // One good read ends the back-off at once. A status that waits for the user brings an action
  // event after the state event.
  EXPECT_EQ(monitor.step(), kMonitorPause);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"state awaitingSelection", "action awaitingSelection"}));
  // Any other failure waits 5 seconds.
  f.service.script(f.target("/status"), ScriptedReply::json(400, R"({"code":"x","message":"y"})"));
  EXPECT_EQ(monitor.step(), kMonitorPause);
  EXPECT_EQ(events->take().size(), 1u);
}

// A draft whose capability the vault cannot give is skipped until a
// capability for it is in the cache again.
TEST(ResumeMonitor, AVaultFailureSkipsTheDraftUntilTheCacheHoldsItsCapability) {
  TOVARINDLE_NEEDS_TEST_CA();
  auto vault = std::make_shared<KeepingVault>();
  ServiceFixture f(vault);
  f.adopt("generatingBase");
  ASSERT_TRUE(f.characters->refresh_status(kCharacterId));
  ASSERT_TRUE(f.open());  // the cache starts empty; the draft and its capability stay
  ASSERT_EQ(f.characters->pending_drafts().size(), 1u);

  auto events = std::make_shared<RecordingEvents>();
  ResumeMonitor monitor(f.characters, events);
  ASSERT_EQ(monitor.step(), milliseconds(0));
  vault->failing = true;
  // Counted before the failure, because neither the failing pass nor the skipped one may send a
  // status request.
  const std::size_t before = f.requests_to("/status");
  EXPECT_EQ(monitor.step(), kMonitorPause);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"failed generatingBase: " + text(CharacterServiceError::Vault)}));
  vault->failing = false;
  EXPECT_EQ(monitor.step(), kMonitorPause);  // skipped although the vault works again
  EXPECT_TRUE(events->take().empty());
  EXPECT_EQ(f.requests_to("/status"), before);

  ASSERT_TRUE(f.characters->refresh_status(kCharacterId));  // the page's refresh fills the cache
  EXPECT_EQ(monitor.step(), kMonitorPause);
  // One request came from the page's refresh and one from the monitor, which takes the draft up
  // again now that its capability is cached.
  EXPECT_EQ(f.requests_to("/status"), before + 2);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"state generatingBase"}));
}

// Started once; the first step runs after a pause of 0, then every step sleeps what it
// asked for on the injected sleeper. A pass with nothing to poll parks the monitor (no
// wake-ups while nothing is pending) until the drafts change; the next pass then comes on
// the 5 s beat the passes keep, and a draft to poll brings back the pauses.
TEST(ResumeMonitor, StartsOnceSleepsBetweenStepsAndParksWhileNothingCanMove) {
  TOVARINDLE_NEEDS_TEST_CA();
  ServiceFixture f;
  std::vector<long> pauses;
  std::vector<std::function<void()>> due;
  // Does not wait: it notes the pause asked for and keeps the continuation, so the test decides
  // when each step runs.
  CharacterService::Sleeper sleeper = [&](milliseconds pause, std::function<void()> next) {
    pauses.push_back(pause.count());
    due.push_back(std::move(next));
  };
  // The list is emptied before the jobs run, because a job may add its successor to `due`, which
  // must not change while it is being walked.
  const auto run_due = [&] {
    auto jobs = std::exchange(due, {});
    for (auto& job : jobs) job();
  };
  auto events = std::make_shared<RecordingEvents>();
  EXPECT_TRUE(f.characters->start_resume_monitor(events, sleeper));
  run_due();  // phase A: an empty journal
  run_due();  // phase B: no drafts
  // The first 0 comes from the start and the second from phase A. Phase B found nothing to poll
  // and asked for no pause, so nothing is due: the monitor is parked.
  EXPECT_EQ(pauses, (std::vector<long>{0, 0}));
  EXPECT_TRUE(due.empty());
  EXPECT_FALSE(f.characters->start_resume_monitor(events, sleeper));
  EXPECT_EQ(pauses.size(), 2u);

  f.adopt("generatingBase");  // a new draft is not polled before its inputs are sent
  ASSERT_EQ(pauses.size(), 3u);
  // The wake-up waits for what is left of the 5 s beat since the last pass. The lower bound allows
  // for up to a second spent by the test in between.
  EXPECT_GT(pauses[2], 4'000);
  EXPECT_LE(pauses[2], 5'000);
  run_due();
  EXPECT_TRUE(due.empty());
  EXPECT_EQ(f.requests_to("/status"), 0u);

  ASSERT_TRUE(f.characters->refresh_status(kCharacterId));  // now "generatingBase": it can move
  ASSERT_EQ(pauses.size(), 4u);
  EXPECT_LE(pauses[3], 5'000);
  run_due();
  // One status read by the refresh above and one by the monitor's pass, after which the full 5 s
  // pause is back.
  EXPECT_EQ(f.requests_to("/status"), 2u);
  EXPECT_EQ(pauses.size(), 5u);
  EXPECT_EQ(pauses[4], 5'000);
  EXPECT_EQ(events->take(), (std::vector<std::string>{"state generatingBase"}));
}

// --- operation lock

TEST(CharacterServiceLock, RefreshesRunInTheOrderTheyTookTheirPlace) {
  TOVARINDLE_NEEDS_TEST_CA();
  ServiceFixture f;
  f.adopt("generatingBase");
  f.adopt("generatingBase", std::string(kOtherId));
  // The order of these two calls fixes the order of the work, whichever thread gets going first.
  auto first = f.characters->reserve_operation();
  auto second = f.characters->reserve_operation();
  // The later place starts first and must wait for the earlier one.
  std::thread later([&] { EXPECT_TRUE(f.characters->refresh_status(kOtherId, std::move(second))); });
  // Gives the later thread time to reach the lock; if it did not wait its turn, its request would
  // show up in the count below.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(f.service.request_count(), 0u);
  std::thread earlier([&] { EXPECT_TRUE(f.characters->refresh_status(kCharacterId, std::move(first))); });
  // Both threads are joined before the first fatal check, since leaving the scope with a joinable
  // std::thread ends the process.
  earlier.join();
  later.join();
  const auto requests = f.service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, f.target("/status"));
  EXPECT_EQ(requests[1].target, f.target("/status", kOtherId));
}

// --- verifier

template <class Verifier>
concept TakesATestKey = requires { typename Verifier::TestKey; };

TEST(ProductionVerifier, TrustsOnlyTheBuiltInKeysUnlessATestBuildAddsOne) {
  testkit::TempDir dir;
  character::testing::PackageBuilder builder;
  builder.manifest.character_id = std::string(kCharacterId);
  const auto package = builder.write(dir.path());
  ProductionBundleVerifier production;
  // The package is signed with the builder's own key, which the verifier does not have built in.
  EXPECT_EQ(error_of(production.verify(package)), CharacterServiceError::Package);
#if TOVARINDLE_TEST_AUTOMATION
  // The key id in the manifest has to match the one given to the verifier below, as the key is
  // looked up by that name.
  builder.manifest.signing_key_id = "vrn-test-automation";
  const auto test_package = builder.write(dir.path(), "test.zip");
  const std::string pem = character::crypto::ed25519_spki_pem(builder.key.public_key);
  ProductionBundleVerifier with_test_key(ProductionBundleVerifier::TestKey{"vrn-test-automation", pem});
  auto verified = with_test_key.verify(test_package);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->manifest.character_id, std::string(kCharacterId));
  // The added key belongs to that one verifier; another instance in the same process still refuses
  // the package.
  EXPECT_EQ(error_of(production.verify(test_package)), CharacterServiceError::Package);
  // A test key may not stand in for a built-in one.
  ProductionBundleVerifier shadowing(
      ProductionBundleVerifier::TestKey{std::string(character::bundle::kProductionKeyId), pem});
  EXPECT_EQ(error_of(shadowing.verify(package)), CharacterServiceError::Package);
#endif
  // The concept asks whether the TestKey type exists at all, so this compiles in both kinds of
  // build and shows that a build without test automation offers no way to add a key.
  EXPECT_EQ(TakesATestKey<ProductionBundleVerifier>, TOVARINDLE_TEST_AUTOMATION == 1);
}

}  // namespace
}  // namespace tovarindle::character_service::testing
