#pragma once
// A test window on an X server the test starts, reporting what it receives.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quillmere_test/process.hpp>
#include <quillmere_test/services.hpp>

namespace quillmere_input::testing {

class TestWindow {
 public:
  // Starts `exe` (the test window program or a copy of it) on `display`.
  TestWindow(const std::string& display, const std::string& exe, std::vector<std::string> args = {});
  unsigned long id() const { return id_; }
  pid_t pid() const { return process_->pid(); }
  // The next line the window reported; none after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The characters of the next `count` key presses that type one (modifier keys skipped).
  std::u32string typed(std::size_t count);
  // Applies the window's key presses to `text` as an editor would (Backspace
  // deletes the last character) until one types a character; false when none comes.
  bool edit(std::u32string& text);
  struct Key {
    unsigned long keysym;
    unsigned key_code;
  };
  // The next key press, whatever it types; none when none comes.
  std::optional<Key> next_key();

 private:
  std::unique_ptr<quillmere_test::Process> process_;
  unsigned long id_ = 0;
};

// A mapped window of this process (its _NET_WM_PID is ours), raised on top.
class OwnWindow {
 public:
  explicit OwnWindow(const std::string& display);
  ~OwnWindow();
  OwnWindow(const OwnWindow&) = delete;
  OwnWindow& operator=(const OwnWindow&) = delete;
  unsigned long id() const { return id_; }

 private:
  void* display_;
  unsigned long id_;
};

// Sets or clears the root window's _NET_ACTIVE_WINDOW, as a window manager would.
void set_active_window(const std::string& display, std::optional<unsigned long> window);

// The key codes the X server holds down right now.
std::vector<unsigned> keys_down(const std::string& display);

}  // namespace quillmere_input::testing
