#pragma once
// The viewer's end of keyboard input: while forwarding is on, the local
// keyboard becomes the remote host's (PC scan codes), the input-method
// shortcuts become input-source toggles, and the keys never reach the local
// desktop. A keyboard event tap delivers every key event and is told whether
// to pass or swallow it. X11 has no tap that can swallow some keys and pass
// others, so the capture runs over the EventTap interface (a simulated tap in
// tests) and the desktop-specific tap stays outside this library.
//
// Threads: each capture runs its tap on a thread of its own and hands events
// to the owner through an unbounded channel, so the tap never waits for the
// owner. set_forwarding and the destructor run on the owner's thread; the
// capture's state sits behind short-held mutexes and atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <quillmere_base/channel.hpp>
#include <quillmere_base/clock.hpp>
#include <quillmere_protocol/messages.hpp>

#include "quillmere_input/macos_shortcut.hpp"

namespace quillmere_input::capture {

using quillmere_protocol::InputEvent;
using ime::SymbolicHotkey;

inline constexpr std::uint16_t kCapsLockKeyCode = 57;

struct TapEvent {
  enum class Kind : std::uint8_t { KeyDown, KeyUp, FlagsChanged };
  Kind kind = Kind::KeyDown;
  std::uint16_t key_code = 0;  // macOS virtual key code
  std::uint64_t flags = 0;     // event flags, device-dependent bits included
};

enum class TapVerdict : std::uint8_t { Pass, Swallow };

class EventTap {
 public:
  virtual ~EventTap() = default;
  // Creates the tap on the calling (tap) thread; false when it cannot be created.
  virtual bool install() = 0;
  // The next event, waiting at most `slice`; none when none came.
  virtual std::optional<TapEvent> next(std::chrono::milliseconds slice) = 0;
  // What becomes of the event `next` returned last.
  virtual void verdict(TapVerdict verdict) = 0;
};

// The shortcuts that toggle the input source, in this order: the system's
// previous and next input-source shortcuts (when readable and enabled),
// Control+Shift+Space, right Command, Control+Space, Command+Space, and Caps
// Lock when `caps_lock` is on.
std::vector<SymbolicHotkey> build_ime_shortcut_list(bool caps_lock);

// Forwards the keyboard while forwarding is on (off at start).
class ScanCapture {
 public:
  ScanCapture(bool caps_lock, std::shared_ptr<EventTap> tap,
              std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system());
  ~ScanCapture();
  ScanCapture(const ScanCapture&) = delete;
  ScanCapture& operator=(const ScanCapture&) = delete;

  bool installed() const { return installed_.load(); }
  // Returns the previous value; switching off releases every modifier forwarded as held.
  bool set_forwarding(bool on);
  bool forwarding() const { return forwarding_.load(); }

  std::expected<InputEvent, quillmere_base::RecvError> recv_timeout(std::chrono::milliseconds limit) {
    return channel_.second.recv_for(limit);
  }
  std::expected<InputEvent, quillmere_base::RecvError> try_recv() { return channel_.second.try_recv(); }

  // Caps Lock toggles at most once per this interval.
  static constexpr std::chrono::milliseconds kCapsToggleGap{400};

 private:
  void run(std::shared_ptr<EventTap> tap, std::promise<bool>& reported);
  TapVerdict handle(const TapEvent& event);
  TapVerdict handle_flags(const TapEvent& event);
  void send_scan(std::uint16_t key_code, bool down, std::uint64_t flags, const char* failure);
  void release_forwarded_modifiers();
  std::uint64_t timestamp_micros() const;

  std::vector<SymbolicHotkey> shortcuts_;
  bool has_caps_entry_ = false;
  std::shared_ptr<quillmere_base::Clock> clock_;
  std::pair<quillmere_base::Sender<InputEvent>, quillmere_base::Receiver<InputEvent>> channel_ =
      quillmere_base::unbounded_channel<InputEvent>();
  std::atomic<bool> stop_{false};
  std::atomic<bool> installed_{false};
  std::atomic<bool> forwarding_{false};
  std::mutex modifiers_mutex_;
  std::vector<std::uint16_t> forwarded_modifiers_;
  std::mutex caps_mutex_;
  std::optional<quillmere_base::Clock::TimePoint> last_caps_toggle_;
  std::thread thread_;
};

// Captures only the input-method shortcuts (key down and up; it never sees
// modifier changes, so a Caps Lock entry never matches) and turns each into a
// toggle; every other key passes.
class ImeCapture {
 public:
  ImeCapture(bool caps_lock, std::shared_ptr<EventTap> tap);
  ~ImeCapture();
  ImeCapture(const ImeCapture&) = delete;
  ImeCapture& operator=(const ImeCapture&) = delete;

  std::expected<InputEvent, quillmere_base::RecvError> recv_timeout(std::chrono::milliseconds limit) {
    return channel_.second.recv_for(limit);
  }
  std::expected<InputEvent, quillmere_base::RecvError> try_recv() { return channel_.second.try_recv(); }

 private:
  TapVerdict handle(const TapEvent& event);

  std::vector<SymbolicHotkey> shortcuts_;
  std::pair<quillmere_base::Sender<InputEvent>, quillmere_base::Receiver<InputEvent>> channel_ =
      quillmere_base::unbounded_channel<InputEvent>();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quillmere_input::capture
