// Releasing stuck keys, and the clean-up when the viewer ends its session.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <quillmere_base/log.hpp>

#include "quillmere_input/injector.hpp"

namespace quillmere_input {

namespace {
const quillmere_base::log::Logger log{"quillmere_input::watchdog"};
using quillmere_protocol::ime::ImeLayout;
}  // namespace

// Every forwarded press and release passes through here, so the watchdog knows which keys the host
// still holds.
void Injector::track_scan_code(const ScanCodeEvent& event) {
  std::lock_guard lock(watchdog_mutex_);
  watchdog_.track_scan(event);
}

// The layout stored here decides at session end whether the host's input source is switched back
// to English.
void Injector::track_ime_layout(ImeLayout layout) {
  std::lock_guard lock(watchdog_mutex_);
  watchdog_.last_layout = layout;
}

std::vector<std::uint16_t> Injector::watchdog_pressed_keys() {
  std::lock_guard lock(watchdog_mutex_);
  return watchdog_.pressed_keys();
}

// Returns the scan codes it released, or an empty list when no key was held past the timeout. The
// lock is taken twice, first to read the stuck keys and then to forget them, so it is free while
// the releases are posted.
std::vector<std::uint16_t> Injector::flush_stuck_keys(std::uint64_t now_us) {
  std::vector<std::uint16_t> stuck;
  {
    std::lock_guard lock(watchdog_mutex_);
    stuck = watchdog_.stuck_keys(now_us);
  }
  if (stuck.empty()) return stuck;
  log.info("watchdog: releasing stuck keys after timeout: [{}]", fmt::join(stuck, ", "));
  // Never hold the lock while posting.
  release_scan_codes(stuck);
  std::lock_guard lock(watchdog_mutex_);
  watchdog_.clear_stuck(stuck);
  return stuck;
}

// Each release is stamped with the current wall-clock time. A failed release is logged, and the
// remaining keys are still released.
void Injector::release_scan_codes(const std::vector<std::uint16_t>& keys) {
  for (std::uint16_t key : keys) {
    ScanCodeEvent release{.scan_code = key, .direction = KeyDirection::Release, .modifiers = 0,
                          .timestamp_us = wall_now_us()};
    if (auto r = inject_release(release); !r) {
      log.warn("watchdog: failed to release scan 0x{:02X}: {}", key, r.error().to_string());
    }
  }
}

// The held modifiers and the mouse button are released first, then the keys the watchdog tracked,
// then the input source's own held keys. The input source is reset only when the last tracked
// layout was Korean.
void Injector::handle_session_end() {
  clear_held_modifiers();
  if (auto released = release_pressed_button(); !released) {
    log.warn("watchdog: failed to release mouse button: {}", released.error().to_string());
  }

  std::pair<std::vector<std::uint16_t>, bool> ended;
  ImeLayout last_layout;
  {
    std::lock_guard lock(watchdog_mutex_);
    // The watchdog is emptied and its layout is copied out while the lock is held, so the releases
    // below run without the lock.
    ended = watchdog_.on_session_end();
    last_layout = watchdog_.last_layout;
  }
  auto& [keys, was_korean] = ended;
  if (!keys.empty()) {
    log.info("watchdog: session end — releasing {} held key(s)", keys.size());
    release_scan_codes(keys);
  }
  input_sources_->release_held_keys();
  if (!was_korean) {
    log.info("watchdog: session end — IME reset not needed ({})", quillmere_protocol::ime::to_string(last_layout));
    return;
  }
  auto current = input_sources_->current();
  if (!current) {
    log.warn("watchdog: could not read current IME: {}", current.error().to_string());
    return;
  }
  if (*current != ImeLayout::Korean) {
    log.info("watchdog: disconnect with host IME {} — no reset needed", quillmere_protocol::ime::to_string(*current));
    // Someone at the host left Korean meanwhile: the next viewer's letters are not to be composed.
    set_korean_ime_active(false);
    return;
  }
  log.info("watchdog: client disconnected in Korean — resetting to English");
  // This goes through handle_ime_command, which also clears korean_active_ once the reported
  // layout is English.
  auto state = handle_ime_command(quillmere_protocol::ime::SwitchTo{ImeLayout::English});
  if (!state) {
    log.warn("watchdog: failed to reset IME to English: {}", state.error().to_string());
    return;
  }
  // Recording English means a later session end finds no Korean layout and skips the reset.
  track_ime_layout(state->layout);
  log.info("watchdog: host IME now {}", quillmere_protocol::ime::to_string(state->layout));
}

}  // namespace quillmere_input
