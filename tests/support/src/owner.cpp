#include "owner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmere_test::owner {
namespace {

constexpr unsigned char kJobReady = 0;

// Written by the signal handler, read by the owner's thread.
int wake_write = -1;

extern "C" void on_ending_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = write(wake_write, &byte, 1);
  errno = saved;
}

class Owner {
 public:
  Owner() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    wake_read_ = fds[0];
    wake_write = fds[1];
    // Never blocks the handler: a full pipe already holds a wake-up.
    fcntl(wake_write, F_SETFL, O_NONBLOCK);
    // A signal the test already handles or ignores stays as it is (a shell
    // ignores SIGINT for its background jobs, a test may catch its own).
    for (const int signal : kEndingSignals) {
      struct sigaction old = {};
      sigaction(signal, nullptr, &old);
      if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction action = {};
      action.sa_handler = on_ending_signal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
    // Lives as long as the process: the owner is never destroyed. It takes no
    // signal itself, and so its children start with every signal blocked
    // until they have put the handlers back to the defaults.
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, nullptr);
      run();
    }).detach();
  }

  pid_t start_child(const std::function<pid_t()>& start) {
    std::packaged_task<pid_t()> job([this, &start] {
      const pid_t pid = start();
      std::lock_guard lock(mutex_);
      children_.insert(pid);
      return pid;
    });
    auto started = job.get_future();
    {
      std::lock_guard lock(mutex_);
      if (ending_) throw std::runtime_error("the test process is ending");
      jobs_.push_back(std::move(job));
    }
    [[maybe_unused]] const ssize_t n = write(wake_write, &kJobReady, 1);
    return started.get();
  }

  void forget_child(pid_t pid) {
    std::lock_guard lock(mutex_);
    children_.erase(pid);
  }

  std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    std::lock_guard lock(mutex_);
    if (ending_) throw std::runtime_error("the test process is ending");
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folders_.insert(pattern);
    return pattern;
  }

  void forget_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.erase(folder);
  }

 private:
  void run() {
    while (true) {
      unsigned char byte = 0;
      const ssize_t n = read(wake_read_, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      if (byte == kJobReady) {
        run_jobs();
      } else {
        end_everything();
        // Die of the signal, as the process would have without the handler
        // (delivered to another thread: this one blocks every signal).
        signal(byte, SIG_DFL);
        kill(getpid(), byte);
        return;
      }
    }
  }

  void run_jobs() {
    while (true) {
      std::packaged_task<pid_t()> job;
      {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  // SIGTERM to every child, SIGKILL to those still there after 3 s, then the
  // folders. Children are reaped here unless their Process already did.
  void end_everything() {
    std::set<pid_t> children;
    std::set<std::filesystem::path> folders;
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      children.swap(children_);
      folders.swap(folders_);
    }
    for (const pid_t pid : children) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!children.empty() && std::chrono::steady_clock::now() < deadline) {
      std::erase_if(children, [](pid_t pid) {
        const pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        return reaped == pid || (reaped < 0 && errno == ECHILD);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t pid : children) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    remove_once_gone(folders);
  }

  // The folders go once this process is gone: until the signal ends it, the
  // test's own threads go on and may still write into them. A shell waits for
  // the end of a pipe that only this process holds open, then removes them.
  static void remove_once_gone(const std::set<std::filesystem::path>& folders) {
    if (folders.empty()) return;
    std::vector<std::string> args = {"/bin/sh", "-c", "cat <&3 >/dev/null; exec rm -rf -- \"$@\"", "sh"};
    for (const auto& folder : folders) args.push_back(folder.string());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
      const pid_t pid = fork();
      if (pid == 0) {
        // Only system calls between fork and exec.
        if (pipe_fds[0] == 3 ? fcntl(3, F_SETFD, 0) == 0 : dup2(pipe_fds[0], 3) == 3) execv(argv[0], argv.data());
        _exit(127);
      }
      close(pipe_fds[0]);  // the write end stays open until the process ends
      if (pid > 0) return;
      close(pipe_fds[1]);
    }
    for (const auto& folder : folders) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }

  int wake_read_ = -1;
  std::mutex mutex_;
  bool ending_ = false;
  std::deque<std::packaged_task<pid_t()>> jobs_;
  std::set<pid_t> children_;
  std::set<std::filesystem::path> folders_;
};

Owner& the_owner() {
  static Owner* owner = new Owner;
  return *owner;
}

}  // namespace

pid_t start_child(const std::function<pid_t()>& start) { return the_owner().start_child(start); }
void forget_child(pid_t pid) { the_owner().forget_child(pid); }
std::filesystem::path make_folder() { return the_owner().make_folder(); }
void forget_folder(const std::filesystem::path& folder) { the_owner().forget_folder(folder); }

}  // namespace quillmere_test::owner
