/*
 * Pins down the exact wording and spelling that reminder errors, animation commands and responses
 * have at the program's edges. Phases have two spellings: error texts use the capitalised debug
 * name, while JSON uses a form that starts in lower case. The tests call functions on plain values
 * and share no state.
 */
#include <gtest/gtest.h>

#include "reminder/reminder.hpp"

namespace tovarindle::reminder {
namespace {

TEST(ReminderError, TextsNamePhasesByTheirDebugNames) {
  using P = ReminderPhase;
  EXPECT_EQ(ReminderError::no_active_reminder().text(), "no active reminder");
  EXPECT_EQ(ReminderError::stale_reminder_id().text(), "reminder ID does not match the active reminder");
  EXPECT_EQ(ReminderError::phase_mismatch(P::Idle, P::HidingHud).text(),
            "reminder phase mismatch: expected Idle, found HidingHud");
  EXPECT_EQ(ReminderError::invalid_advance(P::Idle).text(), "cannot advance reminder from phase Idle");
  EXPECT_EQ(ReminderError::invalid_response(P::WalkingOut).text(), "cannot respond to reminder from phase WalkingOut");
  EXPECT_EQ(ReminderError::invalid_panel_hidden(P::HidingHud).text(),
            "cannot hide reminder panel from phase HidingHud");
  EXPECT_EQ(phase_debug_name(P::RevealingHud), "RevealingHud");
  EXPECT_EQ(phase_json_name(P::RevealingHud), "revealingHud");
}

TEST(ReminderAnimationCommand, CompactFormInKeyOrder) {
  // The UUID goes in with upper-case digits and comes out in lower case, and a squatCycles of zero
  // is still written instead of being left out.
  ReminderAnimationCommand c{*support::Uuid::parse("0B3C7A9E-5F0D-4C1E-9A2B-3C4D5E6F7A8B"), ReminderPhase::WalkingIn,
                             true, domain::CharacterSize::Small, 0};
  EXPECT_EQ(to_json(c),
            "{\"reminderId\":\"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\",\"phase\":\"walkingIn\",\"preview\":true,"
            "\"characterSize\":\"small\",\"squatCycles\":0}");
  c.phase = ReminderPhase::Squatting;
  c.preview = false;
  c.character_size = domain::CharacterSize::Big;
  c.squat_cycles = 10;
  EXPECT_EQ(to_json(c),
            "{\"reminderId\":\"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\",\"phase\":\"squatting\",\"preview\":false,"
            "\"characterSize\":\"big\",\"squatCycles\":10}");
}

TEST(ReminderResponse, OnlyTheExactLowerCaseWordsAreAccepted) {
  EXPECT_EQ(read_reminder_response("log").value(), ReminderResponse::Log);
  EXPECT_EQ(read_reminder_response("dismiss").value(), ReminderResponse::Dismiss);
  // A wrong capital, an unknown word, a number and a JSON null: both the type and the text are
  // checked, and each failure must name the two accepted words.
  for (const nlohmann::json& bad : {nlohmann::json("Log"), nlohmann::json("skip"), nlohmann::json(1), nlohmann::json()}) {
    auto r = read_reminder_response(bad);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_NE(r.error().find("`log` or `dismiss`"), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace tovarindle::reminder
