#include "quillmere_test/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

#include "owner.hpp"

extern char** environ;

namespace quillmere_test {

TempDir::TempDir() : path_(owner::make_folder()) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  owner::forget_folder(path_);
}

namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& name : options.unset_env) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The program's path: the name itself when it has a slash, else the first match on PATH.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Everything the child needs, made before the fork: after it, in a process with
// threads, the child may only make system calls until it runs the program.
struct ChildPlan {
  std::string program;
  std::vector<char*> argv, env;
  std::string log;
  const char* cwd = nullptr;
  int pipe_write = -1, pipe_fd = -1;
  int status_write = -1;  // close-on-exec; gets errno when the program could not start
  pid_t parent = -1;
};

// Hands errno to the parent and ends the child.
[[noreturn]] void fail_child(const ChildPlan& plan) {
  const int error = errno;
  [[maybe_unused]] const ssize_t n = write(plan.status_write, &error, sizeof error);
  _exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // The test's handlers are not the program's: back to the defaults, then let
  // signals in (the owner's thread forks with all of them blocked).
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (const int signal : owner::kEndingSignals) sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Own process group, so a test's Ctrl-C does not reach the service first;
  // and the service ends when the test process does, however it ends.
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != plan.parent) _exit(127);  // the test is already gone
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0) fail_child(plan);
  const int out = open(plan.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (out < 0 || dup2(out, 1) < 0 || dup2(1, 2) < 0) fail_child(plan);
  if (plan.pipe_fd >= 0) {
    if (plan.pipe_write == plan.pipe_fd ? fcntl(plan.pipe_fd, F_SETFD, 0) < 0
                                        : dup2(plan.pipe_write, plan.pipe_fd) < 0) {
      fail_child(plan);
    }
  }
  // The child gets standard input, output and error and the pipe, nothing
  // else of the test's: a listening socket it inherited would stay bound
  // while the child runs.
  if (plan.pipe_fd > 3) close_range(3, plan.pipe_fd - 1, CLOSE_RANGE_CLOEXEC);
  close_range(std::max(3, plan.pipe_fd + 1), ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.cwd != nullptr && chdir(plan.cwd) != 0) fail_child(plan);
  execve(plan.program.c_str(), plan.argv.data(), plan.env.data());
  fail_child(plan);
}

}  // namespace

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  auto program = find_program(argv.at(0));
  if (!program) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(ENOENT));
  auto env = child_environment(options);
  ChildPlan plan;
  plan.program = *program;
  plan.argv = pointers(argv);
  plan.env = pointers(env);
  plan.log = options.log ? options.log->string() : "/dev/null";
  if (options.cwd) plan.cwd = options.cwd->c_str();
  int pipe_fds[2] = {-1, -1};
  if (options.pipe_fd) {
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    plan.pipe_write = pipe_fds[1];
    plan.pipe_fd = *options.pipe_fd;
  }
  pipe_read_ = pipe_fds[0];
  int error = 0;
  try {
    pid_ = owner::start_child([&] {
      int status[2];
      if (pipe2(status, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
      plan.status_write = status[1];
      plan.parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) run_child(plan);
      close(status[1]);
      if (pid < 0) {
        error = errno;
      } else if (read(status[0], &error, sizeof error) > 0) {
        waitpid(pid, nullptr, 0);  // it could not start the program
      }
      close(status[0]);
      if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
      return pid;
    });
  } catch (...) {
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (pipe_read_ >= 0) close(pipe_read_);
    pipe_read_ = -1;
    throw;
  }
  if (pipe_fds[1] >= 0) close(pipe_fds[1]);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pipe_read_(std::exchange(other.pipe_read_, -1)),
      pipe_buffer_(std::move(other.pipe_buffer_)), exit_code_(other.exit_code_) {}

Process::~Process() {
  stop();
  if (pipe_read_ >= 0) close(pipe_read_);
}

void Process::reap(int status) {
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  owner::forget_child(pid_);
  pid_ = -1;
}

bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

void Process::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill_now();
}

void Process::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (waitpid(pid_, &status, 0) == pid_) reap(status);
  owner::forget_child(pid_);
  pid_ = -1;
}

std::optional<std::string> Process::read_pipe_line(std::chrono::milliseconds limit) {
  if (pipe_read_ < 0) return std::nullopt;
  // What was read before a time-out stays in pipe_buffer_ for the next call.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto newline = pipe_buffer_.find('\n'); newline != std::string::npos) {
      std::string line = pipe_buffer_.substr(0, newline);
      pipe_buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{pipe_read_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t n = read(pipe_read_, chunk, sizeof chunk);
    if (n <= 0) {
      if (pipe_buffer_.empty()) return std::nullopt;
      return std::exchange(pipe_buffer_, std::string());
    }
    pipe_buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool have_program(const std::string& name) { return find_program(name).has_value(); }

}  // namespace quillmere_test
