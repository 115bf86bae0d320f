/*
 * A scripted input-source switcher for tests. It keeps the current source id and records each
 * select with the clock's time and each posted shortcut key. Tests can make selects have no effect
 * (stuck), map a requested id to another installed id, schedule the current source to change by
 * itself at a set time, or make chosen shortcut posts fail. Reads and selects apply a due
 * scheduled change first, under the same lock.
 */
#include "quillmere_input_sim/scripted_input_sources.hpp"

#include "post_countdowns.hpp"

namespace quillmere_input::sim {

ScriptedInputSources::ScriptedInputSources(std::shared_ptr<quillmere_base::Clock> clock, std::string current)
    : clock_(std::move(clock)), current_(std::move(current)) {}

// Runs under the caller's lock. Once the clock reaches the set time, the scheduled id becomes
// current a single time and the schedule clears, so a later select or set_current is not
// overwritten again.
void ScriptedInputSources::apply_drift() {
  if (drift_ && clock_->now() >= drift_->first) {
    current_ = drift_->second;
    drift_.reset();
  }
}

std::optional<std::string> ScriptedInputSources::current_source_id() {
  std::lock_guard lock(mutex_);
  apply_drift();
  return current_;
}

// The request is recorded even when stuck. Stuck leaves the current id unchanged but still returns
// success. With set_installed_as("a", "b"), selecting "a" makes "b" current.
std::expected<void, ImeError> ScriptedInputSources::select_source(std::string_view id) {
  std::lock_guard lock(mutex_);
  apply_drift();
  selects_.push_back({std::string(id), clock_->now()});
  if (!stuck_) {
    auto alias = installed_as_.find(std::string(id));
    current_ = alias != installed_as_.end() ? alias->second : std::string(id);
  }
  return {};
}

std::expected<void, ImeError> ScriptedInputSources::post_shortcut_key(std::uint16_t key_code, std::uint64_t flags,
                                                                     bool down) {
  std::lock_guard lock(mutex_);
  // Countdowns behave as in the recording backend; a failed post is not added to shortcut_keys,
  // and its message follows the down flag.
  if (post_fails(failures_))
    return std::unexpected(
        ImeError::event_post(down ? "CGEvent key-down creation failed" : "CGEvent key-up creation failed"));
  keys_.push_back({key_code, flags, down});
  return {};
}

void ScriptedInputSources::set_current(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  current_ = std::move(id);
}

void ScriptedInputSources::set_stuck(bool stuck) {
  std::lock_guard lock(mutex_);
  stuck_ = stuck;
}

void ScriptedInputSources::set_installed_as(const std::string& id, const std::string& installed) {
  std::lock_guard lock(mutex_);
  installed_as_[id] = installed;
}

void ScriptedInputSources::drift_at(quillmere_base::Clock::TimePoint at, std::string id) {
  std::lock_guard lock(mutex_);
  drift_ = {at, std::move(id)};
}

void ScriptedInputSources::fail_post(std::size_t n) {
  std::lock_guard lock(mutex_);
  failures_.push_back(n);
}

std::vector<ScriptedInputSources::Select> ScriptedInputSources::selects() const {
  std::lock_guard lock(mutex_);
  return selects_;
}

std::vector<ScriptedInputSources::ShortcutKey> ScriptedInputSources::shortcut_keys() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

}  // namespace quillmere_input::sim
