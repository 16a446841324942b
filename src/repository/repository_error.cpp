#include "repository/repository_error.hpp"

namespace tovarindle::repository {

std::string RepositoryError::text() const {
  switch (kind_) {
    case Kind::Io: return "repository I/O failed: " + description_;
    case Kind::Json: return "repository JSON failed: " + description_;
    case Kind::Validation: return store_ + " failed validation: " + message_;
    case Kind::StatePoisoned: return "repository state lock is poisoned";
    case Kind::LogsNotLoaded: return "logs are not loaded; call LocalRepository::load first";
  }
  return {};
}

std::string RepositoryError::debug() const {
  switch (kind_) {
    case Kind::Io: return "Io(" + description_ + ")";
    case Kind::Json: return "Json(" + description_ + ")";
    case Kind::Validation: return "Validation { store: \"" + store_ + "\", message: \"" + message_ + "\" }";
    case Kind::StatePoisoned: return "StatePoisoned";
    case Kind::LogsNotLoaded: return "LogsNotLoaded";
  }
  return {};
}

support::Error RepositoryError::to_error() const {
  // The carried error is the cause, so the message leaves it out: the chain
  // reads like the text and names the cause once.
  if (kind_ == Kind::Io) return support::Error("repository I/O failed", support::Error(description_));
  if (kind_ == Kind::Json) return support::Error("repository JSON failed", support::Error(description_));
  return support::Error(text());
}

}  // namespace tovarindle::repository
