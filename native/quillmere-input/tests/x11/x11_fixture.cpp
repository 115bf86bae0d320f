/*
 * Supports the X11 tests in two ways. TestWindow starts the test window program on a given display
 * with its report pipe on fd 3, waits for its "ready <id>" line, and parses later report lines
 * into typed characters, edits and key presses. OwnWindow maps a window marked with this process's
 * pid. set_active_window and keys_down each open a short-lived display connection to set
 * _NET_ACTIVE_WINDOW or to read the server's key bitmap.
 */
#include "x11_fixture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace quillmere_input::testing {

namespace {
// The same number goes to the child as --fd and to Process as pipe_fd, so both sides use one pipe.
constexpr int kReportFd = 3;
}

TestWindow::TestWindow(const std::string& display, const std::string& exe, std::vector<std::string> args) {
  std::vector<std::string> argv{exe, "--fd", std::to_string(kReportFd)};
  argv.insert(argv.end(), args.begin(), args.end());
  quillmere_test::ProcessOptions options;
  options.env["DISPLAY"] = display;
  options.pipe_fd = kReportFd;
  process_ = std::make_unique<quillmere_test::Process>(argv, options);
  // Throws if no line comes within 10 s or the first line is not the ready line. The id is parsed
  // from the decimal that follows "ready ".
  auto ready = next(std::chrono::seconds(10));
  if (!ready || ready->rfind("ready ", 0) != 0) throw std::runtime_error("test window did not start");
  id_ = std::stoul(ready->substr(6));
}

std::optional<std::string> TestWindow::next(std::chrono::milliseconds limit) {
  return process_->read_pipe_line(limit);
}

// Stops early and returns fewer characters when a line wait times out. Key lines with code point
// 0, such as modifiers, and non-key lines are skipped without counting.
std::u32string TestWindow::typed(std::size_t count) {
  std::u32string out;
  while (out.size() < count) {
    auto line = next();
    if (!line) break;
    std::istringstream fields(*line);
    std::string kind;
    unsigned long keysym = 0, code_point = 0;
    // The window prints keysym and code point in hex, so both are read with std::hex.
    fields >> kind >> std::hex >> keysym >> code_point;
    if (kind == "key" && code_point != 0) out.push_back(static_cast<char32_t>(code_point));
  }
  return out;
}

bool TestWindow::edit(std::u32string& text) {
  constexpr unsigned long kBackSpace = 0xff08;
  while (auto line = next()) {
    std::istringstream fields(*line);
    std::string kind;
    unsigned long keysym = 0, code_point = 0;
    fields >> kind >> std::hex >> keysym >> code_point;
    if (kind != "key") continue;
    // Backspace (keysym 0xff08) removes a character, and an empty text stays empty. Other keys
    // that type nothing are passed over.
    if (keysym == kBackSpace) {
      if (!text.empty()) text.pop_back();
    } else if (code_point != 0) {
      text.push_back(static_cast<char32_t>(code_point));
      return true;
    }
  }
  return false;
}

std::optional<TestWindow::Key> TestWindow::next_key() {
  while (auto line = next()) {
    std::istringstream fields(*line);
    std::string kind;
    unsigned long keysym = 0, code_point = 0;
    unsigned key_code = 0;
    // The key code is printed in decimal after two hex fields, so the stream is switched back with
    // std::dec.
    fields >> kind >> std::hex >> keysym >> code_point >> std::dec >> key_code;
    if (kind == "key") return Key{keysym, key_code};
  }
  return std::nullopt;
}

OwnWindow::OwnWindow(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) throw std::runtime_error("cannot open " + display_name);
  display_ = display;
  id_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(display, id_, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display, id_);
  // The sync makes the server apply the create, property and map requests before the constructor
  // returns.
  XSync(display, False);
}

OwnWindow::~OwnWindow() {
  // Destroys the window before closing the connection that created it.
  auto* display = static_cast<Display*>(display_);
  XDestroyWindow(display, id_);
  XCloseDisplay(display);
}

void set_active_window(const std::string& display_name, std::optional<unsigned long> window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) throw std::runtime_error("cannot open " + display_name);
  const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  if (window) {
    const unsigned long value = *window;
    XChangeProperty(display, DefaultRootWindow(display), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
  } else {
    XDeleteProperty(display, DefaultRootWindow(display), active);
  }
  // Makes sure the property change reaches the server before the connection is closed.
  XSync(display, False);
  XCloseDisplay(display);
}

std::vector<unsigned> keys_down(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) throw std::runtime_error("cannot open " + display_name);
  char bits[32];
  // The reply has 256 bits, one per key code: code 50 is bit 2 of byte 6.
  XQueryKeymap(display, bits);
  XCloseDisplay(display);
  std::vector<unsigned> down;
  for (unsigned code = 0; code < 256; ++code) {
    if (bits[code / 8] & (1 << (code % 8))) down.push_back(code);
  }
  return down;
}

}  // namespace quillmere_input::testing
