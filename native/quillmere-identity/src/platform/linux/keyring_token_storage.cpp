// The keychain on Linux: the Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC …) through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include "quillmere_identity/token_store.hpp"

namespace quillmere_identity::token_store {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.quillmere.Host.Token",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

std::string account_for(std::string_view key) { return "account:" + std::string(key); }

// Takes ownership of the GError and turns it into the store's error.
IdentityError keychain_error(GError* error) {
  std::string message = error && error->message ? error->message : "Secret Service call failed";
  if (error) g_error_free(error);
  return IdentityError::token_store(message);
}

}  // namespace

Result<std::optional<std::string>> KeyringTokenStorage::get(std::string_view key) {
  const std::string account = account_for(key);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return std::unexpected(keychain_error(error));
  if (!secret) return std::optional<std::string>{};
  std::string value(secret);
  secret_password_free(secret);
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::unexpected(IdentityError::token_store("item data for " + std::string(key) + " is not UTF-8"));
  }
  return std::optional<std::string>{std::move(value)};
}

Result<void> KeyringTokenStorage::set(std::string_view key, std::string_view value) {
  const std::string account = account_for(key);
  const std::string label = service_ + " " + std::string(key);
  const std::string secret(value);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                 "service", service_.c_str(), "account", account.c_str(), nullptr);
  if (error || !stored) return std::unexpected(keychain_error(error));
  return {};
}

Result<void> KeyringTokenStorage::remove(std::string_view key) {
  const std::string account = account_for(key);
  GError* error = nullptr;
  // FALSE without an error means there was no item: that is success.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", account.c_str(),
                             nullptr);
  if (error) return std::unexpected(keychain_error(error));
  return {};
}

Result<void> KeyringTokenStorage::clear_all() {
  for (std::string_view key : kKeys) {
    if (auto done = remove(key); !done) return done;
  }
  return {};
}

}  // namespace quillmere_identity::token_store
