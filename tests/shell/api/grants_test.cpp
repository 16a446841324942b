/*
 * Checks what a page may ask of the shell: which window may run a command, which address it may
 * open, which events it may emit, and that a call gets a single answer. The address test feeds the
 * entries returned by check into check_open_url, so command lookup and scope comparison are
 * covered as one chain. The three tests driven by a case table set a SCOPED_TRACE per case, so a
 * failure names its row.
 */
#include <gtest/gtest.h>

#include <thread>

#include "shell/api/commands.hpp"
#include "shell/api/events.hpp"
#include "shell/api/grants.hpp"
#include "shell/api/state_registry.hpp"

namespace tovarindle::shell {
namespace {

// The command granted to two windows is the one that shows filtering: two entries go in, and a
// check from reminder returns just its own. A nullopt scope puts no address list on an entry,
// while open_url gets two exact addresses.
GrantTable sample_table() {
  UrlScope scope{{"https://example.test/support", "https://example.test/privacy"}};
  return GrantTable({
      {"save_settings", {{"main", std::nullopt}}},
      {"get_selected_character_assets", {{"main", std::nullopt}, {"reminder", std::nullopt}}},
      {std::string(kOpenUrlCommand), {{"main", scope}}},
  });
}

TEST(GrantTable, KeepsOnlyTheCallingWindowsEntriesFromEmbeddedPages) {
  struct Case {
    std::string command, label;
    PageOrigin origin;
    std::optional<std::size_t> kept;  // none: refused
  };
  // Name and label must match to the letter: a capital, a trailing space or "Main" is enough for a
  // refusal. The third case has the right name and window and fails on the page's origin alone.
  const std::vector<Case> cases = {
      {"save_settings", "main", PageOrigin::Embedded, 1},
      {"save_settings", "reminder", PageOrigin::Embedded, std::nullopt},
      {"save_settings", "main", PageOrigin::Other, std::nullopt},
      {"get_selected_character_assets", "reminder", PageOrigin::Embedded, 1},
      {"no_such_command", "main", PageOrigin::Embedded, std::nullopt},
      {"Save_settings", "main", PageOrigin::Embedded, std::nullopt},
      {"save_settings ", "main", PageOrigin::Embedded, std::nullopt},
      {"save_settings", "Main", PageOrigin::Embedded, std::nullopt},
  };
  const GrantTable table = sample_table();
  // Refusals quote at most 80 characters of the name and then an ellipsis, so a page that sends
  // 100,000 characters does not get an error text of that size back.
  const std::string long_name(100'000, 'n');
  EXPECT_EQ(table.check(long_name, "main", PageOrigin::Embedded).error(),
            "Command " + long_name.substr(0, 80) + "\u2026 not allowed by ACL");
  EXPECT_EQ(not_found_text(long_name), "Command " + long_name.substr(0, 80) + "\u2026 not found");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.label);
    auto result = table.check(c.command, c.label, c.origin);
    if (c.kept) {
      // ASSERT rather than EXPECT, because reading size() or front() from a refused or empty
      // result would be undefined behaviour.
      ASSERT_TRUE(result.has_value());
      ASSERT_EQ(result->size(), *c.kept);
      EXPECT_EQ(result->front().window, c.label);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

TEST(OpenUrl, OpensOnlyAnExactlyAllowedAddressWithoutAProgram) {
  auto grants = *sample_table().check(kOpenUrlCommand, "main", PageOrigin::Embedded);
  struct Case {
    Json args;
    std::string error;  // empty: allowed
  };
  // The whole address is compared, so an added query or fragment makes an allowed one fail. A null
  // "with" counts as absent, while a named program is refused even for an allowed address. In the
  // last case the fixed prefix is 21 characters long, so 59 letters fill the cut at 80.
  const std::vector<Case> cases = {
      {{{"url", "https://example.test/support"}}, ""},
      {{{"url", "https://example.test/privacy"}, {"with", nullptr}}, ""},
      {{{"url", "https://example.test/support?x=1"}}, "Not allowed to open url https://example.test/support?x=1"},
      {{{"url", "https://example.test/support#top"}}, "Not allowed to open url https://example.test/support#top"},
      {{{"url", "https://example.test/"}}, "Not allowed to open url https://example.test/"},
      {{{"url", "https://example.test/support"}, {"with", "firefox"}},
       "Not allowed to open url https://example.test/support with another program"},
      {Json::object(), "invalid args `url` for command `plugin:opener|open_url`: missing field `url`"},
      {{{"url", 5}}, "invalid args `url` for command `plugin:opener|open_url`: expected a string"},
      {{{"url", "https://example.test/" + std::string(100'000, 'p')}},
       "Not allowed to open url https://example.test/" + std::string(80 - 21, 'p') + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto status = check_open_url(grants, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), c.error);
    }
  }
  // A grant without a scope admits no address.
  EXPECT_FALSE(check_open_url({{"main", std::nullopt}}, Json{{"url", "https://example.test/support"}}));
}

TEST(PageEmit, AllowsOnlyTheWarningTextAndThePanelsHiddenReport) {
  struct Case {
    std::string label, event;
    Json payload;
    bool allowed;
  };
  // Event name, sending window and payload type all count: the warning needs a text, and the
  // hidden report is accepted from reminder but not from main.
  const std::vector<Case> cases = {
      {"main", "application-warning", "text", true},
      {"reminder", "application-warning", "text", true},
      {"reminder", "application-warning", Json{{"message", "x"}}, false},
      {"reminder", "reminder-panel-hidden", Json{{"reminderId", "x"}}, true},
      {"main", "reminder-panel-hidden", Json{{"reminderId", "x"}}, false},
      {"reminder", "dashboard-changed", nullptr, false},
      {"main", "Application-warning", "text", false},
      {"main", std::string(100'000, 'e'), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " " + c.event);
    auto status = check_page_emit(c.label, c.event, c.payload);
    EXPECT_EQ(status.has_value(), c.allowed);
    if (!status) {
      EXPECT_FALSE(status.error().empty());
      // Holds for the 100,000-character event name too, so the refusal has to shorten what it
      // quotes.
      EXPECT_LT(status.error().size(), 200u);
    }
  }
}

TEST(Reply, TakesOnlyTheFirstAnswerEvenAcrossThreads) {
  std::vector<Answer> answers;
  std::mutex mutex;
  Reply reply([&](Answer a) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(a));
  });
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // resolve returns true just for the call whose answer was taken, so won counts winners while
      // answers counts deliveries; both must be one.
      if (reply.resolve(Json(i))) ++won;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(answers.size(), 1u);
  // A different kind of answer is also too late: once resolved, a rejection returns false.
  EXPECT_FALSE(reply.reject_text("late"));
  EXPECT_TRUE(reply.answered());
}

TEST(Reply, RejectionKeepsCodeBeforeMessage) {
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(rejection_json({"storage", "failed"}).dump(), R"({"code":"storage","message":"failed"})");
}

TEST(StateRegistry, HoldsOneValuePerTypeAndKeepsTheFirst) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_get<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
  // The second int is turned down and the stored 1 stays, while a string has its own slot because
  // the type is the key.
  EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(registry.manage(std::make_shared<std::string>("x")));
  EXPECT_EQ(*registry.try_get<int>(), 1);
  EXPECT_EQ(*registry.try_get<std::string>(), "x");
  registry.clear();
  EXPECT_FALSE(registry.contains<int>());
}

}  // namespace
}  // namespace tovarindle::shell
