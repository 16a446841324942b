/*
 * Keeps secrets in a map keyed by account and kind. Each operation on stored entries checks its
 * arguments first and then hands a lambda to locked(), the one place that takes the mutex, looks
 * at broken_ and catches exceptions. A malformed account therefore yields InvalidInput even after
 * the vault has broken.
 */
#include "character_service/vault.hpp"

namespace tovarindle::character_service {

namespace {

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A kind value outside the enumeration falls through the switch and is refused.
bool is_valid_secret(CharacterCredentialKind kind, std::string_view secret) {
  switch (kind) {
    case CharacterCredentialKind::DraftCapability:
      return !secret.empty() && secret.size() <= kMaxVaultSecretBytes;
  }
  return false;
}

tl::unexpected<CredentialVaultError> error(CredentialVaultError e) { return tl::unexpected(e); }

}  // namespace

bool is_valid_vault_account(std::string_view account) {
  // The empty test has to come first, since front() on an empty view is undefined.
  if (account.empty() || account.size() > 128 || !is_lower_or_digit(account.front())) return false;
  for (char c : account.substr(1)) {
    if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

template <class T, class F>
VaultResult<T> SessionCharacterCredentialVault::locked(F&& body) {
  // broken_ is read and written only under this mutex, so a plain bool is enough.
  std::lock_guard lock(mutex_);
  if (broken_) return error(CredentialVaultError::StorageUnavailable);
  try {
    // Calling an empty std::function throws, which would break the vault on first use.
    if (inside_lock_) inside_lock_();
    return body();
  } catch (...) {
    // The map may be half changed; nothing is trusted from now on.
    broken_ = true;
    return error(CredentialVaultError::StorageUnavailable);
  }
}

VaultResult<void> SessionCharacterCredentialVault::probe() {
  // The empty body still goes through locked(), so success means the lock could be taken and is
  // not broken.
  return locked<void>([]() -> VaultResult<void> { return {}; });
}

VaultResult<void> SessionCharacterCredentialVault::set(std::string_view account, CharacterCredentialKind kind,
                                                       std::string_view secret) {
  if (!is_valid_vault_account(account) || !is_valid_secret(kind, secret)) return error(CredentialVaultError::InvalidInput);
  return locked<void>([&]() -> VaultResult<void> {
    // Assigning over an earlier secret wipes it.
    entries_[{std::string(account), kind}] = support::SecretBuffer(secret);
    return {};
  });
}

VaultResult<support::SecretBuffer> SessionCharacterCredentialVault::get(std::string_view account,
                                                                        CharacterCredentialKind kind) {
  if (!is_valid_vault_account(account)) return error(CredentialVaultError::InvalidInput);
  return locked<support::SecretBuffer>([&]() -> VaultResult<support::SecretBuffer> {
    auto it = entries_.find({std::string(account), kind});
    // An ordinary error return, not an exception: a missing entry leaves the vault usable.
    if (it == entries_.end()) return error(CredentialVaultError::NotFound);
    return it->second;
  });
}

VaultResult<void> SessionCharacterCredentialVault::remove(std::string_view account, CharacterCredentialKind kind) {
  if (!is_valid_vault_account(account)) return error(CredentialVaultError::InvalidInput);
  return locked<void>([&]() -> VaultResult<void> {
    // erase() returns 0 or 1 here, so removing the same entry twice gives NotFound the second
    // time.
    if (entries_.erase({std::string(account), kind}) == 0) return error(CredentialVaultError::NotFound);
    return {};
  });
}

}  // namespace tovarindle::character_service
