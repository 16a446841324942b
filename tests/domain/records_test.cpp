/*
 * Pins the rules and the exact JSON text of the settings, log and scheduler records and of the
 * dashboard snapshot. The validation tests edit a good record and compare the first error message,
 * with an empty string standing for success. The reading tests feed JSON text in and check which
 * shapes are accepted, while the writing tests compare whole strings, so key order and whitespace
 * count. Reading and validating are separate steps: a record may be read and still break a rule
 * that only validation checks.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "domain/dashboard.hpp"
#include "domain/json_forms.hpp"

namespace tovarindle::domain {
namespace {

// Starts from default settings, so a row states just what it changes. The parameter is a plain
// function pointer, which means the lambdas passed in cannot capture anything.
Settings with(void (*edit)(Settings&)) {
  Settings s;
  edit(s);
  return s;
}

TEST(SettingsValidation, RulesRunInOrderAndStopAtTheFirstFailure) {
  struct Case {
    const char* name;
    Settings settings;
    std::string expected;  // empty: passes
  };
  // Rows that break two or more rules fix the order: schema 2 with day 9 and interval 1 reports
  // the schema, and day 0 with interval 30 reports the day. The passing rows mark what is allowed
  // on purpose: no days at all, a repeated day, a start equal to the end, and a range over
  // midnight such as 1320 to 120, which is 22:00 to 02:00. Minute 1439 is the last one accepted.
  const std::vector<Case> cases = {
      {"defaults", Settings{}, ""},
      {"no days", with([](Settings& s) { s.active_days.clear(); }), ""},
      {"repeated day", with([](Settings& s) { s.active_days = {3, 3}; }), ""},
      {"overnight", with([](Settings& s) { s.start_minutes = 1320, s.end_minutes = 120; }), ""},
      {"start equals end", with([](Settings& s) { s.start_minutes = s.end_minutes = 600; }), ""},
      {"last minute", with([](Settings& s) { s.start_minutes = s.end_minutes = 1439; }), ""},
      {"interval 45", with([](Settings& s) { s.interval_minutes = 45; }), ""},
      {"day 0", with([](Settings& s) { s.active_days = {1, 0}; }), "activeDays must contain ISO weekdays 1 through 7"},
      {"day 8", with([](Settings& s) { s.active_days = {8}; }), "activeDays must contain ISO weekdays 1 through 7"},
      {"start 1440", with([](Settings& s) { s.start_minutes = 1440; }), "startMinutes and endMinutes must be below 1440"},
      {"end 1440", with([](Settings& s) { s.end_minutes = 1440; }), "startMinutes and endMinutes must be below 1440"},
      {"interval 30", with([](Settings& s) { s.interval_minutes = 30; }), "intervalMinutes must be 45 or 60"},
      {"interval 0", with([](Settings& s) { s.interval_minutes = 0; }), "intervalMinutes must be 45 or 60"},
      {"schema first", with([](Settings& s) { s.schema_version = 2, s.active_days = {9}, s.interval_minutes = 1; }),
       "unsupported settings schema"},
      {"day before interval", with([](Settings& s) { s.active_days = {0}, s.interval_minutes = 30; }),
       "activeDays must contain ISO weekdays 1 through 7"},
  };
  for (const Case& c : cases) {
    auto r = Settings::validate(c.settings);
    // Success maps to an empty string, so one comparison covers both outcomes and an unexpected
    // error shows its text.
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name;
  }
}

// The UUID text must parse, since the result is dereferenced unchecked. The date and quantity are
// stored as given, which lets tests build entries that validation refuses.
SquatLog entry(const char* uuid, const char* date, std::uint8_t quantity = 10) {
  SquatLog e;
  e.id = *support::Uuid::parse(uuid);
  e.timestamp_ms = 1'700'000'000'000;
  e.local_date = date;
  e.quantity = quantity;
  return e;
}

// The two ids differ only in the first digit of the third group, the UUID version: 4 here, 1
// below.
constexpr const char* kV4 = "0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b";
constexpr const char* kV1 = "0b3c7a9e-5f0d-1c1e-9a2b-3c4d5e6f7a8b";

TEST(SquatLogValidation, QuantityThenVersionThenDate) {
  struct Case {
    SquatLog e;
    std::string expected;
  };
  // The row with quantity 12 and a version 1 id shows that quantity is checked before the id.
  // Dates are held to the calendar as well as the pattern: 29 February passes in 2024 and fails in
  // 2023, and one digit too few or too many fails.
  const std::vector<Case> cases = {
      {entry(kV4, "2024-02-29"), ""},
      {entry(kV4, "0000-01-01"), ""},
      {entry("0b3c7a9e-5f0d-4c1e-0a2b-3c4d5e6f7a8b", "2024-01-01"), ""},  // variant bits are not checked
      {entry(kV1, "2024-01-01", 12), "quantity must be 10"},
      {entry(kV1, "2024-01-01"), "id must be a UUID v4"},
      {entry(kV4, "2023-02-29"), "localDate must be a valid YYYY-MM-DD date"},
      {entry(kV4, "2024-2-09"), "localDate must be a valid YYYY-MM-DD date"},
      {entry(kV4, "2024/02/09"), "localDate must be a valid YYYY-MM-DD date"},
      {entry(kV4, "2024-13-01"), "localDate must be a valid YYYY-MM-DD date"},
      {entry(kV4, "2024-04-31"), "localDate must be a valid YYYY-MM-DD date"},
      {entry(kV4, "2024-02-290"), "localDate must be a valid YYYY-MM-DD date"},
  };
  for (const Case& c : cases) {
    auto r = SquatLog::validate(c.e);
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.e.local_date;
  }
}

TEST(StoreValidation, SchemaFirstThenTheFirstFailingEntryUnchanged) {
  LogsStore store;
  store.schema_version = 0;
  // This entry is wrong in id, date and quantity, yet the schema error must win.
  store.logs = {entry(kV1, "bad", 9)};
  EXPECT_EQ(LogsStore::validate(store).error(), "unsupported logs schema");
  store.schema_version = 1;
  // The second and third entries are both invalid. The second one's message comes back as it is,
  // with no index or prefix added.
  store.logs = {entry(kV4, "2024-01-01"), entry(kV4, "2024-01-01", 9), entry(kV1, "2024-01-01")};
  EXPECT_EQ(LogsStore::validate(store).error(), "quantity must be 10");

  SchedulerPersistence p;
  // A negative time is valid here; the schema version is what makes this record fail below.
  p.paused_until_ms = -5;
  EXPECT_TRUE(SchedulerPersistence::validate(p));
  p.schema_version = 3;
  EXPECT_EQ(SchedulerPersistence::validate(p).error(), "unsupported scheduler schema");
}

// Files use two-space indentation, one array element a line and no newline at the end. An empty
// list stays on its line as [], and an unset pause is written as null rather than left out. The
// default hours, 540 and 1020, are 09:00 and 17:00.
TEST(RecordFiles, DefaultsAreWrittenByteForByte) {
  EXPECT_EQ(*to_json(Settings::defaults()),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"activeDays\": [\n"
            "    1,\n    2,\n    3,\n    4,\n    5\n"
            "  ],\n"
            "  \"startMinutes\": 540,\n"
            "  \"endMinutes\": 1020,\n"
            "  \"intervalMinutes\": 60,\n"
            "  \"characterSize\": \"small\",\n"
            "  \"launchAtLogin\": false,\n"
            "  \"onboardingCompleted\": false\n"
            "}");
  EXPECT_EQ(*to_json(LogsStore::defaults()), "{\n  \"schemaVersion\": 1,\n  \"logs\": []\n}");
  EXPECT_EQ(*to_json(SchedulerPersistence::defaults()), "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}");

  LogsStore one;
  one.logs = {entry(kV4, "2024-01-02")};
  // Set by hand because entry() leaves the source at its default, which is written as "manual".
  one.logs[0].source = SquatLogSource::Reminder;
  EXPECT_EQ(*to_json(one),
            "{\n  \"schemaVersion\": 1,\n  \"logs\": [\n    {\n"
            "      \"id\": \"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\",\n"
            "      \"timestampMs\": 1700000000000,\n"
            "      \"localDate\": \"2024-01-02\",\n"
            "      \"quantity\": 10,\n"
            "      \"source\": \"reminder\"\n"
            "    }\n  ]\n}");
}

// Both arguments are spliced in as raw JSON: size needs its own quotes, and extra must begin with
// a comma because it lands just before the closing brace.
std::string settings_json(const std::string& size = "\"small\"", const std::string& extra = "") {
  return "{\"schemaVersion\":1,\"activeDays\":[1,2],\"startMinutes\":540,\"endMinutes\":1020,"
         "\"intervalMinutes\":60,\"characterSize\":" +
         size + ",\"launchAtLogin\":false,\"onboardingCompleted\":true" + extra + "}";
}

TEST(RecordReading, ReadsAliasesSkipsUnknownKeysAndDropsThemOnWrite) {
  // "large" is read as Big and written back as "big", so an alias does not survive a save. The
  // unknown key appears twice with different types and is still skipped, whereas a repeated known
  // key is an error.
  auto large = read_settings(settings_json("\"large\"", ",\"theme\":{\"a\":[1,2]},\"theme\":3"));
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_EQ(large->character_size, CharacterSize::Big);
  const std::string written = *to_json(*large);
  EXPECT_NE(written.find("\"characterSize\": \"big\""), std::string::npos);
  EXPECT_EQ(written.find("theme"), std::string::npos);
  EXPECT_EQ(read_settings(settings_json("\"medium\""))->character_size, CharacterSize::Small);

  auto parsed = read_settings_argument(nlohmann::json::parse(settings_json("\"big\"")));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->active_days, (std::vector<std::uint8_t>{1, 2}));

  // A missing pause and an explicit null both read as unset, and whitespace after the closing
  // brace is accepted.
  for (const char* pause : {"", ",\"pausedUntilMs\":null"}) {
    auto p = read_scheduler_persistence(std::string("{\"schemaVersion\":1") + pause + "}\n\t \r\n");
    ASSERT_TRUE(p) << pause;
    EXPECT_FALSE(p->paused_until_ms);
    EXPECT_EQ(*to_json(*p), "{\n  \"schemaVersion\": 1,\n  \"pausedUntilMs\": null\n}");
  }
  EXPECT_EQ(*read_scheduler_persistence("{\"schemaVersion\":1,\"pausedUntilMs\":-12}")->paused_until_ms, -12);

  // The id is read in upper case and written in lower case. The date "x" gets through because
  // reading does not apply the calendar rule.
  auto upper = read_logs_store(
      "{\"schemaVersion\":1,\"logs\":[{\"id\":\"0B3C7A9E-5F0D-4C1E-9A2B-3C4D5E6F7A8B\",\"timestampMs\":-1,"
      "\"localDate\":\"x\",\"quantity\":10,\"source\":\"manual\",\"note\":null}]}");
  ASSERT_TRUE(upper) << upper.error().text();
  EXPECT_NE(to_json(*upper)->find("\"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\""), std::string::npos);
}

// Gives an empty string on success, so callers can test for acceptance and for a message in the
// same way.
std::string failure(const support::json::ReadResult<Settings>& r) { return r ? "" : r.error().text(); }

TEST(RecordReading, RejectsWhatTheRecordCannotHold) {
  const std::string no_login =
      "{\"schemaVersion\":1,\"activeDays\":[],\"startMinutes\":0,\"endMinutes\":0,\"intervalMinutes\":60,"
      "\"characterSize\":\"small\",\"onboardingCompleted\":true}";
  // rfind with position 0 matches only at the start of the text, so these checks pin the beginning
  // of a message and leave the rest, such as the column number, free.
  EXPECT_EQ(failure(read_settings(no_login)).rfind("missing field `launchAtLogin`", 0), 0u);
  EXPECT_EQ(failure(read_settings(settings_json("\"small\"", ",\"startMinutes\":3"))).rfind(
                "duplicate field `startMinutes` at line 1 column ", 0),
            0u);
  EXPECT_EQ(failure(read_settings(settings_json("\"huge\""))).rfind(
                "unknown variant `huge`, expected one of `medium`, `small`, `big`, `large`", 0),
            0u);
  EXPECT_EQ(failure(read_settings(settings_json() + " x")).rfind("trailing characters at line 1 column ", 0), 0u);
  EXPECT_EQ(failure(read_settings(settings_json() + "\n")), "");
  // A day must be a JSON integer that fits eight bits: 256 is one too large, and 1.0 and 1e0 are
  // refused although they equal 1.
  for (const std::string& bad : {std::string("[1,256]"), std::string("[1.0]"), std::string("[1e0]"),
                                 std::string("[-1]"), std::string("[\"1\"]")}) {
    std::string text = settings_json();
    text.replace(text.find("[1,2]"), 5, bad);
    EXPECT_NE(failure(read_settings(text)), "") << bad;
  }
  EXPECT_NE(failure(read_settings("")), "");
  // A leading UTF-8 byte order mark is not skipped, so it makes the text unreadable.
  EXPECT_NE(failure(read_settings("\xEF\xBB\xBF" + settings_json())), "");
  EXPECT_NE(failure(read_settings("5")).find("expected struct Settings"), std::string::npos) << failure(read_settings("5"));
  // Missing settings are not filled in from the defaults.
  EXPECT_NE(failure(read_settings("{}")), "");

  // Variant names are case-sensitive.
  auto source = read_logs_store(
      "{\"schemaVersion\":1,\"logs\":[{\"id\":\"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\",\"timestampMs\":1,"
      "\"localDate\":\"x\",\"quantity\":10,\"source\":\"Manual\"}]}");
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().text().rfind("unknown variant `Manual`, expected `reminder` or `manual`", 0), 0u);
  // Unlike the date, the id is checked while reading, so text that is not a UUID fails here
  // already.
  EXPECT_FALSE(read_logs_store("{\"schemaVersion\":1,\"logs\":[{\"id\":\"nope\",\"timestampMs\":1,"
                               "\"localDate\":\"x\",\"quantity\":10,\"source\":\"manual\"}]}"));
  EXPECT_FALSE(read_logs_store("{\"schemaVersion\":1,\"logs\":[{\"id\":\"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\","
                               "\"timestampMs\":1,\"localDate\":\"x\",\"quantity\":256,\"source\":\"manual\"}]}"));
}

TEST(DashboardSnapshotJson, WritesAllNineKeysCompactWithNulls) {
  DashboardSnapshot s;
  s.app_version = "0.1.0";
  s.logs = {entry(kV4, "2024-01-02")};
  s.today_snack_count = 1;
  s.lifetime_squat_total = 10;
  EXPECT_EQ(to_json(s),
            "{\"appVersion\":\"0.1.0\",\"settings\":{\"schemaVersion\":1,\"activeDays\":[1,2,3,4,5],"
            "\"startMinutes\":540,\"endMinutes\":1020,\"intervalMinutes\":60,\"characterSize\":\"small\","
            "\"launchAtLogin\":false,\"onboardingCompleted\":false},\"logs\":[{\"id\":"
            "\"0b3c7a9e-5f0d-4c1e-9a2b-3c4d5e6f7a8b\",\"timestampMs\":1700000000000,\"localDate\":\"2024-01-02\","
            "\"quantity\":10,\"source\":\"manual\"}],\"todaySnackCount\":1,\"lifetimeSquatTotal\":10,"
            "\"nextReminderMs\":null,\"pausedUntilMs\":null,\"reminderVisible\":false,\"warning\":null}");
  s.next_reminder_ms = 5;
  s.paused_until_ms = -7;
  s.reminder_visible = true;
  // The newline must come out escaped, and the byte FF, which can't occur in UTF-8, must become
  // the replacement character U+FFFD, bytes EF BF BD.
  s.warning = "a\nb \xFF";
  const std::string text = to_json(s);
  EXPECT_NE(text.find("\"nextReminderMs\":5,\"pausedUntilMs\":-7,\"reminderVisible\":true,"
                      "\"warning\":\"a\\nb \xEF\xBF\xBD\"}"),
            std::string::npos)
      << text;
}

// The snapshot has two routes to text, to_json and write_json through a compact Writer, and they
// must agree byte for byte. Any change to escaping or key order has to be made in both.
TEST(DashboardSnapshotJson, DirectFormEqualsTheWriterForAwkwardText) {
  DashboardSnapshot s;
  s.app_version = "v\"1\\ \x01\t\xC3\xA9";
  // The second date ends in C3, the first byte of a two-byte sequence whose second byte never
  // comes, right after a complete euro sign.
  s.logs = {entry(kV4, "2024-01-02"), entry(kV4, "q\"\n\xE2\x82\xAC\xC3")};
  s.logs[1].timestamp_ms = -42;
  s.logs[1].source = SquatLogSource::Reminder;
  s.settings.active_days.clear();
  // The largest unsigned and, below, the smallest signed 64-bit values catch a writer that goes
  // through a narrower or floating type.
  s.today_snack_count = 18'446'744'073'709'551'615u;
  s.paused_until_ms = std::numeric_limits<std::int64_t>::min();
  // ED A0 80 would encode a surrogate, which UTF-8 forbids; 7F is a control character that JSON
  // allows unescaped.
  s.warning = "x\r\ny\x7F\xED\xA0\x80";
  for (bool visible : {false, true}) {
    s.reminder_visible = visible;
    support::json::Writer out(support::json::Style::Compact);
    write_json(out, s);
    auto expected = std::move(out).finish();
    ASSERT_TRUE(expected) << expected.error().chain();
    EXPECT_EQ(to_json(s), *expected);
    // Equal output could still be wrong in both routes, so an independent parser must accept it
    // too.
    EXPECT_TRUE(nlohmann::json::accept(to_json(s)));
  }
}

}  // namespace
}  // namespace tovarindle::domain
