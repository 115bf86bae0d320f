#pragma once
// A scripted platform of input sources: which source is current, whether a
// selection takes, a drift back at a chosen time, what a shortcut press does.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <quillmere_base/clock.hpp>

#include "quillmere_input/ime_switch.hpp"

namespace quillmere_input::sim {

class ScriptedInputSources final : public ime::InputSourcePlatform {
 public:
  struct Select {
    std::string id;
    quillmere_base::Clock::TimePoint at;
  };
  struct ShortcutKey {
    std::uint16_t key_code;
    std::uint64_t flags;
    bool down;
  };

  explicit ScriptedInputSources(std::shared_ptr<quillmere_base::Clock> clock,
                                std::string current = std::string(ime::kEnglishSourceId));

  std::optional<std::string> current_source_id() override;
  std::expected<void, ImeError> select_source(std::string_view id) override;
  std::expected<void, ImeError> post_shortcut_key(std::uint16_t key_code, std::uint64_t flags, bool down) override;

  void set_current(std::optional<std::string> id);
  // Selecting succeeds but the source stays as it is.
  void set_stuck(bool stuck);
  // Selecting `id` makes `installed` current (another source of the same language).
  void set_installed_as(const std::string& id, const std::string& installed);
  // At `at` the current source becomes `id` by itself.
  void drift_at(quillmere_base::Clock::TimePoint at, std::string id);
  // The n-th shortcut key post from now (0 = the next one) fails and is not recorded.
  void fail_post(std::size_t n);

  std::vector<Select> selects() const;
  std::vector<ShortcutKey> shortcut_keys() const;

 private:
  void apply_drift();
  std::shared_ptr<quillmere_base::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
  bool stuck_ = false;
  std::map<std::string, std::string> installed_as_;
  std::optional<std::pair<quillmere_base::Clock::TimePoint, std::string>> drift_;
  std::vector<Select> selects_;
  std::vector<std::size_t> failures_;  // countdowns
  std::vector<ShortcutKey> keys_;
};

}  // namespace quillmere_input::sim
