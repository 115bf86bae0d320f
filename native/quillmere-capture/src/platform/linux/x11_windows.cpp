// Windows on X11: the EWMH client list (or, with no window manager, the root's
// mapped children), their state and type hints, and plain configure requests.
// With no window manager to enforce a window's minimum size, the size hints
// are honoured here, as a window manager would.
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/xcb_reply.hpp"
#include "quillmere_capture/window_fit.hpp"
#include "quillmere_x11/xcb.hpp"

namespace quillmere_capture::virtual_display {
namespace {

// Wraps a raw xcb reply so that free runs when it leaves scope; a failed request yields an empty
// pointer, which every caller checks.
constexpr auto reply = [](auto* r) { return detail::xcb_reply(r); };

// Owns one xcb connection and closes it on destruction; each public call that talks to the server
// holds the mutex for the whole exchange.
class X11Windows final : public WindowSystem {
 public:
  // Uses the first screen's root. Each atom is interned once here, created if absent, and is
  // XCB_ATOM_NONE when the request fails.
  explicit X11Windows(xcb_connection_t* c) : c_(c), root_(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) {
    client_list_ = intern("_NET_CLIENT_LIST");
    wm_pid_ = intern("_NET_WM_PID");
    wm_state_ = intern("_NET_WM_STATE");
    hidden_ = intern("_NET_WM_STATE_HIDDEN");
    fullscreen_ = intern("_NET_WM_STATE_FULLSCREEN");
    window_type_ = intern("_NET_WM_WINDOW_TYPE");
    type_normal_ = intern("_NET_WM_WINDOW_TYPE_NORMAL");
  }
  ~X11Windows() override { xcb_disconnect(c_); }

  bool trusted() override { return true; }

  // A window that disappears between the eligibility and geometry queries is left out instead of
  // failing the whole list.
  std::vector<std::pair<WindowId, Frame>> windows() override {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<WindowId, Frame>> list;
    for (auto window : candidates()) {
      if (!eligible(window)) continue;
      if (auto f = frame_of(window)) list.emplace_back(window, *f);
    }
    return list;
  }

  std::optional<Frame> frame(WindowId window) override {
    std::lock_guard lock(mutex_);
    return frame_of(window);
  }

  // Clamps the request into the window's size hints: with min 400x100, a request of 300x200
  // becomes 400x200. A max is applied only when both of its sides are above zero.
  void set_size(WindowId window, double width, double height) override {
    std::lock_guard lock(mutex_);
    xcb_size_hints_t hints{};
    if (xcb_icccm_get_wm_normal_hints_reply(c_, xcb_icccm_get_wm_normal_hints(c_, window), &hints, nullptr)) {
      if (hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE) {
        width = std::max<double>(width, hints.min_width);
        height = std::max<double>(height, hints.min_height);
      }
      if ((hints.flags & XCB_ICCCM_SIZE_HINT_P_MAX_SIZE) && hints.max_width > 0 && hints.max_height > 0) {
        width = std::min<double>(width, hints.max_width);
        height = std::min<double>(height, hints.max_height);
      }
    }
    // Rounded, and at least 1, because X rejects a zero width or height.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(std::max(1.0, std::round(width))),
                                    static_cast<std::uint32_t>(std::max(1.0, std::round(height)))};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    // The round trip returns only after the server has handled the configure, so a later frame
    // query is answered after it.
    sync();
  }

  void set_position(WindowId window, double x, double y) override {
    std::lock_guard lock(mutex_);
    // X carries signed coordinates in 32-bit value slots: rounding to int32 and then
    // reinterpreting keeps the sign, so -10.4 goes out as -10, that is 0xFFFFFFF6.
    const std::uint32_t values[] = {static_cast<std::uint32_t>(static_cast<std::int32_t>(std::round(x))),
                                    static_cast<std::uint32_t>(static_cast<std::int32_t>(std::round(y)))};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync();
  }

  // The display is a RandR output id. An output with no CRTC, or a CRTC with no mode, gives no
  // bounds; otherwise the result is the CRTC's position and size.
  std::optional<Frame> display_bounds(std::uint32_t display) override {
    std::lock_guard lock(mutex_);
    auto output = reply(xcb_randr_get_output_info_reply(c_, xcb_randr_get_output_info(c_, display, XCB_CURRENT_TIME),
                                                        nullptr));
    if (!output || output->crtc == 0) return std::nullopt;
    auto crtc = reply(
        xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, output->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->mode == 0) return std::nullopt;
    return Frame{static_cast<double>(crtc->x), static_cast<double>(crtc->y), static_cast<double>(crtc->width),
                 static_cast<double>(crtc->height)};
  }

 private:
  xcb_atom_t intern(const char* name) {
    auto r = reply(xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                         nullptr));
    return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // A missing property, a failed request or any format other than 32 gives an empty list. The
  // value length is in bytes, hence the division by 4.
  std::vector<std::uint32_t> property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto r = reply(xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, name, type, 0, 4096), nullptr));
    if (!r || r->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return {values, values + xcb_get_property_value_length(r.get()) / 4};
  }

  // When the client list is empty or absent, as with no window manager, the root's direct children
  // are used instead; eligible then filters them by map state.
  std::vector<xcb_window_t> candidates() {
    auto listed = property(root_, client_list_, XCB_ATOM_WINDOW);
    if (!listed.empty()) return listed;
    auto tree = reply(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
    if (!tree) return {};
    const auto* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
  }

  // A normal, visible window of another process.
  bool eligible(xcb_window_t window) {
    // Override-redirect and unmapped windows are rejected before any property is read.
    auto attributes = reply(xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr));
    if (!attributes || attributes->override_redirect || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    auto pid = property(window, wm_pid_, XCB_ATOM_CARDINAL);
    // Windows of this process are skipped; a window without a pid property is kept.
    if (!pid.empty() && pid[0] == static_cast<std::uint32_t>(getpid())) return false;
    for (auto state : property(window, wm_state_, XCB_ATOM_ATOM)) {
      if (state == hidden_ || state == fullscreen_) return false;
    }
    auto types = property(window, window_type_, XCB_ATOM_ATOM);
    // Only the first type atom counts, and a window without a type hint counts as normal.
    return types.empty() || types[0] == type_normal_;
  }

  // The geometry's position is relative to the parent, which may be a window manager's frame, so
  // the origin is translated to the root instead.
  std::optional<Frame> frame_of(xcb_window_t window) {
    auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
    if (!geometry) return std::nullopt;
    auto origin = reply(
        xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
    if (!origin) return std::nullopt;
    return Frame{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                 static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
  }

  void sync() { detail::xcb_round_trip(c_); }

  std::mutex mutex_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t client_list_{}, wm_pid_{}, wm_state_{}, hidden_{}, fullscreen_{}, window_type_{}, type_normal_{};
};

}  // namespace

// Gives null when the display cannot be opened; otherwise ownership of the connection passes to
// X11Windows, whose destructor disconnects it.
std::shared_ptr<WindowSystem> make_x11_window_system(std::optional<std::string> x_display) {
  auto display = quillmere_x11::open_xcb(x_display);
  if (!display) return nullptr;
  return std::make_shared<X11Windows>(display->connection.release());
}

namespace {

// Without a display nothing can be moved, as without the permission.
class NoWindows final : public WindowSystem {
 public:
  bool trusted() override { return false; }
  std::vector<std::pair<WindowId, Frame>> windows() override { return {}; }
  std::optional<Frame> frame(WindowId) override { return std::nullopt; }
  void set_size(WindowId, double, double) override {}
  void set_position(WindowId, double, double) override {}
  std::optional<Frame> display_bounds(std::uint32_t) override { return std::nullopt; }
};

// Built by the first caller and initialized only once across threads. When X cannot be reached it
// uses NoWindows, which moves nothing and returns false from trusted.
WindowFitter& process_fitter() {
  static WindowFitter fitter = [] {
    std::shared_ptr<WindowSystem> windows = make_x11_window_system();
    if (!windows) windows = std::make_shared<NoWindows>();
    return WindowFitter(std::move(windows), quillmere_base::Clock::system());
  }();
  return fitter;
}

}  // namespace

std::optional<int> save_window_frames() { return process_fitter().save_window_frames(); }
std::optional<int> fit_windows_to_display(std::uint32_t display) {
  return process_fitter().fit_windows_to_display(display);
}
// A negative count from the fitter is reported as 0.
int restore_windows() { return std::max(process_fitter().restore_windows(), 0); }

}  // namespace quillmere_capture::virtual_display
