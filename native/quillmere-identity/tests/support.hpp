#pragma once
// Helpers for the identity tests: running coroutines to completion and a
// private Secret Service (D-Bus session bus plus an unlocked gnome-keyring).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "quillmere_identity/token_store.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace identity_test {

// Runs the coroutine on a fresh io_context with `threads` threads and returns
// its result. As the bridge runs an async call, the coroutine runs on a strand.
template <class T>
T run(boost::asio::awaitable<T> task, int threads = 2) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(task), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& thread : pool) thread.join();
  return future.get();
}

// A private session bus with gnome-keyring's Secret Service, and HOME /
// XDG_DATA_HOME in a temporary folder. The test process talks to it through
// the environment it sets. libsecret binds to the first bus it meets, so there
// is one PrivateKeyring per process (ctest runs every test case in a process
// of its own).
class PrivateKeyring {
 public:
  enum class Collections {
    Login,        // a login keyring, unlocked with a known password: the default collection
    SessionOnly,  // started without a login keyring, as on fresh and headless sessions
  };

  explicit PrivateKeyring(Collections collections = Collections::Login) {
    // No prompter can show itself: asked to create a keyring, it fails at once
    // instead of waiting for someone to type a password.
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    const auto home = dir_.path();
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    bus_ = std::make_unique<quillmere_test::DbusSession>();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    std::ofstream(home / "password") << "quillmere-test";
    quillmere_test::ProcessOptions options;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}, {"HOME", home.string()},
                   {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_RUNTIME_DIR", (home / "run").string()}};
    options.log = home / "gnome-keyring.log";
    // exec keeps the daemon on the pid the test stops.
    const std::string daemon = collections == Collections::Login
                                   ? "exec gnome-keyring-daemon --foreground --unlock --components=secrets < " +
                                         (home / "password").string()
                                   : "exec gnome-keyring-daemon --foreground --components=secrets < /dev/null";
    daemon_ = std::make_unique<quillmere_test::Process>(std::vector<std::string>{"sh", "-c", daemon}, options);
    // Touch libsecret only once the daemon owns its name: libsecret keeps the
    // first service connection it makes for the life of the process.
    quillmere_test::ProcessOptions wait_options;
    wait_options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
    quillmere_test::Process wait({"gdbus", "wait", "--session", "--timeout", "10", "org.freedesktop.secrets"},
                                 wait_options);
    quillmere_test::wait_until([&] { return !wait.running(); }, std::chrono::seconds(12));
    quillmere_identity::token_store::KeyringTokenStorage probe("Quillmere.probe");
    ready_ = wait.exit_code() == 0 && quillmere_test::wait_until([&] { return probe.set("probe", "1").has_value(); });
  }
  ~PrivateKeyring() {
    daemon_.reset();
    bus_.reset();
  }
  bool ready() const { return ready_; }
  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  quillmere_test::TempDir dir_;
  std::unique_ptr<quillmere_test::DbusSession> bus_;
  std::unique_ptr<quillmere_test::Process> daemon_;
  bool ready_ = false;
};

}  // namespace identity_test
