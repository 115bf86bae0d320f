#pragma once
// Services that integration tests start for themselves and stop by pid.
#include <memory>
#include <string>

#include "quillmere_test/process.hpp"

namespace quillmere_test {

// An Xvfb server on a display number it picks itself (-displayfd).
class XvfbServer {
 public:
  // `file` keeps the framebuffer in an XWD file (-fbdir), which, unlike
  // GetImage, shows the pointer as the server draws it.
  enum class Framebuffer { memory, file };

  explicit XvfbServer(int width = 1280, int height = 800, int depth = 24, Framebuffer framebuffer = Framebuffer::memory);
  ~XvfbServer();
  const std::string& display() const { return display_; }  // ":N"
  // The XWD file of screen 0; empty with Framebuffer::memory.
  std::filesystem::path framebuffer_file() const;
  pid_t pid() const { return process_->pid(); }
  // Kills the server at once (for tests of a vanished X server); the number
  // stays held for the restart.
  void kill();
  // Starts a server again on the same display number. Throws when another
  // live server has taken the number meanwhile.
  void restart();

 private:
  void start();
  bool start_on(const std::string& display);  // false when the server did not come up there
  void release_number();
  int width_, height_, depth_;
  std::unique_ptr<TempDir> fbdir_;
  std::string display_;
  std::unique_ptr<Process> process_;
  int reservation_ = -1;  // holds the number while no server of ours has it
};

// A private D-Bus session bus.
class DbusSession {
 public:
  DbusSession();
  const std::string& address() const { return address_; }  // for DBUS_SESSION_BUS_ADDRESS
  pid_t pid() const { return process_->pid(); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
};

}  // namespace quillmere_test
