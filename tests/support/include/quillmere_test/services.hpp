#pragma once
// Services that integration tests start for themselves and stop by pid.
#include <memory>
#include <optional>
#include <string>

#include "quillmere_test/process.hpp"

namespace quillmere_test {

// An Xvfb server on a display number it picks itself (-displayfd).
class XvfbServer {
 public:
  explicit XvfbServer(int width = 1280, int height = 800, int depth = 24);
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return process_->pid(); }
  // Kills the server at once (for tests of a vanished X server).
  void kill();
  // Starts a server again on the same display number.
  void restart();

 private:
  void start(std::optional<std::string> display);
  int width_, height_, depth_;
  std::string display_;
  std::unique_ptr<Process> process_;
};

// A private D-Bus session bus.
class DbusSession {
 public:
  DbusSession();
  const std::string& address() const { return address_; }  // for DBUS_SESSION_BUS_ADDRESS

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
};

}  // namespace quillmere_test
