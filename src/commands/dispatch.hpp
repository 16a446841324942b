#pragma once

// The one handler of every command the pages invoke: finds the command by its
// exact name, runs main-thread commands inside the handler and the others as
// tasks on the runtime, reads shared objects and then arguments in table
// order before the body runs, and answers with the body's JSON result, its
// {"code", "message"} rejection, or a plain text for a call turned away.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api/application.hpp"

namespace tovarindle::commands {

enum class Runs { MainThread, Async };

struct CommandEntry {
  std::string_view name;
  Runs runs;
  bool takes_mutation_lock = false;
  // Takes its place at the character service's operation lock on arrival.
  bool takes_operation_lock = false;
};

// The table, in its documented order.
const std::vector<CommandEntry>& command_table();

// Where the handler finds the application once setup has it (held weakly, so
// the shell's own handler does not keep the shell alive).
class ApplicationSlot {
 public:
  void bind(const shell::AppHandle& app);
  shell::AppHandle get() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<shell::Application> app_;
};

inline constexpr const char* kApplicationNotReady = "the application is not ready to run commands";

// Handles one call against the application; false for a name not in the table.
bool handle_command(const shell::AppHandle& app, const shell::Call& call, const shell::Reply& reply);

// The handler to register with the shell.
shell::CommandHandler command_handler(std::shared_ptr<ApplicationSlot> slot);

}  // namespace tovarindle::commands
