/*
 * Keeps values in a map under one mutex, counts every get per key and every set and remove, and
 * fails any get, set or remove whose (operation, key) pair was registered through fail until heal
 * clears the list. Counting happens before the failure check, so a failed call still shows in gets
 * and writes. clear_all goes through remove key by key, so it counts seven writes when all succeed
 * and stops at the first failure, leaving earlier keys removed.
 */
#include "quillmere_identity/sim/simulated_token_storage.hpp"

namespace quillmere_identity::sim {
namespace {
IdentityError simulated() { return IdentityError::token_store("simulated keychain failure"); }
}  // namespace

// The caller must hold mutex_; every public caller does.
bool SimulatedTokenStorage::failing(Op op, std::string_view key) const {
  return failures_.contains({op, std::string(key)});
}

Result<std::optional<std::string>> SimulatedTokenStorage::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++gets_[std::string(key)];
  if (failing(Op::Get, key)) return std::unexpected(simulated());
  auto it = values_.find(std::string(key));
  if (it == values_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Result<void> SimulatedTokenStorage::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (failing(Op::Set, key)) return std::unexpected(simulated());
  values_[std::string(key)] = std::string(value);
  return {};
}

Result<void> SimulatedTokenStorage::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (failing(Op::Remove, key)) return std::unexpected(simulated());
  values_.erase(std::string(key));
  return {};
}

// No lock here: remove takes mutex_ itself, and std::mutex is not recursive.
Result<void> SimulatedTokenStorage::clear_all() {
  for (std::string_view key : token_store::kKeys) {
    if (auto done = remove(key); !done) return done;
  }
  return {};
}

// Counts neither a get nor a write.
Result<void> SimulatedTokenStorage::check_writable() {
  std::lock_guard lock(mutex_);
  if (failing(Op::Set, "access_token")) return std::unexpected(simulated());
  return {};
}

void SimulatedTokenStorage::fail(Op op, std::string_view key) {
  std::lock_guard lock(mutex_);
  failures_.insert({op, std::string(key)});
}

void SimulatedTokenStorage::heal() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::map<std::string, std::string> SimulatedTokenStorage::values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

int SimulatedTokenStorage::gets(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = gets_.find(std::string(key));
  return it == gets_.end() ? 0 : it->second;
}

int SimulatedTokenStorage::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace quillmere_identity::sim
