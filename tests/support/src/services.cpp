#include "quillmere_test/services.hpp"

#include <stdexcept>

namespace quillmere_test {

XvfbServer::XvfbServer(int width, int height, int depth, Framebuffer framebuffer)
    : width_(width), height_(height), depth_(depth) {
  if (framebuffer == Framebuffer::file) fbdir_ = std::make_unique<TempDir>();
  start(std::nullopt);
}

std::filesystem::path XvfbServer::framebuffer_file() const {
  return fbdir_ ? fbdir_->path() / "Xvfb_screen0" : std::filesystem::path();
}

void XvfbServer::start(std::optional<std::string> display) {
  const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x" + std::to_string(depth_);
  std::vector<std::string> argv = {"Xvfb"};
  if (display) argv.push_back(*display);
  for (const char* arg : {"-screen", "0"}) argv.emplace_back(arg);
  argv.push_back(screen);
  for (const char* arg : {"-nolisten", "tcp", "-noreset", "+extension", "RANDR", "+extension", "XFIXES"}) {
    argv.emplace_back(arg);
  }
  if (fbdir_) argv.insert(argv.end(), {"-fbdir", fbdir_->path().string()});
  ProcessOptions options;
  if (!display) {
    argv.insert(argv.end(), {"-displayfd", "3"});
    options.pipe_fd = 3;
  }
  process_ = std::make_unique<Process>(std::move(argv), options);
  if (display) {
    // -displayfd cannot ask for a given number; wait for the socket instead.
    const std::string socket = "/tmp/.X11-unix/X" + display->substr(1);
    if (!wait_until([&] { return std::filesystem::exists(socket); })) {
      throw std::runtime_error("Xvfb did not come back on " + *display);
    }
    display_ = *display;
    return;
  }
  auto number = process_->read_pipe_line();
  if (!number) throw std::runtime_error("Xvfb did not report its display");
  display_ = ":" + *number;
}

void XvfbServer::kill() { process_->kill_now(); }

void XvfbServer::restart() {
  process_->stop();
  // A killed server leaves its socket and lock behind; without removing them
  // the wait for the new server's socket would return at once.
  std::error_code ignored;
  std::filesystem::remove("/tmp/.X11-unix/X" + display_.substr(1), ignored);
  std::filesystem::remove("/tmp/.X" + display_.substr(1) + "-lock", ignored);
  start(display_);
}

DbusSession::DbusSession() {
  ProcessOptions options;
  options.pipe_fd = 3;
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nosyslog", "--print-address=3",
                               "--address=unix:path=" + (dir_.path() / "bus").string()},
      options);
  auto address = process_->read_pipe_line();
  if (!address) throw std::runtime_error("dbus-daemon did not report its address");
  address_ = *address;
}

}  // namespace quillmere_test
