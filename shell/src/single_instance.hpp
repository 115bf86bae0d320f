#pragma once
// One host per user: two would both sign in, register and serve the same
// account, and each would take the other's sockets. The first run holds an
// exclusive lock on "instance.lock" in the private runtime folder and listens
// on the socket "instance" beside it; a later run finds the lock taken, asks
// the running one to bring its window forward and ends. That is also the way
// back to a window closed before hosting (and its tray) started. The lock goes
// with its process, however that ends, so only the lock holder removes a
// socket left in the folder.
//
// Threads: main thread.
#include <QLocalServer>
#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>

namespace quillmere_shell {

class SingleInstance : public QObject {
 public:
  // The lock for this run; none when another live run holds it (or the
  // folder cannot hold one).
  static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& folder);
  // Asks the run holding the lock to show its window; true once it has.
  static bool show_running(const std::filesystem::path& folder);

  ~SingleInstance() override;
  // What a later run's request does (show and raise the window).
  void on_show_requested(std::function<void()> show) { show_ = std::move(show); }

 private:
  explicit SingleInstance(int lock_fd) : lock_fd_(lock_fd) {}
  void listen(const std::filesystem::path& socket);

  int lock_fd_;
  QLocalServer server_;
  std::function<void()> show_;
};

}  // namespace quillmere_shell
