#pragma once

// The error of every character library operation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "support/fs.hpp"
#include "support/result.hpp"

namespace tovarindle::character::library {

struct CharacterLibraryError {
  enum class Kind : std::uint8_t { Io, Invalid };

  Kind kind = Kind::Io;
  std::error_code io;       // the operating-system error of an Io error
  std::string_view message; // the fixed message of an Invalid error
  std::string step;         // an Io error's step and path, e.g. "read /data/characters/library.json"

  // `operation` on `path`, e.g. ("read", ".../library.json").
  static CharacterLibraryError from_io(std::string_view operation, const std::filesystem::path& path,
                                       std::error_code code) {
    return {Kind::Io, code, {}, std::string(operation) + " " + path.string()};
  }
  static CharacterLibraryError invalid(std::string_view fixed_message) {
    return {Kind::Invalid, {}, fixed_message, {}};
  }

  bool is_invalid(std::string_view fixed_message) const {
    return kind == Kind::Invalid && message == fixed_message;
  }

  // What users see: the cause of an Io error is not named here.
  std::string display() const {
    if (kind == Kind::Io) return "character library I/O failed";
    return "character library is invalid: " + std::string(message);
  }

  // An Io error's cause: the step, its path and the system's reason.
  std::string cause() const { return step + ": " + support::IoError{{}, {}, io}.describe(); }

  // The display text followed by the cause, for standard error.
  std::string detail() const {
    if (kind == Kind::Io) return display() + ": " + cause();
    return display();
  }
};

// As a support error: the display text, with the step and the
// operating-system error as its cause for an Io error.
inline support::Error to_error(const CharacterLibraryError& e) {
  if (e.kind == CharacterLibraryError::Kind::Io) return support::Error(e.display(), support::Error(e.cause()));
  return support::Error(e.display());
}

}  // namespace tovarindle::character::library
