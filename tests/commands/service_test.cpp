/*
 * Tests the commands' effects on the stored state and the order in which they follow a change. A
 * command takes the mutation lock, commits to the store, then calls the hooks for exit, replanning
 * and publication, and answers with a snapshot taken after them. A failure before the commit is an
 * error that leaves the hooks alone, while one after it becomes a warning. Store failures are
 * produced on the real files, so the page's fixed text and the detailed line on standard error can
 * be compared. The last tests check that the lock serves its places in the order they were
 * reserved.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "commands/command_fixture.hpp"
#include "commands/reminder_commands.hpp"
#include "testkit/report_capture.hpp"
#include "testkit/write_fault.hpp"

namespace tovarindle::testcommands {
namespace {

using character_service::CharacterServiceError;
using reminder::ReminderPhase;
using reminder::ReminderResponse;

struct ServiceFixture : CommandFixture {
  // A real (not preview) reminder made due at the next planned slot.
  Uuid due_reminder() {
    auto plan = state->scheduler_reconcile_plan().value();
    EXPECT_TRUE(plan);
    clock->set(plan->deadline.instant);
    auto outcome = state->scheduler_process_due_reminder(plan->deadline).value();
    EXPECT_EQ(outcome.kind, state::DueReminderOutcome::Kind::Present);
    return *outcome.reminder_id;
  }
  // Names the phase it expects to leave at each step, so a reminder that isn't freshly presented
  // fails here. The order of the list is the order of the animation.
  void advance_to_idle(const Uuid& id) {
    for (auto from : {ReminderPhase::WalkingIn, ReminderPhase::RevealingHud, ReminderPhase::Squatting}) {
      ASSERT_TRUE(state->advance_reminder_from(id, from));
    }
  }
  // Makes the next write of settings.json fail.
  void break_settings_file() { dir.write("settings.json.tmp/blocker", ""); }
  // A failing step of every atomic write while it is set.
  std::optional<testkit::WriteFault> fault;
};

TEST(CommandErrors, ReminderErrorsMapToTheirCodes) {
  using reminder::ReminderError;
  struct Case {
    state::ReminderResponseError error;
    commands::CommandError expected;
  };
  // A stale ID, no reminder and an answer in the wrong phase share one code, and only their texts
  // differ. Failures of the store or of the state's lock are storage errors, each with the name of
  // the step in front.
  const std::vector<Case> cases = {
      {state::ReminderResponseError(ReminderError::stale_reminder_id()),
       {"no_active_reminder", "reminder ID does not match the active reminder"}},
      {state::ReminderResponseError(ReminderError::no_active_reminder()), {"no_active_reminder", ReminderError::no_active_reminder().text()}},
      {state::ReminderResponseError(ReminderError::invalid_response(ReminderPhase::WalkingOut)),
       {"no_active_reminder", ReminderError::invalid_response(ReminderPhase::WalkingOut).text()}},
      {state::ReminderResponseError(repository::RepositoryError::io("disk full")),
       {"storage", "failed to log reminder squats: " + repository::RepositoryError::io("disk full").text()}},
      {state::ReminderResponseError(state::StatePoisoned{}), {"storage", "failed to update reminder state: state lock is poisoned"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::map_reminder_error(c.error), c.expected);
}

TEST(CommandErrors, CharacterServiceErrorsMapToFixedMessages) {
  // The page gets only fixed sentences, whatever the cause was. Validation and Character share the
  // code \"character\", so only the message tells them apart.
  const std::vector<std::tuple<CharacterServiceError, std::string, std::string>> cases = {
      {CharacterServiceError::Validation, "character", "Check the character details and try again."},
      {CharacterServiceError::InvalidPrompt, "invalid_prompt",
       "The description contains unsupported characters. Revise it and try again."},
      {CharacterServiceError::UnsafeRequest, "unsafe_request",
       "These character details cannot be submitted. Revise them and try again."},
      {CharacterServiceError::InvalidReference, "invalid_reference",
       "The reference image could not be read. Choose another PNG or JPEG image."},
      {CharacterServiceError::ReferenceTooLarge, "reference_too_large", "Reference image must be 8 MB or smaller."},
      {CharacterServiceError::UnsupportedReferenceFormat, "unsupported_reference_format",
       "Choose a PNG or JPEG reference image."},
      {CharacterServiceError::InvalidReferenceDimensions, "invalid_reference_dimensions",
       "The reference image is too large to process. Choose a smaller image."},
      {CharacterServiceError::InputsLocked, "inputs_locked",
       "Character creation has already started, so these details can no longer be changed."},
      {CharacterServiceError::Vault, "credential_vault",
       "Secure credential storage is unavailable. Unlock it before continuing."},
      {CharacterServiceError::Network, "network", "The character service could not be reached."},
      {CharacterServiceError::Package, "character_package", "The signed character package could not be verified."},
      {CharacterServiceError::NotReady, "not_ready", "This character is not ready to import yet. Try again later."},
      {CharacterServiceError::Character, "character",
       "The character operation could not be completed. Try again or contact support."},
  };
  for (const auto& [error, code, message] : cases) {
    EXPECT_EQ(commands::map_character_service_error(error), (commands::CommandError{code, message}))
        << character_service::debug_name(error);
  }
}

TEST(CommandService, PausingDuringAnIdleReminderDismissesItAndBeginsItsExit) {
  ServiceFixture f;
  Uuid id = f.due_reminder();
  f.advance_to_idle(id);
  auto result = commands::pause_until_tomorrow(*f.service);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->paused_until_ms);
  EXPECT_FALSE(result->next_reminder_ms);
  // The pause is in force, but the reminder is still on screen because its exit has only begun.
  EXPECT_TRUE(result->reminder_visible);
  // The order counts: the exit begins first, the scheduler then replans, and the publication comes
  // last so that it shows the result of both.
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"begin_exit " + id.to_string(),
                                                        reconciled(ReconcileReason::Paused), "publish"}));
  // The reminder has left its idle phase for the first step of the exit.
  EXPECT_EQ(f.state->current_reminder_animation_command().value()->phase, ReminderPhase::HidingHud);
}

TEST(CommandService, AFailedExitAfterTheCommitIsOnlyAWarning) {
  ServiceFixture f;
  Uuid id = f.due_reminder();
  // The pause is already stored when the exit is tried, so the command has to succeed and can
  // mention the problem only in the snapshot's warning.
  f.hooks->exit_failure = "the reminder is already walking out";
  auto result = commands::pause_until_tomorrow(*f.service);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->paused_until_ms);
  EXPECT_EQ(result->warning, "post-commit application update warning: reminder exit failed: failed to begin "
                             "reminder exit: the reminder is already walking out");
  EXPECT_EQ(f.hooks->calls().front(), "begin_exit " + id.to_string());
}

TEST(CommandService, ResumingWithoutAPauseStillWritesAndReplans) {
  ServiceFixture f;
  // With the file gone, its return shows that the command wrote the state even though there was no
  // pause to clear.
  std::filesystem::remove(f.dir / "scheduler.json");
  auto result = commands::resume_reminders(*f.service);
  ASSERT_TRUE(result);
  EXPECT_TRUE(std::filesystem::exists(f.dir / "scheduler.json"));
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{reconciled(ReconcileReason::Resumed), "publish"}));
}

TEST(CommandService, TheFinishingSnapshotCarriesThePublicationsWarning) {
  ServiceFixture f;
  // Records a warning in the middle of the publication. It can appear in the result only if the
  // snapshot is taken after publishing, not before.
  f.hooks->on_publish = [&] { (void)f.state->record_application_warning("failed to publish dashboard: gone"); };
  auto result = commands::log_manual_squats(*f.service);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->warning, "failed to publish dashboard: gone");
}

TEST(CommandService, AFailedWarningEmitRecordsTheWarningAndTheFailureOnce) {
  ServiceFixture f;
  f.hooks->emit_failure = "main window gone";
  f.service->record_and_emit_application_warning_best_effort("launch item trouble");
  // The repeat adds neither the warning nor the emit failure a second time; the expected text
  // holds each once, one per line, in the order they arose.
  f.service->record_and_emit_application_warning_best_effort("launch item trouble");
  EXPECT_EQ(f.warning(), "launch item trouble\nfailed to emit application warning: main window gone");
}

TEST(ReminderCommands, ASecondAnswerIsADuplicateAndWritesNothing) {
  ServiceFixture f;
  Uuid id = f.due_reminder();
  // No phase has been advanced, so this also shows that an answer is accepted while the reminder
  // is still walking in.
  ASSERT_TRUE(commands::respond_to_reminder(*f.service, id, ReminderResponse::Log));
  EXPECT_EQ(f.snap().logs.size(), 1u);
  EXPECT_EQ(f.snap().logs[0].source, domain::SquatLogSource::Reminder);
  // Logging an answer starts the exit but causes no immediate replanning.
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"begin_exit " + id.to_string(), "publish"}));

  f.hooks->clear();
  // A different answer to the same ID is still a duplicate: the first one settles the reminder,
  // and the second causes neither a log entry nor a hook call.
  auto again = commands::respond_to_reminder(*f.service, id, ReminderResponse::Dismiss);
  EXPECT_EQ(again.error(),
            (commands::CommandError{"duplicate_action", "the active reminder already accepted a terminal action"}));
  EXPECT_EQ(f.snap().logs.size(), 1u);
  EXPECT_TRUE(f.hooks->calls().empty());
}

TEST(ReminderCommands, AnswersToAPreviewOrAnotherIdLogNothing) {
  ServiceFixture f;
  ASSERT_TRUE(commands::play_reminder_preview(*f.service));
  // The command returns no ID, so it is read from the state while the preview is active.
  Uuid preview = *f.state->active_reminder_id().value();
  auto other = commands::respond_to_reminder(*f.service, Uuid::random_v4(), ReminderResponse::Log);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "no_active_reminder");
  // The answer to the preview is accepted and published like a real one, but no squats are logged
  // for it.
  ASSERT_TRUE(commands::respond_to_reminder(*f.service, preview, ReminderResponse::Log));
  EXPECT_TRUE(f.snap().logs.empty());
  EXPECT_EQ(f.hooks->calls().back(), "publish");
}

TEST(ReminderCommands, APreviewReplacesAShownReminderAndIsCancelledWhenTheHookFails) {
  ServiceFixture f;
  ASSERT_TRUE(commands::play_reminder_preview(*f.service));
  Uuid first = *f.state->active_reminder_id().value();
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"present " + first.to_string()}));

  f.hooks->clear();
  ASSERT_TRUE(commands::play_reminder_preview(*f.service));
  Uuid second = *f.state->active_reminder_id().value();
  // With a reminder already shown, the command swaps it in one call that names the old ID first
  // and the new one second.
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"replace " + first.to_string() + " " + second.to_string()}));

  f.hooks->clear();
  f.hooks->present_failure = "panel gone";
  auto failed = commands::play_reminder_preview(*f.service);
  EXPECT_EQ(failed.error(), (commands::CommandError{"window", "failed to replace reminder: panel gone"}));
  // The failed preview is cancelled and the one it replaced isn't brought back, so no reminder is
  // active. The reconcile that follows lets the scheduler plan again after the exit.
  EXPECT_FALSE(f.state->active_reminder_id().value());
  EXPECT_EQ(f.hooks->calls().back(), reconciled(ReconcileReason::ReminderExit));
}

TEST(ReminderCommands, ManualLoggingAddsOneSetAndDoesNotReplan) {
  ServiceFixture f;
  auto result = commands::log_manual_squats(*f.service);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->logs.size(), 1u);
  EXPECT_EQ(result->logs[0].quantity, 10);
  EXPECT_EQ(result->logs[0].source, domain::SquatLogSource::Manual);
  // A manual set leaves the reminder plan alone, so only the publication is expected.
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{"publish"}));
}

TEST(ReminderCommands, SavingSettingsKeepsTheStoredLoginFlagAndRefusesInvalidOnes) {
  ServiceFixture f;
  domain::Settings wanted = f.snap().settings;
  wanted.interval_minutes = 45;
  // Asks for a flag that differs from the stored one. The command must keep the stored false, as
  // this flag changes only together with the login item.
  wanted.launch_at_login = true;
  auto saved = commands::save_settings(*f.service, wanted);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->settings.interval_minutes, 45);
  EXPECT_FALSE(saved->settings.launch_at_login);
  EXPECT_EQ(f.hooks->calls(), (std::vector<std::string>{reconciled(ReconcileReason::SettingsSaved), "publish"}));

  f.hooks->clear();
  domain::Settings invalid = wanted;
  // 45 was accepted above and 50 is not, so validation allows particular intervals and not just a
  // range.
  invalid.interval_minutes = 50;
  auto refused = commands::save_settings(*f.service, invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "validation");
  // The page gets the validator's own words, so the two can't drift apart.
  EXPECT_EQ(refused.error().message, domain::Settings::validate(invalid).error());
  EXPECT_EQ(f.snap().settings.interval_minutes, 45);
  EXPECT_TRUE(f.hooks->calls().empty());

  f.break_settings_file();
  // Saves settings equal to the stored ones. The failure shows that the command writes the file
  // even when nothing differs.
  auto unwritable = commands::save_settings(*f.service, f.snap().settings);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().code, "storage");
  EXPECT_TRUE(unwritable.error().message.starts_with("failed to save settings: ")) << unwritable.error().message;
}

// Ten million repeated days are a valid 20 MB message, but a settings.json of 70 MB would be
// reset by the next start: the save is refused as any failed write is, and nothing changes.
TEST(ReminderCommands, SettingsTooLargeToBeReadBackAreRefusedAndNothingChanges) {
  ServiceFixture f;
  const domain::Settings before = f.snap().settings;
  // Keeps the exact text, so the file can be compared character for character after the refusal.
  const std::string file = f.dir.read("settings.json");
  std::string days;
  days.reserve(20'000'000);
  // Ten million digits and 9,999,999 commas come to 19,999,999 characters, just inside the
  // reserved room.
  for (int i = 0; i < 10'000'000; ++i) days += i ? ",1" : "1";
  // The other fields are valid (540 is 9:00 and 1020 is 17:00, in minutes after midnight), so size
  // is the only reason left to refuse the save.
  const std::string args = R"({"settings":{"schemaVersion":1,"activeDays":[)" + days +
                           R"(],"startMinutes":540,"endMinutes":1020,"intervalMinutes":60,"characterSize":"small",)"
                           R"("launchAtLogin":false,"onboardingCompleted":true}})";
  testkit::ReportCapture stderr_lines;
  auto error = rejected(f.invoke_text("save_settings", args));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "storage");
  // The first half is the command's context and the second the store's fixed text, so the
  // repetition is expected. The cause goes only to standard error.
  EXPECT_EQ(error->message, "failed to save settings: failed to save settings");
  const auto lines = stderr_lines.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string cause = "failed to save settings: repository I/O failed: write " + (f.dir / "settings.json").string() +
                            ": the file would be ";
  // 64 MiB is 67,108,864 bytes. The actual size stands between the two compared parts and is left
  // open.
  EXPECT_TRUE(lines[0].starts_with(cause) && lines[0].ends_with(" bytes, more than the 64 MiB that a start reads"))
      << lines[0];
  EXPECT_EQ(f.dir.read("settings.json"), file);
  EXPECT_EQ(f.snap().settings, before);
  EXPECT_TRUE(f.hooks->calls().empty());
}

// A store write that fails keeps the page's fixed text and puts one line on
// standard error that names the step, the file and the system's reason.
TEST(ReminderCommands, AFailedStoreWriteIsToldOnceOnStandardErrorWithItsCause) {
  struct Fault {
    const char* name;
    // Breaks the next write of the file (a name in the data folder); returns the cause.
    std::function<std::string(ServiceFixture&, const std::string& file)> apply;
  };
  const std::vector<Fault> faults{
      {"a folder in place of the file",
       [](ServiceFixture& f, const std::string& file) {
         // The old file has to go before a folder can take its name. The temporary file can then
         // still be written, and the failure comes only at the rename.
         std::filesystem::remove(f.dir / file);
         f.dir.write(file + "/kept", "");
         return "rename " + (f.dir / file).string() + ": Is a directory (os error 21)";
       }},
      {"a folder the user may not write",
       [](ServiceFixture& f, const std::string& file) {
         // Makes the open step report EACCES without changing any permissions. The path in the
         // report is the temporary file's, because that is what the write opens first.
         f.fault.emplace("open", EACCES);
         return "open " + (f.dir / file).string() + ".tmp: Permission denied (os error 13)";
       }},
      {"a full disk",
       [](ServiceFixture& f, const std::string& file) {
         // Here the temporary file opens normally and the failure comes while its content is
         // written.
         f.fault.emplace("write", ENOSPC);
         return "write " + (f.dir / file).string() + ".tmp: No space left on device (os error 28)";
       }},
  };
  using Call = std::function<commands::CommandResult<>()>;
  struct Operation {
    const char* name;
    const char* file;
    std::string page_text;  // the message of the command's error, before any cause it names
    std::string line;       // what comes before the cause on standard error
    bool page_names_cause;
    // Sets up what the command needs (before the fault) and returns the command.
    std::function<Call(ServiceFixture&)> arm;
  };
  // Drops the value of a successful result and passes an error on, so commands with different
  // result types fit the one Call type.
  const auto done = [](const auto& result) -> commands::CommandResult<> {
    if (!result) return tl::unexpected(result.error());
    return {};
  };
  const std::vector<Operation> operations{
      {"save_settings", "settings.json", "failed to save settings: failed to save settings",
       "failed to save settings: repository I/O failed: ", false,
       [&](ServiceFixture& f) -> Call {
         // Holds the fixture by reference, so the call must run before the fixture of that loop
         // round is destroyed.
         return [&f, done] { return done(commands::save_settings(*f.service, f.snap().settings)); };
       }},
      {"log_manual_squats", "logs.json", "failed to log squats: failed to append squat log",
       "failed to append squat log: repository I/O failed: ", false,
       [&](ServiceFixture& f) -> Call { return [&f, done] { return done(commands::log_manual_squats(*f.service)); }; }},
      {"pause_until_tomorrow", "scheduler.json", "failed to pause reminders: failed to save pause state",
       "failed to save pause state: repository I/O failed: ", false,
       [&](ServiceFixture& f) -> Call {
         return [&f, done] { return done(commands::pause_until_tomorrow(*f.service)); };
       }},
      {"resume_reminders", "scheduler.json", "failed to resume reminders: failed to clear pause state",
       "failed to clear pause state: repository I/O failed: ", false,
       [&](ServiceFixture& f) -> Call { return [&f, done] { return done(commands::resume_reminders(*f.service)); }; }},
      // This text carries the store's own, cause and all.
      {"respond_to_reminder", "logs.json", "failed to log reminder squats: repository I/O failed: ",
       "failed to append squat log: repository I/O failed: ", true,
       [](ServiceFixture& f) -> Call {
         // Raising the reminder and advancing it happen while the store still works; only the
         // answer itself meets the fault. The ID is copied into the call because this variable
         // ends with the function.
         const Uuid id = f.due_reminder();
         f.advance_to_idle(id);
         return [&f, id] { return commands::respond_to_reminder(*f.service, id, ReminderResponse::Log); };
       }},
  };
  // Five commands with three faults make fifteen runs, each on a new fixture so that one broken
  // file can't affect the next run.
  for (const auto& op : operations) {
    for (const auto& fault : faults) {
      ServiceFixture f;
      // Arm first and break second: the preparation needs a working store.
      const Call call = op.arm(f);
      const std::string cause = fault.apply(f, op.file);
      // Starts after the preparation, so any line it holds comes from the command. Comparing the
      // whole list also proves that the failure is reported just once.
      testkit::ReportCapture stderr_lines;
      auto result = call();
      ASSERT_FALSE(result) << op.name << ", " << fault.name;
      EXPECT_EQ(result.error().code, "storage") << op.name << ", " << fault.name;
      EXPECT_EQ(result.error().message, op.page_text + (op.page_names_cause ? cause : ""))
          << op.name << ", " << fault.name;
      EXPECT_EQ(stderr_lines.lines(), std::vector<std::string>{op.line + cause}) << op.name << ", " << fault.name;
    }
  }
}

TEST(ReminderCommands, TheReadsAnswerWithoutTheLock) {
  ServiceFixture f;
  // The test holds the lock itself, so a read that asked for it would wait forever and the test
  // would hang.
  auto lock = f.service->lock_mutation();
  EXPECT_EQ(commands::get_current_reminder_animation_command(*f.service).value(), std::nullopt);
  EXPECT_EQ(commands::get_dashboard_snapshot(*f.service).value().app_version, "1.2.3");
}

TEST(MutationLock, TwoQuickSaveSettingsLandInTheOrderSent) {
  ServiceFixture f;
  std::vector<std::future<shell::Answer>> answers;
  {
    // While this is held neither save can run, so both are waiting before the first one starts.
    auto lock = f.service->lock_mutation();
    // One page sends both before either task runs.
    f.shell->on_main([&] {
      // 480 is 8:00 and 600 is 10:00. Both calls are made in one turn of the main thread, so their
      // order is certain.
      for (std::uint16_t start : {480, 600}) {
        domain::Settings s = f.snap().settings;
        s.start_minutes = start;
        auto promise = std::make_shared<std::promise<shell::Answer>>();
        answers.push_back(promise->get_future());
        shell::Reply reply([promise](shell::Answer a) { promise->set_value(std::move(a)); });
        shell::Call call{"save_settings", "main", {{"settings", shell::Json::parse(*domain::to_json(s))}}, {}};
        EXPECT_TRUE(commands::handle_command(f.shell.handle(), call, reply));
      }
    });
  }
  // Waits only after the block above has released the lock; inside it, this would never return.
  auto first = answers[0].get();
  auto second = answers[1].get();
  // The first answer shows 480 and not 600, so its snapshot was taken before the second save ran.
  EXPECT_EQ(resolved(first)->at("settings").at("startMinutes"), 480);
  EXPECT_EQ(resolved(second)->at("settings").at("startMinutes"), 600);
  EXPECT_EQ(f.snap().settings.start_minutes, 600);
}

TEST(MutationLock, ServesPlacesInTheOrderTakenAndSkipsThoseGivenUp) {
  commands::MutationLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  // Reserving fixes the order at once, without waiting. Of the three places, the second is given
  // up later and the other two are used.
  auto first = lock.reserve();
  auto skipped = lock.reserve();
  auto second = lock.reserve();
  // The later place starts waiting first; it still goes after the earlier one.
  std::thread late([&, ticket = std::move(second)]() mutable {
    auto guard = lock.lock(std::move(ticket));
    std::lock_guard g(order_mutex);
    order.push_back(2);
  });
  // Gives the thread time to start waiting, which is the case of interest. The expected order
  // doesn't depend on the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  { commands::MutationTicket dropped = std::move(skipped); }
  {
    // The guard lasts to the end of this block, and its release is what lets the waiting thread go
    // on.
    auto guard = lock.lock(std::move(first));
    std::lock_guard g(order_mutex);
    order.push_back(1);
  }
  late.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  auto guard = lock.lock({});  // a place taken at once, after all the others
}

}  // namespace
}  // namespace tovarindle::testcommands
