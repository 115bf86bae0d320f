/*
 * Test doubles for the input layer. RecordingBackend keeps each successful post with the clock's
 * time and gives it back whole or filtered by event type. Tests can make chosen posts fail, set
 * display bounds and the pointer, and hook every post. SimAppSource serves a scripted window list
 * and process table and counts list reads. SimInputSources tracks one layout and logs IME
 * commands. MemoryClipboard holds text plus one pending host copy. Every method locks its class's
 * mutex_, and the getters return copies.
 */
#include "quillmere_input_sim/recording_backend.hpp"

#include <algorithm>

#include "post_countdowns.hpp"

namespace quillmere_input::sim {

RecordingBackend::RecordingBackend(std::shared_ptr<quillmere_base::Clock> clock) : clock_(std::move(clock)) {
  // Display 0 starts at 1280×800 at the origin, so code that asks for display 0 finds bounds
  // without setup.
  displays_[0] = Rect{0, 0, 1280, 800};
}

bool RecordingBackend::source_available() {
  std::lock_guard lock(mutex_);
  return source_;
}

// A failing post records nothing and leaves the pointer as it was. A pointer event moves
// pointer_location to its point. The hook is copied under the lock but called after it is
// released, with the record count (3 after the third successful post), so a hook may call back
// into this backend without waiting on this call's lock.
bool RecordingBackend::post(const PostedEvent& event) {
  std::function<void(std::size_t)> hook;
  std::size_t recorded = 0;
  {
    std::lock_guard lock(mutex_);
    // Countdowns come from fail_post: fail_post(0) fails the next post, and fail_post(2) lets two
    // pass and fails the third. Several countdowns reaching zero on the same post give a single
    // failure.
    if (post_fails(failures_)) return false;
    if (const auto* pointer = std::get_if<PointerEvent>(&event)) pointer_ = pointer->point;
    recorded_.push_back({clock_->now(), event});
    hook = after_post_;
    recorded = recorded_.size();
  }
  if (hook) hook(recorded);
  return true;
}

void RecordingBackend::after_post(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mutex_);
  after_post_ = std::move(hook);
}

std::optional<Rect> RecordingBackend::display_bounds(std::uint32_t display) {
  std::lock_guard lock(mutex_);
  auto it = displays_.find(display);
  return it == displays_.end() ? std::nullopt : it->second;
}

std::optional<Point> RecordingBackend::pointer_location() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

void RecordingBackend::set_source_available(bool available) {
  std::lock_guard lock(mutex_);
  source_ = available;
}

void RecordingBackend::fail_post(std::size_t n) {
  std::lock_guard lock(mutex_);
  failures_.push_back(n);
}

// Passing nullopt keeps the key with an empty value, and display_bounds then reports nullopt just
// as for an unknown display.
void RecordingBackend::set_display(std::uint32_t display, std::optional<Rect> bounds) {
  std::lock_guard lock(mutex_);
  displays_[display] = bounds;
}

void RecordingBackend::set_pointer(std::optional<Point> location) {
  std::lock_guard lock(mutex_);
  pointer_ = location;
}

std::vector<Recorded> RecordingBackend::recorded() const {
  std::lock_guard lock(mutex_);
  return recorded_;
}

std::vector<PostedEvent> RecordingBackend::events() const {
  std::lock_guard lock(mutex_);
  std::vector<PostedEvent> out;
  for (const auto& r : recorded_) out.push_back(r.event);
  return out;
}

namespace {
template <class T>
std::vector<T> only(const std::vector<Recorded>& recorded) {
  std::vector<T> out;
  for (const auto& r : recorded) {
    if (const auto* e = std::get_if<T>(&r.event)) out.push_back(*e);
  }
  return out;
}
}  // namespace

// Each filter takes a locked copy through recorded() and filters it outside the lock.
std::vector<KeyEvent> RecordingBackend::keys() const { return only<KeyEvent>(recorded()); }
std::vector<PointerEvent> RecordingBackend::pointers() const { return only<PointerEvent>(recorded()); }
std::vector<ScrollEvent> RecordingBackend::scrolls() const { return only<ScrollEvent>(recorded()); }

// Only key-down events add text: a unicode key adds its character, and a non-unicode key with vkey
// 51 adds U'\b'. Key-ups add nothing.
std::u32string RecordingBackend::typed() const {
  std::u32string out;
  for (const auto& key : keys()) {
    if (key.unicode_key && key.down) out.push_back(key.unicode);
    if (!key.unicode_key && key.down && key.vkey == 51) out.push_back(U'\b');
  }
  return out;
}

// Only the record is emptied; pending failures, displays, pointer and hook stay.
void RecordingBackend::clear() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
}

// The list is copied under the lock and visited outside it, so a visitor may call set_windows or
// process. Each call counts as one read even when the visitor stops at the first window by
// returning false.
void SimAppSource::visit_windows_front_to_back(const std::function<bool(const WindowInfo&)>& visit) {
  std::vector<WindowInfo> windows;
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    windows = windows_;
  }
  for (const auto& window : windows) {
    if (!visit(window)) return;
  }
}

std::optional<ProcessInfo> SimAppSource::process(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  auto it = processes_.find(pid);
  return it == processes_.end() ? std::nullopt : std::optional(it->second);
}

void SimAppSource::set_windows(std::vector<WindowInfo> windows) {
  std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

// nullopt erases the pid, so process() then reports it as gone.
void SimAppSource::set_process(std::int32_t pid, std::optional<ProcessInfo> info) {
  std::lock_guard lock(mutex_);
  if (info) {
    processes_[pid] = *info;
  } else {
    processes_.erase(pid);
  }
}

// Counts calls to visit_windows_front_to_back, so tests can check how often the window list was
// read.
int SimAppSource::window_list_reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::expected<ImeLayout, ImeError> SimInputSources::current() {
  std::lock_guard lock(mutex_);
  if (current_error_) return std::unexpected(*current_error_);
  return layout_;
}

// The command is logged before the error check, so failed commands still show in commands(), and
// the layout stays unchanged. Toggle gives Korean from English and English from any other layout.
// Any other command cycles English → Korean → Japanese → English.
std::expected<ImeStateEvent, ImeError> SimInputSources::handle_ime_command(const ImeCommand& command) {
  std::lock_guard lock(mutex_);
  commands_.push_back(command);
  if (command_error_) return std::unexpected(*command_error_);
  if (const auto* to = std::get_if<quillmere_protocol::ime::SwitchTo>(&command)) {
    layout_ = to->layout;
  } else if (std::holds_alternative<quillmere_protocol::ime::Toggle>(command)) {
    layout_ = layout_ == ImeLayout::English ? ImeLayout::Korean : ImeLayout::English;
  } else {
    layout_ = layout_ == ImeLayout::English ? ImeLayout::Korean
              : layout_ == ImeLayout::Korean ? ImeLayout::Japanese
                                             : ImeLayout::English;
  }
  return ImeStateEvent{.layout = layout_, .timestamp_us = 0};
}

void SimInputSources::release_held_keys() {
  std::lock_guard lock(mutex_);
  ++held_key_releases_;
}

int SimInputSources::held_key_releases() const {
  std::lock_guard lock(mutex_);
  return held_key_releases_;
}

void SimInputSources::set_layout(ImeLayout layout) {
  std::lock_guard lock(mutex_);
  layout_ = layout;
}

void SimInputSources::fail_current(std::optional<ImeError> error) {
  std::lock_guard lock(mutex_);
  current_error_ = std::move(error);
}

void SimInputSources::fail_commands(std::optional<ImeError> error) {
  std::lock_guard lock(mutex_);
  command_error_ = std::move(error);
}

std::vector<ImeCommand> SimInputSources::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

// Drops the pending host copy but keeps the text.
void MemoryClipboard::reset_baseline() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

// A host copy is reported once; the next call gives nullopt until copy_on_host runs again.
std::optional<std::string> MemoryClipboard::take_change() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

// Changes the text without making it pending, so the viewer's own writes never come back from
// take_change.
void MemoryClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
}

void MemoryClipboard::copy_on_host(const std::string& text) {
  std::lock_guard lock(mutex_);
  text_ = text;
  pending_ = text;
}

std::optional<std::string> MemoryClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace quillmere_input::sim
