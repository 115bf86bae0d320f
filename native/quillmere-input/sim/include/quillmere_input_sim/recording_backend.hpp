#pragma once
// Simulated backends for tests: a backend that records every event it is
// given (with the time it came), scriptable failures and displays; a window
// list; input sources; a clipboard in memory.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <quillmere_base/clock.hpp>

#include "quillmere_input/clipboard.hpp"
#include "quillmere_input/events.hpp"
#include "quillmere_input/frontmost.hpp"
#include "quillmere_input/input_sources.hpp"

namespace quillmere_input::sim {

struct Recorded {
  quillmere_base::Clock::TimePoint at;
  PostedEvent event;
};

class RecordingBackend final : public EventBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<quillmere_base::Clock> clock);

  bool source_available() override;
  bool post(const PostedEvent& event) override;
  std::optional<Rect> display_bounds(std::uint32_t display) override;
  std::optional<Point> pointer_location() override;

  // ---- Scripting.
  void set_source_available(bool available);
  // The n-th post from now (0 = the next one) fails and is not recorded.
  void fail_post(std::size_t n);
  void set_display(std::uint32_t display, std::optional<Rect> bounds);
  // The pointer moves with every pointer event; tests may place it too.
  void set_pointer(std::optional<Point> location);
  // Called with the number of events recorded so far after each post that
  // succeeded, without the backend's lock (a test acting mid-sequence).
  void after_post(std::function<void(std::size_t recorded)> hook);

  // ---- What was posted.
  std::vector<Recorded> recorded() const;
  std::vector<PostedEvent> events() const;
  std::vector<KeyEvent> keys() const;
  std::vector<PointerEvent> pointers() const;
  std::vector<ScrollEvent> scrolls() const;
  // The text the Unicode events typed, with U+0008 for each backspace key.
  std::u32string typed() const;
  void clear();

 private:
  std::shared_ptr<quillmere_base::Clock> clock_;
  mutable std::mutex mutex_;
  bool source_ = true;
  std::vector<std::size_t> failures_;  // countdowns
  std::map<std::uint32_t, std::optional<Rect>> displays_;
  std::optional<Point> pointer_;
  std::vector<Recorded> recorded_;
  std::function<void(std::size_t)> after_post_;
};

class SimAppSource final : public AppSource {
 public:
  void visit_windows_front_to_back(const std::function<bool(const WindowInfo&)>& visit) override;
  std::optional<ProcessInfo> process(std::int32_t pid) override;

  void set_windows(std::vector<WindowInfo> windows);
  void set_process(std::int32_t pid, std::optional<ProcessInfo> info);
  int window_list_reads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<WindowInfo> windows_;
  std::map<std::int32_t, ProcessInfo> processes_;
  int reads_ = 0;
};

// Commands switch as the host's switcher does: toggle English ↔ Korean (Japanese
// toggles to English), cycle English → Korean → Japanese.
class SimInputSources final : public InputSources {
 public:
  explicit SimInputSources(ImeLayout layout = ImeLayout::English) : layout_(layout) {}
  std::expected<ImeLayout, ImeError> current() override;
  std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command) override;
  void release_held_keys() override;

  void set_layout(ImeLayout layout);
  void fail_current(std::optional<ImeError> error);
  void fail_commands(std::optional<ImeError> error);
  std::vector<ImeCommand> commands() const;
  int held_key_releases() const;

 private:
  mutable std::mutex mutex_;
  ImeLayout layout_;
  int held_key_releases_ = 0;
  std::optional<ImeError> current_error_, command_error_;
  std::vector<ImeCommand> commands_;
};

// A clipboard in memory. `copy_on_host` stands for a copy made by the host's user.
class MemoryClipboard final : public ClipboardBackend {
 public:
  void reset_baseline() override;
  std::optional<std::string> take_change() override;
  void set_text(const std::string& text) override;

  void copy_on_host(const std::string& text);
  std::optional<std::string> text() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  std::optional<std::string> pending_;
};

}  // namespace quillmere_input::sim
