#pragma once

// Where draft capabilities are kept: the vault port and the session vault,
// which holds them in wiped memory for the life of the process.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "support/secret.hpp"

namespace tovarindle::character_service {

enum class CharacterCredentialKind : std::uint8_t {
  DraftCapability = 1,
};

enum class CredentialVaultError : std::uint8_t {
  NotFound,            // nothing stored under this account and kind
  StorageUnavailable,  // the vault's lock is broken
  InvalidInput,        // the account or the secret breaks the rules
};

template <class T>
using VaultResult = tl::expected<T, CredentialVaultError>;

// Callable from any thread.
class CharacterCredentialVault {
 public:
  virtual ~CharacterCredentialVault() = default;
  virtual bool persists_across_restarts() const = 0;
  virtual VaultResult<void> probe() = 0;
  virtual VaultResult<void> set(std::string_view account, CharacterCredentialKind kind, std::string_view secret) = 0;
  virtual VaultResult<support::SecretBuffer> get(std::string_view account, CharacterCredentialKind kind) = 0;
  virtual VaultResult<void> remove(std::string_view account, CharacterCredentialKind kind) = 0;
};

// 1 to 128 bytes; the first a lower-case ASCII letter or digit, the others
// also "_" or "-". A canonical (lower-case) UUID passes.
bool is_valid_vault_account(std::string_view account);
inline constexpr std::size_t kMaxVaultSecretBytes = 8'192;

// An ordered map behind one lock. When an operation ends abnormally while it
// holds the lock (memory for a secret cannot be had), the lock is marked
// broken for good and every operation that reaches it answers
// StorageUnavailable. Account and secret rules are checked before the lock.
class SessionCharacterCredentialVault final : public CharacterCredentialVault {
 public:
  // `inside_lock` runs at the start of every locked section; tests make it
  // throw to break the lock.
  explicit SessionCharacterCredentialVault(std::function<void()> inside_lock = {})
      : inside_lock_(std::move(inside_lock)) {}

  bool persists_across_restarts() const override { return false; }
  VaultResult<void> probe() override;
  VaultResult<void> set(std::string_view account, CharacterCredentialKind kind, std::string_view secret) override;
  VaultResult<support::SecretBuffer> get(std::string_view account, CharacterCredentialKind kind) override;
  VaultResult<void> remove(std::string_view account, CharacterCredentialKind kind) override;

 private:
  template <class T, class F>
  VaultResult<T> locked(F&& body);

  std::mutex mutex_;
  bool broken_ = false;
  std::map<std::pair<std::string, CharacterCredentialKind>, support::SecretBuffer> entries_;
  std::function<void()> inside_lock_;
};

}  // namespace tovarindle::character_service
