/*
 * Lets a test send a command as a page would, then read back both the answer and the side effects.
 * A call is built from a name and arguments, run through the dispatcher on the fake's main thread,
 * and waited for through a promise that the reply fills, from whichever thread answers. Meanwhile
 * the hooks turn each effect into one line of text, so a test can compare exact sequences. The
 * free functions at the end sort an answer by its kind and give none for the other kinds.
 */
#pragma once

// A command service over a real AppState in a temporary directory, recording
// hooks, and the fake shell that runs the commands.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/service.hpp"
#include "shell/fake/fake_shell.hpp"
#include "state/core_fakes.hpp"
#include "updates/controller.hpp"

namespace tovarindle::testcommands {

using scheduler::ReconcileReason;
using support::Uuid;

// Each hook notes its call before it looks at a failure setting, so a refused call still appears
// in calls(). The mutex covers the notes and the thread flag but not the failure settings or
// on_publish, so set those before the command starts.
class RecordingHooks final : public commands::CommandHooks {
 public:
  explicit RecordingHooks(shell::Application* app = nullptr) : app_(app) {}

  commands::CommandResult<> present_reminder(const Uuid& id) override {
    note("present " + id.to_string());
    if (present_failure) return commands::command_error("window", "failed to present reminder: " + *present_failure);
    return {};
  }
  commands::CommandResult<> replace_reminder(const Uuid& previous, const Uuid& next) override {
    note("replace " + previous.to_string() + " " + next.to_string());
    if (present_failure) return commands::command_error("window", "failed to replace reminder: " + *present_failure);
    return {};
  }
  commands::CommandResult<> emit_application_warning(std::string_view text) override {
    note("emit " + std::string(text));
    if (emit_failure) return commands::command_error("window", "failed to emit application warning: " + *emit_failure);
    return {};
  }
  void reconcile(ReconcileReason reason) override { note("reconcile " + std::to_string(static_cast<int>(reason))); }
  std::vector<std::string> publish_dashboard() override {
    note("publish");
    // Runs after note has released the mutex, so the callback may itself use calls() or clear()
    // without a deadlock.
    if (on_publish) on_publish();
    return {};
  }
  shell::Status begin_reminder_exit(const Uuid& id) override {
    note("begin_exit " + id.to_string());
    if (exit_failure) return shell::fail(*exit_failure);
    return {};
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether any call ran on the main thread.
  bool ran_on_main() const {
    std::lock_guard lock(mutex_);
    return ran_on_main_;
  }
  // Forgets the calls but not ran_on_main_, which therefore covers the whole life of the hooks.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::optional<std::string> present_failure;
  std::optional<std::string> emit_failure;
  std::optional<std::string> exit_failure;
  std::function<void()> on_publish;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Once set, the flag stays set. Without an application it can't be set, so a false answer then
    // proves nothing.
    if (app_ && app_->is_main_thread()) ran_on_main_ = true;
  }

  shell::Application* app_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  bool ran_on_main_ = false;
};

// Builds the same text that the reconcile hook notes, so that tests needn't know the enum's
// numbers.
inline std::string reconciled(ReconcileReason reason) { return "reconcile " + std::to_string(static_cast<int>(reason)); }

// Monday 6 May 2024, 10:30 in Berlin, reminders every hour 9:00-17:00 on weekdays.
// An update backend whose feed cannot be reached.
struct UnreachableFeed final : updates::UpdateBackend {
  updates::UpdateResult<std::shared_ptr<updates::InstallableUpdate>> check() override {
    return tl::unexpected(std::string("feed unreachable"));
  }
  updates::UpdateResult<> emit_update_available(const updates::UpdateInfo&) override { return {}; }
  void request_restart() override {}
};

struct CommandFixture : testcore::StateFixture {
  // The order of these members matters: the hooks take a raw pointer from the shell, and the
  // service takes the hooks and the base fixture's state, so each must be built after what it
  // uses.
  shell::fake::FakeShellOwner shell = shell::fake::FakeShell::create({}, options());
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>(shell.get().get());
  std::shared_ptr<commands::CommandService> service = commands::CommandService::create(state, hooks);

  CommandFixture() : StateFixture(testcore::zone("Europe/Berlin"), testcore::wall(2024, 5, 6, 10, 30)) {
    // Commands find the service and the state among the shell's managed objects. A command that
    // needs one that isn't managed here is turned away, unless a derived fixture adds it.
    shell->state().manage(service);
    shell->state().manage(state);
  }

  static shell::fake::FakeOptions options() {
    shell::fake::FakeOptions o;
    o.windows = {"main", "reminder"};
    return o;
  }

  // Runs the handler on the fake's main thread and waits for the answer;
  // none when the handler did not take the call.
  std::optional<shell::Answer> invoke(const std::string& name, shell::Json args = shell::Json::object()) {
    return invoke_call(shell::Call{name, "main", std::move(args), {}});
  }

  // As a page's message arrives when its arguments are too large for a tree:
  // as text only.
  std::optional<shell::Answer> invoke_text(const std::string& name, std::string args_text) {
    return invoke_call(shell::Call{name, "main", shell::Json::object(), {},
                                   std::make_shared<const std::string>(std::move(args_text))});
  }

  std::optional<shell::Answer> invoke_call(shell::Call call) {
    const std::string name = call.name;
    // The callback shares ownership of the promise, so an answer that comes after the timeout
    // below still finds it alive.
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto answered = promise->get_future();
    shell::Reply reply([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    // on_main hands back the handler's result, so the lambda has finished by then and may capture
    // locals by reference.
    bool handled = shell->on_main([&] { return commands::handle_command(shell.handle(), call, reply); });
    if (!handled) return std::nullopt;
    // Generous: a message of tens of megabytes takes over a minute in the sanitizer build.
    if (answered.wait_for(std::chrono::seconds(300)) != std::future_status::ready) {
      // An unhandled call also returns none; the recorded failure is what tells a timeout apart
      // from it.
      ADD_FAILURE() << "no answer to " << name;
      return std::nullopt;
    }
    return answered.get();
  }

  domain::DashboardSnapshot snap() { return state->snapshot().value(); }
  std::string warning() { return snap().warning.value_or(""); }
};

// A command that answers with JSON null gives a filled optional holding null, which is different
// from the empty optional for a missing or rejected answer.
inline std::optional<shell::Json> resolved(const std::optional<shell::Answer>& answer) {
  if (!answer) return std::nullopt;
  auto* r = std::get_if<shell::Resolved>(&*answer);
  if (!r) return std::nullopt;
  return r->value;
}
inline std::optional<commands::CommandError> rejected(const std::optional<shell::Answer>& answer) {
  if (!answer) return std::nullopt;
  auto* r = std::get_if<shell::Rejected>(&*answer);
  if (!r) return std::nullopt;
  return commands::CommandError{r->code, r->message};
}
// Plain text and code-with-message rejections are separate kinds: an answer that gives a value
// here gives none from rejected, and the other way round. Tests use this to tell which stage
// refused a call.
inline std::optional<std::string> rejected_text(const std::optional<shell::Answer>& answer) {
  if (!answer) return std::nullopt;
  auto* r = std::get_if<shell::RejectedText>(&*answer);
  if (!r) return std::nullopt;
  return r->text;
}

}  // namespace tovarindle::testcommands
