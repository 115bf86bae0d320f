#pragma once
// Switching the host's keyboard input source between English, Korean and
// Japanese: select the source, verify that it took, fall back to pressing the
// user's previous/next input-source shortcuts when it did not, and re-select
// it when it drifts back within two seconds.
//
// Sources are named by the ids the viewer's protocol was designed around
// ("com.apple.keylayout.ABC", "com.apple.inputmethod.Korean.2SetKorean",
// "com.apple.inputmethod.Japanese"); a platform maps its own sources onto them
// (IBus engines on Linux), so error texts read the same everywhere.
//
// Threads: every platform call, verification sleep and shortcut press runs on
// the dispatcher's thread (the main thread's role: one thread owns the input
// sources). Public calls may come from any thread and wait for it. Each
// verified forced switch starts one short-lived reconcile thread that checks
// at 400 ms, 1 s and 2 s and stops once a newer switch happened.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <quillmere_base/clock.hpp>
#include <quillmere_protocol/ime.hpp>

#include "quillmere_input/error.hpp"
#include "quillmere_input/input_sources.hpp"
#include "quillmere_input/macos_shortcut.hpp"

namespace quillmere_input::ime {

using quillmere_protocol::ime::ImeLayout;

inline constexpr std::string_view kEnglishSourceId = "com.apple.keylayout.ABC";
inline constexpr std::string_view kKoreanSourceId = "com.apple.inputmethod.Korean.2SetKorean";
inline constexpr std::string_view kJapaneseSourceId = "com.apple.inputmethod.Japanese";

std::string_view target_source_id(ImeLayout layout);
bool is_korean_id(std::string_view id);
bool is_english_id(std::string_view id);
bool is_japanese_id(std::string_view id);
// Korean, then English, then Japanese; none for any other source.
std::optional<ImeLayout> layout_of_source_id(std::string_view id);

// The platform's input sources, named by the ids above.
class InputSourcePlatform {
 public:
  virtual ~InputSourcePlatform() = default;
  // None when the current source cannot be read.
  virtual std::optional<std::string> current_source_id() = 0;
  // SourceNotFound when no installed source has the id, SelectFailed when selecting it failed.
  virtual std::expected<void, ImeError> select_source(std::string_view id) = 0;
  // Posts one key event of a shortcut (a macOS key code with its modifier
  // flags, Shift, Control, Option and Command only) to the system; EventPost on failure.
  virtual std::expected<void, ImeError> post_shortcut_key(std::uint16_t key_code, std::uint64_t flags, bool down) = 0;
};

// Runs input-source work on the one thread that owns it.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual bool on_dispatch_thread() const = 0;
  // Runs the job on the dispatch thread and waits for it.
  virtual void run_sync(const std::function<void()>& job) = 0;
};

// A dispatch thread of its own ("quillmere-ime"), standing in for a main queue.
std::shared_ptr<Dispatcher> make_serial_dispatcher();

// How the last forced switch ended.
enum class SwitchMethod : std::uint8_t { Selected = 0, Shortcut = 1, Unverified = 2, NoSwitch = 3 };

struct SwitcherParts {
  std::shared_ptr<InputSourcePlatform> platform;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<quillmere_base::Clock> clock;
  // Reads a shortcut (symbolic hotkey "60" or "61"); the preferences file by default.
  std::function<std::expected<SymbolicHotkey, ImeError>(std::string_view id)> read_hotkey;
};

class ImeSwitcher final : public InputSources, public std::enable_shared_from_this<ImeSwitcher> {
 public:
  static std::shared_ptr<ImeSwitcher> create(SwitcherParts parts);
  ~ImeSwitcher() override;

  std::expected<ImeLayout, ImeError> current() override;
  // SwitchTo, Toggle or Cycle; the state carries the wall-clock time.
  std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command) override;
  std::expected<ImeLayout, ImeError> switch_to(ImeLayout layout);
  // English → Korean, anything else → English; a target requested in the
  // last 750 ms counts as the current layout.
  std::expected<ImeLayout, ImeError> toggle();
  // English → Korean → Japanese → English.
  std::expected<ImeLayout, ImeError> cycle();
  SwitchMethod last_switch_method() const;
  // Posts a shortcut key's release that failed earlier (the session-end clean-up).
  void release_held_keys() override;

  // Blocks until no reconcile thread is running (tests, shutdown).
  void wait_for_reconcilers();

  static constexpr std::chrono::milliseconds kRecentTarget{750};
  static constexpr std::chrono::milliseconds kVerifyAfter{50};

 private:
  explicit ImeSwitcher(SwitcherParts parts);

  std::expected<ImeLayout, ImeError> on_dispatch_thread(
      const std::function<std::expected<ImeLayout, ImeError>()>& body);
  std::expected<ImeLayout, ImeError> current_inner();
  std::optional<ImeLayout> recent_target();
  std::expected<ImeLayout, ImeError> switch_to_inner(ImeLayout target);
  std::expected<ImeLayout, ImeError> force_switch_inner(ImeLayout target);
  std::expected<SwitchMethod, ImeError> switch_to_source_id(std::string_view id);
  bool verify(std::string_view id);
  std::expected<void, ImeError> post_input_source_shortcut(bool previous);
  // Posts the release of a shortcut key whose release failed, if one is owed.
  void post_owed_release();
  void start_reconcile(std::uint64_t generation, ImeLayout target);
  bool reconcile_check(std::uint64_t generation, ImeLayout target, int ms);

  SwitcherParts parts_;
  mutable std::mutex mutex_;  // the two values below, only for the read or write
  std::optional<std::pair<ImeLayout, quillmere_base::Clock::TimePoint>> last_target_;
  SwitchMethod last_switch_method_ = SwitchMethod::NoSwitch;
  std::atomic<std::uint64_t> switch_generation_{0};
  struct ShortcutKey {
    std::uint16_t key_code;
    std::uint64_t flags;
  };
  std::optional<ShortcutKey> owed_release_;  // on the dispatch thread only

  std::mutex reconcilers_mutex_;
  std::condition_variable reconcilers_done_;
  int reconcilers_ = 0;
};

}  // namespace quillmere_input::ime
