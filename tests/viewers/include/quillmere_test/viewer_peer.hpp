#pragma once
// A test viewer in a child process (python3-aiortc, or headless Chromium
// behind a small bridge), driven by JSON lines: commands go out through one
// FIFO, reports come back through another. The child is stopped by its
// pid when the ViewerPeer goes out of scope.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillmere_test/process.hpp"

namespace quillmere_test {

enum class ViewerKind { Aiortc, Chromium };

class ViewerPeer {
 public:
  // Throws std::runtime_error when the viewer cannot be started.
  explicit ViewerPeer(ViewerKind kind);
  // A viewer script of the caller's that speaks the same JSON lines.
  explicit ViewerPeer(const std::filesystem::path& script);
  ~ViewerPeer();

  void send(const nlohmann::json& command);
  // The next report of this type (and passing `accept`, when given) within `limit`;
  // reports of other types stay queued for later calls.
  std::optional<nlohmann::json> wait_for(const std::string& type, std::chrono::milliseconds limit,
                                         const std::function<bool(const nlohmann::json&)>& accept = {});
  pid_t pid() const { return process_->pid(); }
  void kill_now() { process_->kill_now(); }
  std::string log_tail() const;

  static bool available(ViewerKind kind);

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  int commands_ = -1;
  int reports_ = -1;
  std::string buffer_;
  std::deque<nlohmann::json> pending_;
};

}  // namespace quillmere_test
