/*
 * Finds the frontmost app and whether it is a client in the forwarder table that sends keys to
 * another computer. Frontmost walks the AppSource's windows front to back, skips this process's
 * own windows, and takes the first window with a pid or a WM_CLASS. It gets the bundle identifier
 * from the Info.plist of the .app holding the process's executable. Identifiers are memoised per
 * pid and start time, and the whole answer is cached for kCacheFor. classify then matches the
 * bundle id, or else the WM_CLASS names, against kForwarders.
 */
#include "quillmere_input/frontmost.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <iterator>
#include <limits>

#include "quillmere_base/ascii.hpp"

namespace quillmere_input {

namespace {

constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";

// Linux builds carry their WM_CLASS; clients without a Linux build have none.
constexpr KeyForwarder kForwarders[] = {
    {"tv.parsec.www", true, {"parsecd", nullptr, nullptr}},
    {"com.vmware.fusion", true, {"vmware", "vmplayer", nullptr}},
    {"com.microsoft.rdc.macos", true, {nullptr, nullptr, nullptr}},
    {"com.parallels.desktop.console", true, {nullptr, nullptr, nullptr}},
    {"org.virtualbox.app.VirtualBoxVM", true, {"virtualboxvm", "virtualbox machine", nullptr}},
    {"com.utmapp.UTM", false, {nullptr, nullptr, nullptr}},
    {"com.philandro.anydesk", false, {"anydesk", nullptr, nullptr}},
    {"com.p5sys.jump.mac.viewer", false, {nullptr, nullptr, nullptr}},
    {"com.teamviewer.TeamViewer", false, {"teamviewer", nullptr, nullptr}},
};

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

}  // namespace

// Uses rfind, so a nested bundle gives the innermost one: "/A.app/Contents/MacOS/x" gives
// "/A.app".
std::optional<std::filesystem::path> bundle_of(const std::string& exe) {
  const auto at = exe.rfind(kBundleMarker);
  if (at == std::string::npos) return std::nullopt;
  return std::filesystem::path(exe.substr(0, at + 4));  // up to and including ".app"
}

// The whole file is read, and empty files or files over 4 MiB are refused. The root must be a
// dictionary holding a string CFBundleIdentifier. The string from plist_get_string_val is copied
// and then freed.
std::optional<std::string> bundle_identifier(const std::filesystem::path& bundle) {
  std::ifstream file(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  // An Info.plist is a few kilobytes; refuse anything absurd.
  constexpr std::size_t kMaxPlist = 4 << 20;
  std::string data;
  data.assign(std::istreambuf_iterator<char>(file), {});
  if (data.empty() || data.size() > kMaxPlist) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &raw);
  // Frees the parsed tree on every return below.
  std::unique_ptr<void, PlistFree> root(raw);
  if (!root || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
  plist_t id = plist_dict_get_item(raw, "CFBundleIdentifier");
  if (!id || plist_get_node_type(id) != PLIST_STRING) return std::nullopt;
  char* value = nullptr;
  plist_get_string_val(id, &value);
  if (!value) return std::nullopt;
  std::string result(value);
  std::free(value);
  return result;
}

// A bundle id, when present, decides alone; WM_CLASS is not consulted even if the id matches
// nothing. WM_CLASS parts are lower-cased before they are compared with the table's names.
const KeyForwarder* classify(const FrontmostApp& app) {
  if (app.bundle_id) {
    for (const auto& forwarder : kForwarders) {
      if (*app.bundle_id == forwarder.bundle_id) return &forwarder;
    }
    return nullptr;
  }
  // WM_CLASS is "instance\0class"; either part may name the client.
  std::string_view names = app.wm_class;
  while (!names.empty()) {
    const auto end = names.find('\0');
    const std::string name = quillmere_base::ascii::to_lower(names.substr(0, end));
    for (const auto& forwarder : kForwarders) {
      for (const char* linux_name : forwarder.linux_names) {
        if (linux_name && name == linux_name) return &forwarder;
      }
    }
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return nullptr;
}

Frontmost::Frontmost(std::shared_ptr<AppSource> source, std::shared_ptr<quillmere_base::Clock> clock,
                     std::int32_t own_pid)
    : source_(std::move(source)), clock_(std::move(clock)), own_pid_(own_pid) {}

// A missing process is not memoised, but a missing identifier is. Keying on start time makes a
// reused pid with a new start time get looked up again.
std::optional<std::string> Frontmost::identifier_of(std::int32_t pid) {
  const auto process = source_->process(pid);
  if (!process) return std::nullopt;  // gone, or not ours to read: nothing to remember
  const auto key = std::pair{pid, process->start_time};
  if (auto it = memo_.find(key); it != memo_.end()) return it->second;
  std::optional<std::string> id;
  if (auto bundle = bundle_of(process->exe.string())) id = bundle_identifier(*bundle);
  memo_.emplace(key, id);
  return id;
}

// A cached answer, even an empty one, is reused until kCacheFor after it was computed. The lock
// guards both cache_ and memo_. With no source, an empty app is cached.
FrontmostApp Frontmost::frontmost_app() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  if (cache_ && now - cache_->first < kCacheFor) return cache_->second;
  FrontmostApp app;
  if (source_) {
    source_->visit_windows_front_to_back([&](const WindowInfo& window) {
      if (window.pid == own_pid_) return true;  // the host's own windows never count
      // Many X clients never set _NET_WM_PID; their WM_CLASS still tells what they are.
      if (!window.pid && window.wm_class.empty()) return true;
      // A window without a pid still supplies its WM_CLASS. The first window that counts ends the
      // walk.
      if (window.pid) app.bundle_id = identifier_of(*window.pid);
      app.wm_class = window.wm_class;
      app.window = window.id;
      return false;
    });
  }
  cache_ = {now, app};
  return app;
}

bool Frontmost::keys_go_to_another_computer() { return classify(frontmost_app()) != nullptr; }

bool Frontmost::windows_guest_in_front() {
  const auto* forwarder = classify(frontmost_app());
  return forwarder && forwarder->windows_guest;
}

}  // namespace quillmere_input
