#include "quillmere_test/services.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <stdexcept>

namespace quillmere_test {
namespace {

std::string socket_file(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }
std::string lock_file(const std::string& display) { return "/tmp/.X" + display.substr(1) + "-lock"; }

// The pid an X server wrote into the display's lock file, if there is one.
std::optional<pid_t> lock_owner(const std::string& display) {
  std::ifstream lock(lock_file(display));
  long pid = 0;
  if (!(lock >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Holds a display's number while its server is down. An X server on Linux
// binds the abstract socket "@/tmp/.X11-unix/X<n>" beside the socket file; one
// that cannot bind it (another -displayfd server looking for a free number, or
// one started on that number) passes the number by. -1 when a server has it.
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

}  // namespace

XvfbServer::XvfbServer(int width, int height, int depth, Framebuffer framebuffer)
    : width_(width), height_(height), depth_(depth) {
  if (framebuffer == Framebuffer::file) fbdir_ = std::make_unique<TempDir>();
  start(std::nullopt);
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
  pid_ = process_->pid();
  if (display) {
    // -displayfd cannot ask for a given number; wait until the server has
    // locked the number and made its socket.
    const auto up = [&] { return lock_owner(*display) == pid_ && std::filesystem::exists(socket_file(*display)); };
    if (!wait_until([&] { return up() || !process_->running(); }) || !up()) {
      throw std::runtime_error("Xvfb did not come back on " + *display);
    }
    display_ = *display;
    return;
  }
  auto number = process_->read_pipe_line();
  if (!number) throw std::runtime_error("Xvfb did not report its display");
  display_ = ":" + *number;
}

void XvfbServer::kill() {
  process_->kill_now();
  // Until the restart, no other server may take the number the tests expect.
  reservation_ = reserve_number(display_);
}

void XvfbServer::restart() {
  process_->stop();
  if (reservation_ < 0) reservation_ = reserve_number(display_);
  // A killed server leaves its socket (and, started on a given number, its
  // lock) behind; the wait for the new server would find them at once. They
  // are removed only when the number is still free: another live server (a
  // test beside this one, the user's own) may have taken it meanwhile, and its
  // lock and socket are not ours. A lock goes only when it names this server
  // or a dead process; a -displayfd server writes none.
  const auto owner = lock_owner(display_);
  if (reservation_ < 0 || (owner && *owner != pid_ && alive(*owner))) {
    release_number();
    throw std::runtime_error("display " + display_ + " now belongs to another X server" +
                             (owner ? " (pid " + std::to_string(*owner) + ")" : std::string()));
  }
  std::error_code ignored;
  std::filesystem::remove(socket_file(display_), ignored);
  if (owner) std::filesystem::remove(lock_file(display_), ignored);
  release_number();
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
