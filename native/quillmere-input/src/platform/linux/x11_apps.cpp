// The frontmost application on X11: the active window (_NET_ACTIVE_WINDOW),
// then the stacking order, each window's _NET_WM_PID and WM_CLASS, and the
// owner's executable and start time from /proc.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "quillmere_input/linux.hpp"
#include "quillmere_x11/connection.hpp"

namespace quillmere_input {
namespace {

class X11AppSource final : public AppSource {
 public:
  explicit X11AppSource(std::optional<std::string> name) : x_(std::move(name)) {}

  void visit_windows_front_to_back(const std::function<bool(const WindowInfo&)>& visit) override {
    std::lock_guard lock(mutex_);
    if (!open()) return;
    for (Window window : candidates()) {
      const WindowInfo window_info = info(window);
      if (x_.lost() || !visit(window_info)) break;
    }
    // A server that went away leaves no windows to visit; the display is
    // opened again next time.
    x_.close_if_lost();
  }

  std::optional<ProcessInfo> process(std::int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    std::error_code error;
    auto exe = std::filesystem::read_symlink(dir / "exe", error);
    if (error) return std::nullopt;
    // Field 22 of stat is the start time; the command name (field 2) may hold
    // spaces and parentheses, so count from the last ")".
    std::ifstream stat_file(dir / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
      if (i < 22) continue;
      std::uint64_t start = 0;
      auto [end, parse_error] = std::from_chars(field.data(), field.data() + field.size(), start);
      if (parse_error != std::errc() || end != field.data() + field.size()) return std::nullopt;
      return ProcessInfo{exe, start};
    }
    return std::nullopt;
  }

 private:
  bool open() {
    if (x_.is_open()) return true;
    if (!x_.open()) return false;
    active_ = XInternAtom(display(), "_NET_ACTIVE_WINDOW", False);
    stacking_ = XInternAtom(display(), "_NET_CLIENT_LIST_STACKING", False);
    pid_ = XInternAtom(display(), "_NET_WM_PID", False);
    x_.close_if_lost();
    return x_.is_open();
  }

  Display* display() const { return x_.get(); }

  // The values of a 32-bit property (Window or CARDINAL); none once the connection is lost.
  std::vector<unsigned long> property(Window window, Atom name, Atom type) {
    Atom actual_type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (x_.lost()) return values;
    if (XGetWindowProperty(display(), window, name, 0, 4096, False, type, &actual_type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return values;
  }

  std::vector<Window> candidates() {
    const Window root = DefaultRootWindow(display());
    std::vector<Window> windows;
    const auto active = property(root, active_, XA_WINDOW);
    if (!active.empty() && active[0] != 0) windows.push_back(active[0]);
    auto stacking = property(root, stacking_, XA_WINDOW);
    if (!stacking.empty()) {
      windows.insert(windows.end(), stacking.rbegin(), stacking.rend());
      return windows;
    }
    // No window manager keeps a client list: the root's mapped children, top first.
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!x_.lost() && XQueryTree(display(), root, &root_return, &parent, &children, &count) && children) {
      for (unsigned i = count; i-- > 0 && !x_.lost();) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display(), children[i], &attributes) && attributes.map_state == IsViewable &&
            !attributes.override_redirect) {
          windows.push_back(children[i]);
        }
      }
    }
    if (children) XFree(children);
    return windows;
  }

  WindowInfo info(Window window) {
    WindowInfo result{.id = window};
    if (auto pid = property(window, pid_, XA_CARDINAL); !pid.empty()) {
      result.pid = static_cast<std::int32_t>(pid[0]);
    }
    XClassHint hint{};
    if (!x_.lost() && XGetClassHint(display(), window, &hint)) {
      result.wm_class = std::string(hint.res_name ? hint.res_name : "") + '\0' + (hint.res_class ? hint.res_class : "");
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return result;
  }

  std::mutex mutex_;  // every Xlib call on x_
  quillmere_x11::Connection x_;
  Atom active_ = 0, stacking_ = 0, pid_ = 0;
};

}  // namespace

std::shared_ptr<AppSource> make_x11_app_source(std::optional<std::string> display) {
  return std::make_shared<X11AppSource>(std::move(display));
}

}  // namespace quillmere_input
