#pragma once

// The error of every character library operation.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace tovarindle::character::library {

struct CharacterLibraryError {
  enum class Kind : std::uint8_t { Io, Invalid };

  Kind kind = Kind::Io;
  std::error_code io;       // the operating-system error of an Io error
  std::string_view message; // the fixed message of an Invalid error

  static CharacterLibraryError from_io(std::error_code code) { return {Kind::Io, code, {}}; }
  static CharacterLibraryError invalid(std::string_view fixed_message) {
    return {Kind::Invalid, {}, fixed_message};
  }

  bool is_invalid(std::string_view fixed_message) const {
    return kind == Kind::Invalid && message == fixed_message;
  }

  // What users see: the cause of an Io error is not named here.
  std::string display() const {
    if (kind == Kind::Io) return "character library I/O failed";
    return "character library is invalid: " + std::string(message);
  }

  // The display text followed by the operating-system cause, for standard error.
  std::string detail() const {
    if (kind == Kind::Io) return display() + ": " + io.message();
    return display();
  }
};

// As a support error: the display text, with the operating-system error as
// its cause for an Io error.
inline support::Error to_error(const CharacterLibraryError& e) {
  if (e.kind == CharacterLibraryError::Kind::Io) return support::Error(e.display(), support::Error(e.io.message()));
  return support::Error(e.display());
}

}  // namespace tovarindle::character::library
