#pragma once

// The error of every command: a short fixed code and a message for people,
// sent to the page as {"code", "message"}.

#include <string>

#include <tl/expected.hpp>

#include "character_service/service_error.hpp"
#include "shell/api/types.hpp"
#include "state/app_state.hpp"

namespace tovarindle::commands {

struct CommandError {
  std::string code;
  std::string message;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

template <class T = void>
using CommandResult = tl::expected<T, CommandError>;

inline tl::unexpected<CommandError> command_error(std::string code, std::string message) {
  return tl::unexpected(CommandError{std::move(code), std::move(message)});
}

// {"code": ..., "message": ...} in that order.
shell::Json to_json(const CommandError& error);

CommandError map_reminder_error(const state::ReminderResponseError& error);
CommandError map_character_service_error(character_service::CharacterServiceError error);

}  // namespace tovarindle::commands
