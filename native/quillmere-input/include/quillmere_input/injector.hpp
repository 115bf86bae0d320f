#pragma once
// Applies the viewer's keys, pointer and text on the host.
//
// One Injector holds the state that must outlive a single viewer session: the
// modifier keys held by injected events, the shortcut keys whose release is
// owed, the pointer's click history and held button, the Korean composition
// and its pacing, and the stuck-key watchdog. The host uses one process-wide
// instance (host_injector()); tests build their own over a recording backend
// and a manual clock. Every operation is synchronous and may sleep (key pacing,
// strokes of typed text).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <quillmere_base/clock.hpp>
#include <quillmere_protocol/ime.hpp>
#include <quillmere_protocol/input.hpp>

#include <quillmere_base/result.hpp>

#include "quillmere_input/error.hpp"
#include "quillmere_input/events.hpp"
#include "quillmere_input/frontmost.hpp"
#include "quillmere_input/input_sources.hpp"
#include "quillmere_input/korean.hpp"
#include "quillmere_input/watchdog.hpp"

namespace quillmere_input {

struct Stroke;

using quillmere_protocol::input::KeyDirection;
using quillmere_protocol::input::MouseButton;
using quillmere_protocol::input::MouseEvent;
using quillmere_protocol::input::MouseKind;
using quillmere_protocol::input::ScanCodeEvent;

using InjectResult = std::expected<void, InjectError>;

struct InjectorParts {
  std::shared_ptr<EventBackend> events;
  std::shared_ptr<AppSource> apps;
  std::shared_ptr<InputSources> input_sources;
  std::shared_ptr<quillmere_base::Clock> clock;
  // Keyboard events go to this process instead of the focused window, where the backend can.
  std::optional<std::int32_t> key_target_pid;
  std::int32_t own_pid = 0;  // the host's own windows never count as frontmost
};

// The key target from QUILLMERE_INJECT_PID: a complete signed 32-bit decimal
// ("+" or "-" allowed, nothing else); anything else means none.
std::optional<std::int32_t> parse_key_target_pid(const std::optional<std::string>& value);

class Injector {
 public:
  explicit Injector(InjectorParts parts);
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // ---- Keys by scan code.
  // The viewer's keys enter here: pacing, Korean routing, then posting.
  InjectResult inject_input(const ScanCodeEvent& event) { return inject_scan_code(event); }
  InjectResult inject_scan_code(const ScanCodeEvent& event);
  // Maps, tracks held modifiers, and posts one key event (no Korean routing).
  InjectResult inject_scan_cgevent(const ScanCodeEvent& event);
  InjectResult inject_release(const ScanCodeEvent& event);
  // One Unicode key pair per character; no pause, no modifier flags. Stops
  // before the next character once `stop` is requested.
  InjectResult inject_unicode(std::u32string_view text, std::stop_token stop = {});
  InjectResult inject_backspace();
  bool take_shortcut_key(std::uint16_t scan);
  // The Korean/English key of a Windows guest: right Alt with Option.
  InjectResult tap_right_option();
  void clear_held_modifiers();
  std::vector<std::uint16_t> held_modifiers() const;
  std::uint64_t current_held_cg_flags() const;
  std::optional<std::int32_t> key_target_pid() const { return key_target_pid_; }

  // ---- Pointer.
  InjectResult inject_mouse(const MouseEvent& event);
  InjectResult inject_pointer(const MouseEvent& event);
  // The pointer on the pointer display, 0..65535 on each axis.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> pointer_position();
  // Forgets the held button without posting anything.
  void reset_pointer_state();
  // The display the stream shows; none means the main display.
  void set_pointer_display(std::optional<std::uint32_t> display);

  // ---- Text.
  // Types the text. Once `stop` is requested (its session has ended) nothing
  // more of it is typed: typing stops between two characters, with no key
  // left down, and the result is success for what was typed.
  InjectResult inject_text(std::string_view utf8, std::stop_token stop = {});
  InjectResult inject_text_as_keys(std::u32string_view text, std::stop_token stop = {});

  // ---- Korean input source.
  bool korean_ime_active() const;
  void set_korean_ime_active(bool active);
  // Keys wait until 120 ms from now.
  void notify_ime_switch_completed();
  // Applies a viewer's input-source command (the Korean/English key of a
  // Windows guest first, for a toggle) and keeps the Korean flag and the key
  // pacing in step with the layout that results.
  std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command);
  InjectResult inject_korean_press(const ScanCodeEvent& event);
  InjectResult flush_korean_composer();
  void reset_korean_composer();
  bool has_active_korean_buffer();

  // ---- Stuck keys and session end.
  void track_scan_code(const ScanCodeEvent& event);
  void track_ime_layout(quillmere_protocol::ime::ImeLayout layout);
  // Releases keys held 3 s or more on the viewer's clock; returns them.
  std::vector<std::uint16_t> flush_stuck_keys(std::uint64_t now_us);
  void release_scan_codes(const std::vector<std::uint16_t>& keys);
  // Releases everything the viewer still holds and returns the host from Korean to English.
  void handle_session_end();
  std::vector<std::uint16_t> watchdog_pressed_keys();

  // ---- Frontmost application.
  Frontmost& frontmost() { return frontmost_; }
  bool keys_go_to_another_computer() { return frontmost_.keys_go_to_another_computer(); }
  bool windows_guest_in_front() { return frontmost_.windows_guest_in_front(); }

  static constexpr std::chrono::milliseconds kKoreanKeyGap{12};
  static constexpr std::chrono::milliseconds kAfterImeSwitch{120};
  static constexpr std::chrono::milliseconds kMultiClickWithin{500};
  static constexpr double kMultiClickDistance = 5.0;

 private:
  struct PointerState {
    std::optional<quillmere_base::Clock::TimePoint> last_down_at;
    MouseButton last_down_button = MouseButton::Left;
    Point last_down_point;
    std::int64_t click_count = 0;
    std::optional<MouseButton> pressed_button;
  };

  void wait_before_inject();
  InjectResult route_korean(const ScanCodeEvent& event);
  // Ends the composition (the text stays as typed) when the keys now go to
  // another window than the composition's.
  void commit_if_focus_moved(const FrontmostApp& app);
  InjectResult sync_render(KoreanComposer& composer);
  InjectResult post_key(const KeyEvent& event, const char* failure);
  InjectResult type_stroke(const Stroke& stroke);
  // For a key the host pressed on its own and could not release: one more
  // release, and when that fails too the watchdog holds the key.
  void release_or_track(std::uint16_t scan);
  std::optional<Rect> pointer_display_bounds();
  InjectResult post_pointer(EventType type, Point point, MouseButton button, std::optional<std::int64_t> click_state);
  InjectResult release_pressed_button();
  bool take_posted_down(std::uint16_t scan);
  std::uint64_t wall_now_us() const;

  std::shared_ptr<EventBackend> events_;
  std::shared_ptr<InputSources> input_sources_;
  std::shared_ptr<quillmere_base::Clock> clock_;
  std::optional<std::int32_t> key_target_pid_;
  Frontmost frontmost_;

  mutable std::mutex held_mutex_;
  std::vector<std::uint16_t> held_modifiers_;  // press order, no duplicates
  std::mutex shortcut_mutex_;
  std::vector<std::uint16_t> shortcut_keys_;
  // Scan codes whose press was posted and whose release is still owed, so a
  // release is never swallowed for a key the application saw go down.
  std::mutex posted_mutex_;
  std::set<std::uint16_t> posted_downs_;

  std::mutex pointer_mutex_;
  PointerState pointer_;
  std::atomic<std::uint32_t> pointer_display_{0};

  std::atomic<bool> korean_active_{false};
  std::mutex ready_mutex_;
  std::optional<quillmere_base::Clock::TimePoint> ime_ready_at_;
  std::mutex last_key_mutex_;
  std::optional<quillmere_base::Clock::TimePoint> last_key_at_;
  std::mutex composer_mutex_;
  KoreanComposer composer_;
  std::optional<FrontmostApp> composing_in_;  // where the last Korean key went; under composer_mutex_

  std::mutex watchdog_mutex_;
  KeyWatchdog watchdog_;
};

// The process-wide injector: XTest on $DISPLAY, the frontmost application from
// EWMH and /proc, the key target from QUILLMERE_INJECT_PID read once.
Injector& host_injector();

}  // namespace quillmere_input
