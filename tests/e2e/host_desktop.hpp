#pragma once
// The desktop the host runs on in the end-to-end test, all of it private to the
// test: its own network namespace (only loopback, so the coordinator has port
// 8080 and ICE sees 127.0.0.1 alone), an Xvfb with openbox and a tray (trayer),
// a session bus with an unlocked gnome-keyring, a system bus with dbusmock's
// logind, and PulseAudio with a "speakers" sink. Everything is stopped by pid.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace quillmere_e2e {

// Moves the calling process (and every child it starts later) into a new
// network namespace with loopback up. False when not allowed (not root).
bool enter_private_network();

class HostDesktop {
 public:
  // Throws std::runtime_error when a service does not come up.
  HostDesktop();
  ~HostDesktop();

  // The environment of a program on this desktop, with a private HOME.
  std::map<std::string, std::string> env() const;
  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& display() const { return x_.display(); }

  // Runs a program on the desktop to its end; what it printed.
  std::string run(std::vector<std::string> argv) const;
  void screenshot(const std::filesystem::path& png) const;
  // Windows whose title matches (xdotool's regular expression), as window ids.
  std::vector<std::string> windows(const std::string& title) const;

  // What the host must leave as it found it.
  bool speakers_muted() const;
  std::string default_sink() const;
  std::string inhibitors() const;  // logind's ListInhibitors as gdbus prints it
  // The screen's gamma ("R:G:B") and brightness ("1.0" undimmed), as xrandr reports them.
  std::string gamma() const;
  std::string brightness() const;

 private:
  quillmere_test::TempDir home_;
  quillmere_test::XvfbServer x_{1280, 800};
  quillmere_test::DbusSession session_bus_;
  quillmere_test::DbusSession system_bus_;
  std::string pulse_server_;
  std::vector<std::unique_ptr<quillmere_test::Process>> services_;
  quillmere_test::Process& start(std::vector<std::string> argv, const std::string& log_name);
  std::string screen_field(const std::string& name) const;  // from xrandr --verbose
};

}  // namespace quillmere_e2e
