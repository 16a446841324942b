#pragma once

#include <string>

#include "support/result.hpp"

namespace tovarindle::repository {

// The local store's error.
class RepositoryError {
 public:
  enum class Kind { Io, Json, Validation, StatePoisoned, LogsNotLoaded };

  static RepositoryError io(std::string description) { return RepositoryError(Kind::Io, std::move(description)); }
  static RepositoryError json(std::string description) { return RepositoryError(Kind::Json, std::move(description)); }
  static RepositoryError validation(std::string store, std::string message) {
    RepositoryError e(Kind::Validation, {});
    e.store_ = std::move(store);
    e.message_ = std::move(message);
    return e;
  }
  static RepositoryError state_poisoned() { return RepositoryError(Kind::StatePoisoned, {}); }
  static RepositoryError logs_not_loaded() { return RepositoryError(Kind::LogsNotLoaded, {}); }

  Kind kind() const { return kind_; }
  // Io, Json: the carried error's description.
  const std::string& description() const { return description_; }
  // Validation: "settings.json", "logs.json", "scheduler.json" or "squat log".
  const std::string& store() const { return store_; }
  // Validation: the rule's message.
  const std::string& message() const { return message_; }

  // The fixed text, e.g. "repository I/O failed: {description}".
  std::string text() const;
  // Names the variant: Io(...), Json(...), Validation { store: ..., message: ... }, StatePoisoned, LogsNotLoaded.
  std::string debug() const;
  // For Io and Json "repository I/O failed" / "repository JSON failed" caused
  // by the carried error (its chain is the text); the text for the others.
  support::Error to_error() const;

  friend bool operator==(const RepositoryError&, const RepositoryError&) = default;

 private:
  RepositoryError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
  std::string store_;
  std::string message_;
};

inline support::Error to_error(const RepositoryError& e) { return e.to_error(); }

}  // namespace tovarindle::repository
