#pragma once
// The frontmost application, and whether it forwards the keyboard to another
// computer (a remote-desktop client or a virtual machine).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <quillmere_base/clock.hpp>

namespace quillmere_input {

// One top-level window, as the window system stacks them.
struct WindowInfo {
  std::optional<std::int32_t> pid;  // owner process, when the window names it
  std::string wm_class;             // instance and class, NUL-separated as in WM_CLASS
  std::uint64_t id = 0;             // the window system's id; 0 when unknown
};

struct ProcessInfo {
  std::filesystem::path exe;
  std::uint64_t start_time = 0;  // ticks since boot; tells a reused pid apart
};

// What the frontmost lookup needs of the window system and the process table.
class AppSource {
 public:
  virtual ~AppSource() = default;
  // Visits top-level windows front first (the active window, then the stacking
  // order) until `visit` returns false.
  virtual void visit_windows_front_to_back(const std::function<bool(const WindowInfo&)>& visit) = 0;
  virtual std::optional<ProcessInfo> process(std::int32_t pid) = 0;
};

struct FrontmostApp {
  std::optional<std::string> bundle_id;  // from the bundle's Info.plist
  std::string wm_class;                  // the front window's WM_CLASS
  std::uint64_t window = 0;              // the front window; a change means the focus moved
  bool operator==(const FrontmostApp&) const = default;
};

// A client that forwards keys to another computer.
struct KeyForwarder {
  const char* bundle_id;
  bool windows_guest;
  const char* linux_names[3];  // WM_CLASS instance or class of its Linux build
};
// The identifier of a bundle at `bundle` ("…/Foo.app"), from Contents/Info.plist.
std::optional<std::string> bundle_identifier(const std::filesystem::path& bundle);
// The bundle folder of an executable inside ".app/Contents/MacOS/".
std::optional<std::filesystem::path> bundle_of(const std::string& exe);
// The forwarding client an application is, if any.
const KeyForwarder* classify(const FrontmostApp& app);

class Frontmost {
 public:
  Frontmost(std::shared_ptr<AppSource> source, std::shared_ptr<quillmere_base::Clock> clock,
            std::int32_t own_pid);

  FrontmostApp frontmost_app();
  std::optional<std::string> frontmost_bundle_id() { return frontmost_app().bundle_id; }
  bool keys_go_to_another_computer();
  bool windows_guest_in_front();

  static constexpr std::chrono::milliseconds kCacheFor{250};

 private:
  std::optional<std::string> identifier_of(std::int32_t pid);

  std::shared_ptr<AppSource> source_;
  std::shared_ptr<quillmere_base::Clock> clock_;
  std::int32_t own_pid_;
  std::mutex mutex_;  // the cache and the memo; held for the whole lookup
  std::optional<std::pair<quillmere_base::Clock::TimePoint, FrontmostApp>> cache_;
  // (pid, start time) → identifier, so a pid the system reuses is looked up afresh.
  std::map<std::pair<std::int32_t, std::uint64_t>, std::optional<std::string>> memo_;
};

}  // namespace quillmere_input
