#pragma once
// A keychain in memory for unit tests: counts the calls that reach it and can
// be told to fail chosen operations on chosen keys.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "quillmere_identity/token_store.hpp"

namespace quillmere_identity::sim {

class SimulatedTokenStorage final : public token_store::TokenStorage {
 public:
  enum class Op { Get, Set, Remove };

  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> set(std::string_view key, std::string_view value) override;
  Result<void> remove(std::string_view key) override;
  Result<void> clear_all() override;
  // Fails while a set of "access_token" (the first value a sign-in writes) fails.
  Result<void> check_writable() override;

  // Every later call of `op` on `key` fails with "simulated keychain failure".
  void fail(Op op, std::string_view key);
  void heal();

  std::map<std::string, std::string> values() const;
  int gets(std::string_view key) const;
  int writes() const;  // set and remove calls that reached the store

 private:
  bool failing(Op op, std::string_view key) const;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int> gets_;
  int writes_ = 0;
  std::set<std::pair<Op, std::string>> failures_;
};

}  // namespace quillmere_identity::sim
