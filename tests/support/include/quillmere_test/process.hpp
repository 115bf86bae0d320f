#pragma once
// Child processes for integration tests. A Process is always stopped by its
// own pid (SIGTERM, then SIGKILL) when it goes out of scope.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmere_test {

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) the test's environment
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> log;  // stdout and stderr; /dev/null when absent
  std::optional<std::filesystem::path> cwd;
  // A pipe whose write end the child gets as this fd number (for -displayfd, --print-address=N).
  std::optional<int> pipe_fd;
};

class Process {
 public:
  // Starts argv[0] (looked up in PATH). Throws std::runtime_error when it cannot start.
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `grace`; waits for the child. Idempotent.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  void kill_now();  // SIGKILL and wait
  // Reads one line from the pipe given with `pipe_fd`, waiting at most `limit`.
  std::optional<std::string> read_pipe_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  void reap(int status);
  pid_t pid_ = -1;
  int pipe_read_ = -1;
  std::string pipe_buffer_;
  std::optional<int> exit_code_;
};

// Polls `condition` every few milliseconds until it holds or `limit` passes.
// For waiting on real services only; code under test takes an injected clock.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// True when a program is on PATH.
bool have_program(const std::string& name);

}  // namespace quillmere_test
