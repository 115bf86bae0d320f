// The keychain on Linux: the Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC …) through libsecret's synchronous calls.
#include <libsecret/secret.h>

#include <memory>

#include "quillmere_base/log.hpp"
#include "quillmere_identity/token_store.hpp"

namespace quillmere_identity::token_store {
namespace {

// All warnings from this storage go out under this one logger name.
const quillmere_base::log::Logger log{"quillmere_identity::token_store"};

// Items are matched by the service and account attributes under this schema name, and the null
// entry ends the attribute list. The function-local static keeps the schema alive for the whole
// program.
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

// The key becomes the account attribute with an "account:" prefix, so key "k" is stored under
// "account:k".
std::string account_for(std::string_view key) { return "account:" + std::string(key); }

// Takes ownership of the GError and turns it into the store's error.
IdentityError keychain_error(GError* error, std::string_view context = {}) {
  // A null error, or one without a message, still gives a store error with generic text; context
  // is put before the message unchanged.
  std::string message = error && error->message ? error->message : "Secret Service call failed";
  if (error) g_error_free(error);
  return IdentityError::token_store(std::string(context) + message);
}

template <class T>
struct GObjectUnref {
  // Deleter that lets unique_ptr drop the reference returned by the libsecret calls.
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The D-Bus object path names the collection for secret_password_store_sync, so only this string
// is cached and not the proxy.
std::string object_path(SecretCollection* collection) {
  return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
}

}  // namespace

Result<std::optional<std::string>> KeyringTokenStorage::get(std::string_view key) {
  const std::string account = account_for(key);
  GError* error = nullptr;
  // A null collection searches every collection, so the item is found wherever set stored it.
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                              account.c_str(), nullptr);
  if (error) return std::unexpected(keychain_error(error));
  // No error and no secret means there is no item, which is reported as an empty optional and not
  // as an error.
  if (!secret) return std::optional<std::string>{};
  std::string value(secret);
  secret_password_free(secret);
  // The message names only the key, never the stored value.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) {
    return std::unexpected(IdentityError::token_store("item data for " + std::string(key) + " is not UTF-8"));
  }
  return std::optional<std::string>{std::move(value)};
}

Result<std::string> KeyringTokenStorage::target_collection() {
  // The lock is held through the whole lookup and any creation prompt, so concurrent callers wait
  // for one search instead of each creating a keyring.
  std::lock_guard lock(target_mutex_);
  // The cached path is reused until a failed set resets it.
  if (target_) return *target_;
  GError* error = nullptr;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service) return std::unexpected(keychain_error(error));
  GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  // An error wins; a null collection without an error means the default alias points nowhere.
  if (error) return std::unexpected(keychain_error(error));
  if (!collection) {
    // The prompt for the new keyring's password blocks this call until the
    // user answers; without a prompter it fails at once.
    collection.reset(secret_collection_create_sync(service.get(), "Login", SECRET_COLLECTION_DEFAULT,
                                                   SECRET_COLLECTION_CREATE_NONE, nullptr, &error));
    // Creation failed: the reason is kept for the messages, and the session collection is tried
    // instead.
    if (!collection) {
      const std::string why = error && error->message ? error->message : "no answer";
      // GLib needs the GError cleared before &error is passed to the next call.
      g_clear_error(&error);
      collection.reset(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_SESSION,
                                                        SECRET_COLLECTION_NONE, nullptr, &error));
      if (error) return std::unexpected(keychain_error(error, "no keyring collection to store in: "));
      if (!collection) {
        return std::unexpected(IdentityError::token_store("no keyring collection to store in: the default keyring "
                                                          "is missing and could not be created: " + why));
      }
      log.warn("no default keyring, and it could not be created ({}): sign-in is kept in the keyring's session "
               "collection until the keyring stops", why);
    }
  }
  // Cached only on success, so a failed lookup is tried again on the next call.
  target_ = object_path(collection.get());
  return *target_;
}

// Checks that a collection to write into can be found or made, without storing anything; like
// target_collection, it may block on a prompt.
Result<void> KeyringTokenStorage::check_writable() {
  auto target = target_collection();
  if (!target) return std::unexpected(target.error());
  return {};
}

Result<void> KeyringTokenStorage::set(std::string_view key, std::string_view value) {
  auto target = target_collection();
  if (!target) return std::unexpected(target.error());
  const std::string account = account_for(key);
  // The label shown in keyring managers is the service name, a space, then the key.
  const std::string label = service_ + " " + std::string(key);
  const std::string secret(value);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), target->c_str(), label.c_str(), secret.c_str(), nullptr, &error, "service",
                                 service_.c_str(), "account", account.c_str(), nullptr);
  // An error and a FALSE return both count as failure; keychain_error also covers the second case,
  // where error is null.
  if (error || !stored) {
    // The collection may have gone (deleted by the user): found afresh next time.
    std::lock_guard lock(target_mutex_);
    // The reset is done under the same mutex that target_collection uses, so a concurrent lookup
    // never sees half-made state.
    target_.reset();
    return std::unexpected(keychain_error(error));
  }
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

// Stops at the first key that fails; keys before it stay removed and keys after it are not
// touched.
Result<void> KeyringTokenStorage::clear_all() {
  for (std::string_view key : kKeys) {
    if (auto done = remove(key); !done) return done;
  }
  return {};
}

}  // namespace quillmere_identity::token_store
