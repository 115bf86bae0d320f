/*
 * Keeps the identity tokens as string pairs in three layers: a JSON file guarded by one mutex, a
 * cache in front of any TokenStorage, and a one-time move from that file into the keychain.
 * FileTokenStorage does each get, set and remove as a read-modify-write of the whole map under
 * file_lock_, so the *_locked helpers must only run with that lock held. CachingTokenStorage
 * answers hits from cache_ and bumps generation_ on every write, so a load that raced a write is
 * not cached. app_token_storage migrates the legacy file into the bare keychain first, then
 * returns that keychain wrapped in the cache.
 */
#include "quillmere_identity/token_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "quillmere_base/files.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"
#include "text.hpp"

namespace quillmere_identity::token_store {
namespace {

const quillmere_base::log::Logger log{"quillmere_identity::token_store"};

// Builds a token-store error from a context and an errno value, as "context: " followed by the
// strerror text.
IdentityError system_error(const std::string& what, int error) {
  return IdentityError::token_store(what + ": " + std::strerror(error));
}

}  // namespace

// ---- file store ----

std::unique_ptr<FileTokenStorage> FileTokenStorage::default_app_support() {
  // With no data directory there is no file store: the caller gets null, and app_token_storage
  // then skips migration.
  auto dir = quillmere_base::paths::data_dir();
  if (!dir) return nullptr;
  return std::make_unique<FileTokenStorage>(*dir / "tokens.json");
}

Result<std::map<std::string, std::string>> FileTokenStorage::read_map_locked() {
  struct stat info{};
  // Any stat failure, most often a missing file, reads as an empty map, so a first run starts with
  // no tokens instead of an error.
  if (::stat(path_.c_str(), &info) != 0) return std::map<std::string, std::string>{};
  std::ifstream in(path_, std::ios::binary);
  std::stringstream buffer;
  if (!in || !(buffer << in.rdbuf())) {
    // An empty file makes operator<< fail without an error of the stream itself.
    if (!in || in.bad() || info.st_size > 0) return std::unexpected(system_error("cannot read tokens.json", errno));
  }
  const std::string content = buffer.str();
  // A file holding only whitespace, such as a lone newline, also counts as empty.
  if (text::trim(content).empty()) return std::map<std::string, std::string>{};
  try {
    // The top level must be an object whose values are all strings; a number or nested object
    // makes get throw, and the whole read fails instead of dropping that one entry.
    return nlohmann::json::parse(content).get<std::map<std::string, std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IdentityError::token_store(text::json_error_text(e.what())));
  }
}

Result<void> FileTokenStorage::write_map_locked(const std::map<std::string, std::string>& values) {
  std::string content;
  try {
    // Two-space indented JSON; dump throws on strings that are not valid UTF-8, and that lands in
    // the catch below.
    content = nlohmann::json(values).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(IdentityError::token_store(text::json_error_text(e.what())));
  }
  // Created private from the first byte: truncating the old file and setting
  // its mode afterwards left the tokens readable by others for a moment (and
  // for good when the mode change failed), and a crash half-way lost them all.
  if (auto failed = quillmere_base::files::replace_private(path_, content)) {
    return std::unexpected(IdentityError::token_store("cannot write tokens.json: " + *failed));
  }
  return {};
}

Result<std::map<std::string, std::string>> FileTokenStorage::read_map() {
  // The public read and write each hold the lock for one step only; a read followed by a write
  // through them can interleave with another thread's write.
  std::lock_guard lock(file_lock_);
  return read_map_locked();
}

Result<void> FileTokenStorage::write_map(const std::map<std::string, std::string>& values) {
  std::lock_guard lock(file_lock_);
  return write_map_locked(values);
}

Result<std::optional<std::string>> FileTokenStorage::get(std::string_view key) {
  std::lock_guard lock(file_lock_);
  auto map = read_map_locked();
  if (!map) return std::unexpected(map.error());
  auto it = map->find(std::string(key));
  if (it == map->end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> FileTokenStorage::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(file_lock_);
  // Reading, changing and writing happen under one hold of the lock, so two sets of different keys
  // in this process cannot overwrite each other's entry.
  auto map = read_map_locked();
  if (!map) return std::unexpected(map.error());
  (*map)[std::string(key)] = std::string(value);
  return write_map_locked(*map);
}

Result<void> FileTokenStorage::remove(std::string_view key) {
  std::lock_guard lock(file_lock_);
  auto map = read_map_locked();
  if (!map) return std::unexpected(map.error());
  map->erase(std::string(key));
  return write_map_locked(*map);
}

Result<void> FileTokenStorage::clear_all() {
  std::lock_guard lock(file_lock_);
  // Writes an empty object instead of deleting the file, so a later read parses it to an empty
  // map.
  return write_map_locked({});
}

// ---- caching store ----

std::shared_ptr<CachingTokenStorage> CachingTokenStorage::wrap(std::shared_ptr<TokenStorage> inner) {
  return std::make_shared<CachingTokenStorage>(std::move(inner));
}

Result<std::optional<std::string>> CachingTokenStorage::get(std::string_view key) {
  {
    std::lock_guard cache(cache_lock_);
    // Fast path: a hit is answered under cache_lock_ alone, without waiting on load_lock_.
    if (auto it = cache_.find(key); it != cache_.end()) return std::optional<std::string>{it->second};
  }
  // Misses for all keys are serialized by load_lock_, so when two callers miss the same present
  // key, the second finds the first one's value on the recheck below instead of reading the inner
  // store again.
  std::lock_guard load(load_lock_);
  std::uint64_t generation = 0;
  {
    std::lock_guard cache(cache_lock_);
    if (auto it = cache_.find(key); it != cache_.end()) return std::optional<std::string>{it->second};
    // The generation is taken in the same hold as the recheck, so any write after this point shows
    // up as a changed counter.
    generation = generation_;
  }
  auto value = inner_->get(key);
  // Only present values are cached: an absent key is asked of the inner store on every get, and an
  // inner error passes through uncached.
  if (value && *value) {
    std::lock_guard cache(cache_lock_);
    // A write since the load began may have replaced the value we read: the
    // caller still gets what the store held when asked, but the cache only
    // takes values no write can have overtaken.
    if (generation == generation_) cache_.emplace(std::string(key), **value);
  }
  return value;
}

Result<void> CachingTokenStorage::set(std::string_view key, std::string_view value) {
  auto done = inner_->set(key, value);
  std::lock_guard cache(cache_lock_);
  // The counter moves whether or not the inner write succeeded, which makes an overlapping get
  // drop what it loaded.
  ++generation_;
  if (done) {
    cache_.insert_or_assign(std::string(key), std::string(value));
  } else {
    cache_.erase(std::string(key));  // the keychain's value is now unknown
  }
  return done;
}

Result<void> CachingTokenStorage::remove(std::string_view key) {
  // The entry is dropped whatever the outcome, so the next get asks the inner store.
  auto done = inner_->remove(key);
  std::lock_guard cache(cache_lock_);
  ++generation_;
  cache_.erase(std::string(key));
  return done;
}

Result<void> CachingTokenStorage::clear_all() {
  auto done = inner_->clear_all();
  // Emptied even when the inner store failed part-way: its first items may be
  // gone already, and a cache that still served them would keep a signed-out
  // host looking signed in.
  std::lock_guard cache(cache_lock_);
  ++generation_;
  cache_.clear();
  return done;
}

// ---- migration and the application's store ----

Result<bool> migrate_file_store(FileTokenStorage& file, TokenStorage& keychain) {
  struct stat info{};
  // No file means nothing to migrate, reported as false.
  if (::stat(file.path().c_str(), &info) != 0) return false;
  auto values = file.read_map();
  if (!values) return std::unexpected(values.error());

  auto refresh = keychain.get("refresh_token");
  if (!refresh) return std::unexpected(refresh.error());
  // A refresh token already in the keychain wins: nothing is copied, and the file is still deleted
  // along with its values.
  const bool copy = !refresh->has_value();
  if (copy) {
    // Only the keys listed in kKeys are moved, each one the file holds; any other entry is lost
    // with the file.
    for (std::string_view key : kKeys) {
      auto it = values->find(std::string(key));
      if (it == values->end()) continue;
      if (auto done = keychain.set(key, it->second); !done) return std::unexpected(done.error());
      // Each value is read back and compared before the file is touched, so a keychain that
      // accepts writes but does not keep them stops the migration and leaves the file for a later
      // start.
      auto back = keychain.get(key);
      if (!back) return std::unexpected(back.error());
      if (!*back || **back != it->second) {
        return std::unexpected(IdentityError::token_store("keychain read-back mismatch for " + std::string(key)));
      }
    }
  }
  std::error_code ec;
  // Reached only when every copy succeeded or none was needed; the returned bool says whether
  // anything was copied.
  std::filesystem::remove(file.path(), ec);
  if (ec) return std::unexpected(IdentityError::token_store("cannot delete tokens.json: " + ec.message()));
  return copy;
}

std::shared_ptr<TokenStorage> app_token_storage(std::shared_ptr<TokenStorage> keychain, FileTokenStorage* legacy) {
  if (legacy) {
    // Migration runs on the bare keychain before wrapping, so the read-backs reach the keychain
    // itself and not a cache; a failure is only logged, and the keychain is used as it is.
    if (auto migrated = migrate_file_store(*legacy, *keychain); !migrated) {
      log.warn("token migration from tokens.json failed: {}", migrated.error().to_string());
    }
  }
  return CachingTokenStorage::wrap(std::move(keychain));
}

std::shared_ptr<TokenStorage> app_token_storage(std::string_view app_name) {
  // The keychain name is "Quillmere." followed by the app name, e.g. "Quillmere.host" for "host".
  auto keychain = std::make_shared<KeyringTokenStorage>("Quillmere." + std::string(app_name));
  auto legacy = FileTokenStorage::default_app_support();
  return app_token_storage(std::move(keychain), legacy.get());
}

}  // namespace quillmere_identity::token_store
