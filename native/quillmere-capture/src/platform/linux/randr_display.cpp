// The virtual display on X11: a RandR mode on a spare output (an output with no
// CRTC, driven by a CRTC nobody uses), such as the dummy driver's extra outputs.
// Mirroring places every other active CRTC at the virtual display's origin and
// makes it primary; the layout from before the first mirroring is put back as
// it was.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "quillmere_base/log.hpp"
#include "quillmere_x11/xcb.hpp"
#include "platform/linux/xcb_reply.hpp"
#include "quillmere_capture/virtual_display.hpp"

namespace quillmere_capture::virtual_display {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::virtual_display"};

using detail::XcbReply;
// Wraps each raw reply in an XcbReply that owns and frees it.
constexpr auto reply = [](auto* r) { return detail::xcb_reply(r); };

// A snapshot of one CRTC's configuration. Mode 0 means the CRTC is off.
struct Crtc {
  xcb_randr_crtc_t id = 0;
  std::int16_t x = 0, y = 0;
  std::uint16_t width = 0, height = 0;
  xcb_randr_mode_t mode = 0;
  std::uint16_t rotation = XCB_RANDR_ROTATION_ROTATE_0;
  std::vector<xcb_randr_output_t> outputs;
};

// Owns the X connection and closes it on destruction. Every public method holds mutex_, so
// claimed_, saved_ and the connection are used by one caller at a time.
class RandrBackend final : public DisplayBackend {
 public:
  RandrBackend(xcb_connection_t* connection, xcb_window_t root) : c_(connection), root_(root) {}
  ~RandrBackend() override { xcb_disconnect(c_); }

  // The requested size is ignored; set_mode() sets the real one. Claims the first unclaimed output
  // that no CRTC drives and that can use a CRTC with no mode, no outputs and no claim of ours. The
  // output id becomes the display id. Nothing is sent to the server here.
  std::optional<std::uint32_t> create(std::uint32_t, std::uint32_t) override {
    std::lock_guard lock(mutex_);
    auto res = resources();
    if (!res) return std::nullopt;
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(res.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(res.get()); ++i) {
      if (claimed_.contains(outputs[i])) continue;
      auto info = reply(xcb_randr_get_output_info_reply(
          c_, xcb_randr_get_output_info(c_, outputs[i], res->config_timestamp), nullptr));
      if (!info || info->crtc != 0) continue;
      const auto* possible = xcb_randr_get_output_info_crtcs(info.get());
      for (int k = 0; k < xcb_randr_get_output_info_crtcs_length(info.get()); ++k) {
        auto crtc = crtc_state(possible[k], res->config_timestamp);
        // A CRTC with no mode and no outputs is unused, and crtc_claimed keeps two claimed outputs
        // from sharing one.
        if (crtc && crtc->mode == 0 && crtc->outputs.empty() && !crtc_claimed(possible[k])) {
          claimed_[outputs[i]] = Claim{possible[k], 0};
          return outputs[i];
        }
      }
    }
    return std::nullopt;
  }

  bool set_mode(std::uint32_t display, const VirtualMode& mode) override {
    std::lock_guard lock(mutex_);
    auto it = claimed_.find(display);
    auto res = resources();
    if (it == claimed_.end() || !res) return false;
    const std::uint16_t w = static_cast<std::uint16_t>(mode.pixel_width());
    const std::uint16_t h = static_cast<std::uint16_t>(mode.pixel_height());
    // A unique name per size, e.g. quillmere-1920x1080.
    const std::string name = "quillmere-" + std::to_string(w) + "x" + std::to_string(h);
    xcb_randr_mode_info_t info{};
    info.width = w;
    info.height = h;
    // Fixed blanking around the visible area. Example, 1920×1080: htotal 2080, vtotal 1115, dot
    // clock 2080 × 1115 × 60 = 139,152,000 Hz, which is a 60 Hz refresh.
    info.hsync_start = w + 48;
    info.hsync_end = w + 80;
    info.htotal = w + 160;
    info.vsync_start = h + 3;
    info.vsync_end = h + 9;
    info.vtotal = h + 35;
    info.dot_clock = static_cast<std::uint32_t>(info.htotal) * info.vtotal * 60;
    info.name_len = static_cast<std::uint16_t>(name.size());
    auto created = reply(xcb_randr_create_mode_reply(c_, xcb_randr_create_mode(c_, root_, info, name.size(), name.data()),
                                                     nullptr));
    if (!created) return false;
    const xcb_randr_mode_t new_mode = created->mode;
    // The mode must belong to the output before the CRTC can show it there.
    xcb_randr_add_output_mode(c_, display, new_mode);
    // At the origin; mirroring brings the others there.
    grow_screen(w, h);
    const auto placed = set_crtc(Crtc{it->second.crtc, 0, 0, w, h, new_mode, XCB_RANDR_ROTATION_ROTATE_0,
                                      {static_cast<xcb_randr_output_t>(display)}});
    // On failure only the new mode is removed; the display keeps its previous mode.
    if (placed != 0) {
      drop_mode(display, new_mode);
      return false;
    }
    // The old mode is dropped only after the CRTC shows the new one.
    if (it->second.mode != 0 && it->second.mode != new_mode) drop_mode(display, it->second.mode);
    it->second.mode = new_mode;
    // Shrinks the screen to what the active CRTCs now cover.
    fit_screen();
    return true;
  }

  std::pair<std::uint32_t, std::uint32_t> current_pixels(std::uint32_t display) override {
    std::lock_guard lock(mutex_);
    auto it = claimed_.find(display);
    auto res = resources();
    // Unknown displays and a missing or disabled CRTC all read as 0×0.
    if (it == claimed_.end() || !res) return {0, 0};
    auto crtc = crtc_state(it->second.crtc, res->config_timestamp);
    if (!crtc || crtc->mode == 0) return {0, 0};
    return {crtc->width, crtc->height};
  }

  void destroy(std::uint32_t display) override {
    std::lock_guard lock(mutex_);
    auto it = claimed_.find(display);
    if (it == claimed_.end()) return;
    // Turns the CRTC off (mode 0, no outputs) before its mode is deleted. Any saved mirroring
    // layout is not restored here.
    set_crtc(Crtc{it->second.crtc, 0, 0, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}});
    if (it->second.mode != 0) drop_mode(display, it->second.mode);
    claimed_.erase(it);
    fit_screen();
  }

  int mirror_displays_to(std::uint32_t target) override {
    std::lock_guard lock(mutex_);
    auto res = resources();
    if (!res) return XCB_RANDR_BAD_OUTPUT;
    // Target 0 means undo the mirroring by restoring the saved layout.
    if (target == 0) return restore_layout(res->config_timestamp);

    auto crtcs = active_crtcs(res->config_timestamp);
    auto target_crtc = std::find_if(crtcs.begin(), crtcs.end(), [&](const Crtc& c) { return shows(c, target); });
    if (target_crtc == crtcs.end()) return XCB_RANDR_BAD_OUTPUT;
    // The layout is saved only before the first mirroring, so repeated mirrorings still restore
    // the layout from before them all.
    if (!saved_) saved_ = Layout{user_crtcs(res->config_timestamp), primary(), screen_size()};
    for (auto crtc : crtcs) {
      // CRTCs already at the target's origin are skipped. A failure returns at once; CRTCs moved
      // so far stay moved.
      if (crtc.id == target_crtc->id || (crtc.x == target_crtc->x && crtc.y == target_crtc->y)) continue;
      crtc.x = target_crtc->x;
      crtc.y = target_crtc->y;
      if (const int status = set_crtc(crtc); status != 0) return status;
    }
    // The target becomes primary only after every other CRTC has been moved.
    xcb_randr_set_output_primary(c_, root_, target);
    fit_screen();
    return 0;
  }

  bool mirror_intact(std::uint32_t display) override {
    std::lock_guard lock(mutex_);
    if (primary() != display) return false;
    auto res = resources();
    // Without screen resources, the mirror cannot be checked and counts as intact.
    if (!res) return true;
    auto crtcs = active_crtcs(res->config_timestamp);
    auto target = std::find_if(crtcs.begin(), crtcs.end(), [&](const Crtc& c) { return shows(c, display); });
    if (target == crtcs.end()) return false;
    // Every active CRTC, the target's own included, must sit at the target's origin.
    return std::all_of(crtcs.begin(), crtcs.end(),
                       [&](const Crtc& c) { return c.x == target->x && c.y == target->y; });
  }

  std::uint32_t other_online_displays(std::uint32_t display) override {
    std::lock_guard lock(mutex_);
    auto res = resources();
    if (!res) return 0;
    std::uint32_t count = 0;
    for (const auto& crtc : active_crtcs(res->config_timestamp)) {
      // Counts each output on an active CRTC other than display; an output on two CRTCs counts
      // twice.
      for (auto output : crtc.outputs) count += output != display;
    }
    return count;
  }

 private:
  struct Claim {
    xcb_randr_crtc_t crtc;
    // 0 until set_mode() succeeds.
    xcb_randr_mode_t mode;
  };
  struct Layout {
    std::vector<Crtc> crtcs;  // the user's CRTCs, active or not
    xcb_randr_output_t primary;
    // The screen size at the moment the layout was saved.
    std::pair<std::uint16_t, std::uint16_t> size;
  };

  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources() {
    return reply(xcb_randr_get_screen_resources_current_reply(c_, xcb_randr_get_screen_resources_current(c_, root_),
                                                              nullptr));
  }

  std::optional<Crtc> crtc_state(xcb_randr_crtc_t id, xcb_timestamp_t config) {
    // Reads the CRTC's position, size, mode, rotation and outputs as of config.
    auto info = reply(xcb_randr_get_crtc_info_reply(c_, xcb_randr_get_crtc_info(c_, id, config), nullptr));
    if (!info) return std::nullopt;
    Crtc crtc{id, info->x, info->y, info->width, info->height, info->mode, info->rotation, {}};
    const auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
    crtc.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
    return crtc;
  }

  std::vector<Crtc> all_crtcs(xcb_timestamp_t config) {
    std::vector<Crtc> list;
    auto res = resources();
    if (!res) return list;
    const auto* ids = xcb_randr_get_screen_resources_current_crtcs(res.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(res.get()); ++i) {
      if (auto crtc = crtc_state(ids[i], config)) list.push_back(std::move(*crtc));
    }
    return list;
  }

  std::vector<Crtc> active_crtcs(xcb_timestamp_t config) {
    auto list = all_crtcs(config);
    // Removes the CRTCs that are off.
    std::erase_if(list, [](const Crtc& c) { return c.mode == 0; });
    return list;
  }

  std::vector<Crtc> user_crtcs(xcb_timestamp_t config) {
    auto list = all_crtcs(config);
    // Keeps the user's own CRTCs, off or on, and drops those of our virtual displays.
    std::erase_if(list, [&](const Crtc& c) { return crtc_claimed(c.id); });
    return list;
  }

  static bool shows(const Crtc& crtc, std::uint32_t output) {
    return std::find(crtc.outputs.begin(), crtc.outputs.end(), output) != crtc.outputs.end();
  }

  bool crtc_claimed(xcb_randr_crtc_t id) const {
    return std::any_of(claimed_.begin(), claimed_.end(), [&](const auto& c) { return c.second.crtc == id; });
  }

  xcb_randr_output_t primary() {
    auto r = reply(xcb_randr_get_output_primary_reply(c_, xcb_randr_get_output_primary(c_, root_), nullptr));
    return r ? r->output : 0;
  }

  std::pair<std::uint16_t, std::uint16_t> screen_size() {
    // Reads the root window of the setup's first screen; RandR resizes it with the screen.
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    auto geometry = reply(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, screen->root), nullptr));
    return geometry ? std::pair(geometry->width, geometry->height) : std::pair<std::uint16_t, std::uint16_t>(0, 0);
  }

  // Returns 0 or the failure (a RandR status or an X error code).
  int set_crtc(const Crtc& crtc) {
    // Fetched fresh for each call so the request carries the server's current config timestamp.
    // Without resources it falls back to XCB_CURRENT_TIME.
    auto res = resources();
    xcb_generic_error_t* error = nullptr;
    auto r = reply(xcb_randr_set_crtc_config_reply(
        c_,
        xcb_randr_set_crtc_config(c_, crtc.id, XCB_CURRENT_TIME, res ? res->config_timestamp : XCB_CURRENT_TIME,
                                  crtc.x, crtc.y, crtc.mode, crtc.rotation,
                                  static_cast<std::uint32_t>(crtc.outputs.size()), crtc.outputs.data()),
        &error));
    if (error) {
      const int code = error->error_code;
      std::free(error);
      return code;
    }
    // No reply and no error counts as XCB_RANDR_SET_CONFIG_FAILED. Otherwise the RandR status is
    // returned, where 0 means success.
    return r ? static_cast<int>(r->status) : static_cast<int>(XCB_RANDR_SET_CONFIG_FAILED);
  }

  void set_screen(std::uint16_t w, std::uint16_t h) {
    // A zero dimension leaves the size unchanged.
    if (w == 0 || h == 0) return;
    // Millimetres at 96 DPI: 1920 px gives 1920 × 25.4 / 96 = 508 mm.
    xcb_randr_set_screen_size(c_, root_, w, h, static_cast<std::uint32_t>(w * 25.4 / 96),
                              static_cast<std::uint32_t>(h * 25.4 / 96));
    // The round trip makes the new size take effect before the next request.
    detail::xcb_round_trip(c_);
  }

  void grow_screen(std::uint16_t w, std::uint16_t h) {
    auto [sw, sh] = screen_size();
    // Only grows: each dimension becomes the larger of the current and requested size.
    if (w > sw || h > sh) set_screen(std::max(w, sw), std::max(h, sh));
  }

  // The screen becomes the bounding box of the active CRTCs.
  void fit_screen() {
    auto res = resources();
    if (!res) return;
    int w = 0, h = 0;
    for (const auto& crtc : active_crtcs(res->config_timestamp)) {
      w = std::max(w, crtc.x + crtc.width);
      h = std::max(h, crtc.y + crtc.height);
    }
    // With no active CRTC, the size is left unchanged.
    if (w > 0 && h > 0) set_screen(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
  }

  void drop_mode(std::uint32_t output, xcb_randr_mode_t mode) {
    // The mode leaves the output before it is destroyed, and the round trip completes both.
    xcb_randr_delete_output_mode(c_, output, mode);
    xcb_randr_destroy_mode(c_, mode);
    detail::xcb_round_trip(c_);
  }

  // saved_ is cleared first, so the next mirroring saves a fresh layout even if this restore
  // partly fails. The screen first grows to hold both its old size and every saved CRTC. Then each
  // CRTC that differs is set back; all are tried, and the last failure is returned.
  int restore_layout(xcb_timestamp_t config) {
    if (!saved_) return 0;
    Layout layout = std::move(*saved_);
    saved_.reset();
    int w = layout.size.first, h = layout.size.second;
    for (const auto& crtc : layout.crtcs) {
      w = std::max(w, crtc.x + crtc.width);
      h = std::max(h, crtc.y + crtc.height);
    }
    grow_screen(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    int result = 0;
    for (const auto& crtc : layout.crtcs) {
      auto now = crtc_state(crtc.id, config);
      // A CRTC already matching its saved position, mode and outputs is not touched.
      if (now && now->x == crtc.x && now->y == crtc.y && now->mode == crtc.mode && now->outputs == crtc.outputs) continue;
      if (const int status = set_crtc(crtc); status != 0) result = status;
    }
    // 0 means no primary was set, and it is left as is.
    if (layout.primary != 0) xcb_randr_set_output_primary(c_, root_, layout.primary);
    // The recorded size, or larger while a virtual display still shows.
    auto [sw, sh] = layout.size;
    for (const auto& crtc : active_crtcs(config)) {
      sw = std::max<std::uint16_t>(sw, static_cast<std::uint16_t>(crtc.x + crtc.width));
      sh = std::max<std::uint16_t>(sh, static_cast<std::uint16_t>(crtc.y + crtc.height));
    }
    set_screen(sw, sh);
    return result;
  }

  // Guards claimed_, saved_ and every request on c_.
  std::mutex mutex_;
  xcb_connection_t* c_;
  xcb_window_t root_;
  std::map<std::uint32_t, Claim> claimed_;  // our outputs → their CRTC and mode
  // The user's layout from before the first mirroring; empty when not mirroring.
  std::optional<Layout> saved_;
};

}  // namespace

std::shared_ptr<DisplayBackend> make_randr_backend(std::optional<std::string> x_display) {
  auto display = quillmere_x11::open_xcb(x_display);
  if (!display) return nullptr;
  xcb_connection_t* c = display->connection.get();
  // Asks for RandR 1.3, which provides the current screen resources and primary output requests
  // used above.
  auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 3)) {
    log.info("virtual display unavailable: RandR 1.3 missing");
    return nullptr;
  }
  const xcb_window_t root = display->screen->root;
  // The backend takes over the connection and closes it in its destructor.
  return std::make_shared<RandrBackend>(display->connection.release(), root);
}

}  // namespace quillmere_capture::virtual_display
