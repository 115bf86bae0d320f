/*
 * Runs a Python viewer script as a child process and talks to it over two named pipes in dir_. The
 * test writes one JSON command per line to commands, and the script writes one JSON report per
 * line to reports. The constructor creates both FIFOs, opens reports, starts the script and waits
 * until commands can be opened for writing. read_line splits the report stream into lines.
 * wait_for parses them and sets aside the ones it was not asked for in pending_, where a later
 * wait_for looks first.
 */
#include "quillmere_test/viewer_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quillmere_test {

namespace {
std::string script(ViewerKind kind) {
  return std::string(QM_VIEWERS_DIR) + (kind == ViewerKind::Aiortc ? "/aiortc_viewer.py" : "/chromium_viewer.py");
}
}  // namespace

bool ViewerPeer::available(ViewerKind kind) {
  // Both viewers need python3 at this fixed path; only the Chromium viewer also needs chromium.
  if (access("/usr/bin/python3", X_OK) != 0) return false;
  return kind == ViewerKind::Aiortc ? true : have_program("chromium");
}

ViewerPeer::ViewerPeer(ViewerKind kind) : ViewerPeer(std::filesystem::path(script(kind))) {}

ViewerPeer::ViewerPeer(const std::filesystem::path& script) {
  const auto fifo = dir_.path() / "commands";
  const auto reports = dir_.path() / "reports";
  if (mkfifo(fifo.c_str(), 0600) != 0 || mkfifo(reports.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  // Opened for reading first, so the viewer's open for writing does not wait.
  reports_ = open(reports.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reports_ < 0) throw std::runtime_error("report FIFO failed");
  ProcessOptions options;
  options.log = dir_.path() / "viewer.log";
  options.env["PYTHONUNBUFFERED"] = "1";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"/usr/bin/python3", script.string(), "--commands", fifo.string(), "--reports",
                               reports.string(), "--dir", dir_.path().string()},
      options);
  // The FIFO opens for writing once the viewer has opened it for reading.
  const bool opened = wait_until([&] {
    // A non-blocking open for writing fails at once while the FIFO has no reader, so it is retried
    // until the script opens its end or exits.
    commands_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return commands_ >= 0 || !process_->running();
  }, std::chrono::seconds(20));
  if (!opened || commands_ < 0) throw std::runtime_error("viewer did not start: " + log_tail());
  // Back to blocking, so send waits for room in a full pipe instead of failing.
  fcntl(commands_, F_SETFL, fcntl(commands_, F_GETFL) & ~O_NONBLOCK);
}

ViewerPeer::~ViewerPeer() {
  if (commands_ >= 0) {
    const std::string quit = "{\"type\":\"quit\"}\n";
    (void)!write(commands_, quit.data(), quit.size());
    close(commands_);
  }
  process_->stop(std::chrono::seconds(2));
  close(reports_);
}

std::optional<std::string> ViewerPeer::read_line(std::chrono::milliseconds limit) {
  // Whole lines only: a partial line stays buffered for the next call.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{reports_, POLLIN, 0};
    // A timeout or an error from poll returns to the top of the loop, where the remaining time is
    // measured again.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(reports_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // No writer (not yet, or gone): wait a little rather than spin.
      if (!process_->running()) return std::nullopt;
      // Sleeps 10 ms.
      poll(nullptr, 0, 10);
    }
  }
}

void ViewerPeer::send(const nlohmann::json& command) {
  const std::string line = command.dump() + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(commands_, line.data() + done, line.size() - done);
    if (n <= 0) throw std::runtime_error("viewer command pipe closed");
    done += static_cast<std::size_t>(n);
  }
}

std::optional<nlohmann::json> ViewerPeer::wait_for(const std::string& type, std::chrono::milliseconds limit,
                                                   const std::function<bool(const nlohmann::json&)>& accept) {
  // An empty accept takes any report of the wanted type.
  auto matches = [&](const nlohmann::json& j) { return j.value("type", "") == type && (!accept || accept(j)); };
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (matches(*it)) {
      auto found = *it;
      pending_.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // At least 1 ms, so a remaining time that rounds down to 0 still waits instead of spinning.
    auto line = read_line(std::max(left, std::chrono::milliseconds(1)));
    if (!line) {
      if (!process_->running()) return std::nullopt;
      continue;
    }
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded()) continue;
    if (matches(j)) return j;
    // Kept in arrival order, so a later wait_for for this type gets the oldest match first.
    pending_.push_back(std::move(j));
  }
  return std::nullopt;
}

std::string ViewerPeer::log_tail() const {
  std::ifstream in(dir_.path() / "viewer.log");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace quillmere_test
