#pragma once
// The token store: seven text values under fixed keys that keep the host's
// sign-in and device identity between runs. The application keeps them in the
// Secret Service (one item per key) behind a write-through cache; tokens.json
// is where earlier versions kept them, read once to move them over.
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_identity/error.hpp"

namespace quillmere_identity::token_store {

// The seven keys, in the order clear_all and the migration visit them.
inline constexpr std::array<std::string_view, 7> kKeys = {
    "access_token",       "refresh_token",      "email",          "device_id",
    "device_private_key", "device_key_version", "coordinator_url",
};

// Any implementation may be shared between threads. Every failure is the
// TokenStore variant of IdentityError.
class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  virtual Result<void> set(std::string_view key, std::string_view value) = 0;
  // A key without a value is no error.
  virtual Result<void> remove(std::string_view key) = 0;
  // Removes the values of the seven keys.
  virtual Result<void> clear_all() = 0;
  // Whether values can be written, found out without writing one. A sign-in
  // asks first, so the coordinator never issues tokens that cannot be kept.
  virtual Result<void> check_writable() { return {}; }
};

// One Secret Service item per key: attributes "service" (the service name) and
// "account" ("account:" + key), the value as UTF-8 secret. Calls are
// synchronous Secret Service calls on the calling thread.
//
// Items are written to the collection behind the "default" alias. A Secret
// Service without one (gnome-keyring started without a login keyring, common
// on fresh and headless sessions) is asked to create it, which asks the user
// for its password through the desktop's prompter; where nobody can answer,
// items go to the "session" collection, which the keyring keeps in memory
// until it stops (the values are then signed out at the next log-in, never
// written anywhere in the clear).
class KeyringTokenStorage final : public TokenStorage {
 public:
  explicit KeyringTokenStorage(std::string service) : service_(std::move(service)) {}
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  Result<void> clear_all() override;
  Result<void> check_writable() override;
  const std::string& service() const { return service_; }

 private:
  // The D-Bus path of the collection new items go to, found once and kept.
  Result<std::string> target_collection();

  std::string service_;
  std::mutex target_mutex_;  // held while the target is found, so a prompt is shown once
  std::optional<std::string> target_;
};

// The legacy JSON file: one object of text members, written indented through
// a private (0600) temp file renamed into place. The application only reads it
// (for the migration).
class FileTokenStorage final : public TokenStorage {
 public:
  explicit FileTokenStorage(std::filesystem::path path) : path_(std::move(path)) {}
  // <data dir>/tokens.json ($XDG_DATA_HOME/quillmere/tokens.json); none when
  // HOME is unset, since then nothing is read or written.
  static std::unique_ptr<FileTokenStorage> default_app_support();

  Result<std::map<std::string, std::string>> read_map();
  Result<void> write_map(const std::map<std::string, std::string>& values);

  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  Result<void> clear_all() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<std::map<std::string, std::string>> read_map_locked();
  Result<void> write_map_locked(const std::map<std::string, std::string>& values);
  std::filesystem::path path_;
  std::mutex file_lock_;
};

// A write-through cache in front of another store. Only existing values are
// cached. Loads run one at a time (load lock); a write that lands while a load
// is out makes that load's result stale, and the load then does not cache it.
class CachingTokenStorage final : public TokenStorage {
 public:
  static std::shared_ptr<CachingTokenStorage> wrap(std::shared_ptr<TokenStorage> inner);
  explicit CachingTokenStorage(std::shared_ptr<TokenStorage> inner) : inner_(std::move(inner)) {}

  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  Result<void> clear_all() override;
  Result<void> check_writable() override { return inner_->check_writable(); }

 private:
  std::shared_ptr<TokenStorage> inner_;
  std::mutex load_lock_;   // taken before cache_lock_, never the other way round
  std::mutex cache_lock_;  // guards cache_ and generation_; never held across an inner call
  std::map<std::string, std::string, std::less<>> cache_;
  std::uint64_t generation_ = 0;  // bumped by every write
};

// Moves the legacy file's values into `keychain` and deletes the file. Returns
// whether values were copied. When the keychain already holds a refresh token
// nothing is copied and the file is only deleted. On any failure the file stays.
Result<bool> migrate_file_store(FileTokenStorage& file, TokenStorage& keychain);

// The application's store: migrates the legacy file into the keychain store
// "Quillmere.<app_name>" (a failure is logged and ignored) and returns the
// caching store in front of it.
std::shared_ptr<TokenStorage> app_token_storage(std::string_view app_name);
// The same with another keychain backend (tests pass a simulated one).
// `legacy` may be null (no HOME): there is nothing to migrate then.
std::shared_ptr<TokenStorage> app_token_storage(std::shared_ptr<TokenStorage> keychain, FileTokenStorage* legacy);

}  // namespace quillmere_identity::token_store
