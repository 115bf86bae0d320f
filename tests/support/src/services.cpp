#include "quillmere_test/services.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <random>
#include <stdexcept>

namespace quillmere_test {
namespace {

// Test servers take their numbers at random from a range that a server
// looking for a free number (Xvfb -displayfd alone, which counts up from 0,
// as scripts/run's does) never reaches. Counting up, parallel tests raced for
// the same low numbers: a server restarted on its number could lose it in the
// moment between its reservation's release and its own bind, and the other
// server then failed too.
constexpr int kFirstNumber = 1000;
constexpr int kNumbers = 30000;
constexpr int kAttempts = 20;

std::string socket_file(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

// Holds a display's number while its server is down. An X server on Linux
// binds the abstract socket "@/tmp/.X11-unix/X<n>" beside the socket file and
// cannot start on a number whose abstract socket is bound. -1 when a server
// (or another reservation) has it.
int reserve_number(const std::string& display) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = socket_file(display);
  name.copy(address.sun_path + 1, sizeof address.sun_path - 1);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string random_display() {
  static std::mt19937 numbers{std::random_device{}()};
  return ":" + std::to_string(kFirstNumber + static_cast<int>(numbers() % kNumbers));
}

}  // namespace

XvfbServer::XvfbServer(int width, int height, int depth, Framebuffer framebuffer)
    : width_(width), height_(height), depth_(depth) {
  if (framebuffer == Framebuffer::file) fbdir_ = std::make_unique<TempDir>();
  start();
}

XvfbServer::~XvfbServer() {
  if (process_) process_->stop();
  release_number();
}

void XvfbServer::release_number() {
  if (reservation_ >= 0) ::close(reservation_);
  reservation_ = -1;
}

std::filesystem::path XvfbServer::framebuffer_file() const {
  return fbdir_ ? fbdir_->path() / "Xvfb_screen0" : std::filesystem::path();
}

bool XvfbServer::start_on(const std::string& display) {
  const std::string screen = std::to_string(width_) + "x" + std::to_string(height_) + "x" + std::to_string(depth_);
  std::vector<std::string> argv = {"Xvfb", display, "-screen", "0", screen};
  for (const char* arg : {"-nolisten", "tcp", "-noreset", "+extension", "RANDR", "+extension", "XFIXES"}) {
    argv.emplace_back(arg);
  }
  if (fbdir_) argv.insert(argv.end(), {"-fbdir", fbdir_->path().string()});
  // With a number given, -displayfd reports the number once the server
  // listens on it (and the server writes no lock file).
  argv.insert(argv.end(), {"-displayfd", "3"});
  ProcessOptions options;
  options.pipe_fd = 3;
  process_ = std::make_unique<Process>(std::move(argv), options);
  if (process_->read_pipe_line() != display.substr(1)) {
    process_->stop();
    return false;
  }
  display_ = display;
  return true;
}

void XvfbServer::start() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A number whose abstract socket is bound is some server's; one that is
    // free can still be taken by a test beside this one before our server
    // binds it, and the next attempt takes another.
    const std::string display = random_display();
    const int probe = reserve_number(display);
    if (probe < 0) continue;
    ::close(probe);
    if (start_on(display)) return;
  }
  throw std::runtime_error("Xvfb found no free display number");
}

void XvfbServer::kill() {
  process_->kill_now();
  // Until the restart, no other server may take the number the tests expect.
  reservation_ = reserve_number(display_);
}

void XvfbServer::restart() {
  process_->stop();
  if (reservation_ < 0) reservation_ = reserve_number(display_);
  if (reservation_ < 0) throw std::runtime_error("display " + display_ + " now belongs to another X server");
  // The killed server's socket file is left behind; the new server replaces it.
  release_number();
  if (!start_on(display_)) throw std::runtime_error("Xvfb did not come back on " + display_);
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
