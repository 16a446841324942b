/*
 * Turns errors from the reminder state and the character service into the code and message a
 * command returns, and writes that pair as JSON. The mappings keep no state, so they can be called
 * from any command body.
 */
#include "commands/command_error.hpp"

#include <variant>

namespace tovarindle::commands {

using character_service::CharacterServiceError;

shell::Json to_json(const CommandError& error) {
  shell::Json out = shell::Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

// Asks the error for its alternatives in turn; when neither is present, what remains is reported
// as the poisoned lock. Both storage failures share one code and differ only in the message.
CommandError map_reminder_error(const state::ReminderResponseError& error) {
  if (const auto* reminder = error.reminder()) return {"no_active_reminder", reminder->text()};
  if (const auto* repository = error.repository()) {
    return {"storage", "failed to log reminder squats: " + repository->text()};
  }
  return {"storage", "failed to update reminder state: state lock is poisoned"};
}

// Gives fixed texts only, so no detail of the underlying failure reaches the page. There is no
// default branch: a compiler that warns about unhandled enumerators can then point out a new one,
// which would otherwise quietly get the general message at the end.
CommandError map_character_service_error(CharacterServiceError error) {
  switch (error) {
    case CharacterServiceError::Validation:
      return {"character", "Check the character details and try again."};
    case CharacterServiceError::InvalidPrompt:
      return {"invalid_prompt", "The description contains unsupported characters. Revise it and try again."};
    case CharacterServiceError::UnsafeRequest:
      return {"unsafe_request", "These character details cannot be submitted. Revise them and try again."};
    case CharacterServiceError::InvalidReference:
      return {"invalid_reference", "The reference image could not be read. Choose another PNG or JPEG image."};
    case CharacterServiceError::ReferenceTooLarge:
      return {"reference_too_large", "Reference image must be 8 MB or smaller."};
    case CharacterServiceError::UnsupportedReferenceFormat:
      return {"unsupported_reference_format", "Choose a PNG or JPEG reference image."};
    case CharacterServiceError::InvalidReferenceDimensions:
      return {"invalid_reference_dimensions", "The reference image is too large to process. Choose a smaller image."};
    case CharacterServiceError::InputsLocked:
      return {"inputs_locked", "Character creation has already started, so these details can no longer be changed."};
    case CharacterServiceError::Vault:
      return {"credential_vault", "Secure credential storage is unavailable. Unlock it before continuing."};
    case CharacterServiceError::Network:
      return {"network", "The character service could not be reached."};
    case CharacterServiceError::Package:
      return {"character_package", "The signed character package could not be verified."};
    case CharacterServiceError::NotReady:
      return {"not_ready", "This character is not ready to import yet. Try again later."};
    // Leaves the switch for the general text below, which shares its code with Validation but not
    // its message.
    case CharacterServiceError::Character:
      break;
  }
  return {"character", "The character operation could not be completed. Try again or contact support."};
}

}  // namespace tovarindle::commands
