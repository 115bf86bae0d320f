// Display brightness on X11 through the RandR CRTC gamma ramps, on a
// connection of its own (the ramps belong to the server, not to a client, so
// they outlive this process: hence the saved values).
#include <quillmere_x11/xcb.hpp>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "display_dimmer.hpp"

namespace quillmere_shell {
namespace {

// The owner for xcb replies, which are released with std::free. A null reply stays null.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// One table per colour channel, copied from the server. All three have the same length.
struct Ramp {
  std::vector<std::uint16_t> red, green, blue;
  // top() is the largest final entry over the channels, scaled to 0..1. For example, final entries
  // 65535, 60000 and 50000 give 1.0. An empty ramp gives 0.
  double top() const {
    if (red.empty()) return 0;
    return std::max({red.back(), green.back(), blue.back()}) / 65535.0;
  }
};

class RandrGamma final : public DisplayBrightness {
 public:
  // root_ is the root window of the first screen in the connection setup.
  explicit RandrGamma(xcb_connection_t* c) : conn_(c), root_(xcb_setup_roots_iterator(xcb_get_setup(c)).data->root) {}
  ~RandrGamma() override { xcb_disconnect(conn_); }

  std::vector<QString> active_displays() override {
    std::vector<QString> names;
    // Only connected outputs that are driving a CRTC are listed.
    for (const auto& [name, crtc] : outputs()) names.push_back(name);
    return names;
  }

  // The brightness is the top of the current ramp. It is nullopt when the name is not an active
  // output or the CRTC has no gamma.
  std::optional<double> brightness(const QString& display) override {
    const auto crtc = crtc_of(display);
    if (!crtc) return std::nullopt;
    const auto ramp = read_ramp(*crtc);
    if (!ramp) return std::nullopt;
    return ramp->top();
  }

  // The first change to a display saves its ramp in originals_, and every later value scales that
  // saved ramp rather than the current one, so steps never compound. For example, with top 1.0,
  // setting 0.4 multiplies each entry by 0.4, and a later 0.7 multiplies the saved entries by 0.7.
  bool set_brightness(const QString& display, double value) override {
    const auto crtc = crtc_of(display);
    if (!crtc) return false;
    auto original = originals_.find(display);
    std::optional<Ramp> base;
    if (original != originals_.end()) {
      base = original->second;
    } else {
      base = read_ramp(*crtc);
      if (!base) return false;
    }
    const double top = base->top();
    // Back to where this run found it: the very ramp it had, curves included.
    if (original != originals_.end() && std::abs(value - top) < 1e-6) {
      if (!write_ramp(*crtc, original->second)) return false;
      originals_.erase(original);
      return true;
    }
    if (original == originals_.end()) originals_.emplace(display, *base);
    Ramp scaled = *base;
    const std::size_t n = scaled.red.size();
    for (std::size_t i = 0; i < n; ++i) {
      // A ramp at zero has no shape to keep: a straight ramp to the value instead.
      auto scale = [&](std::uint16_t v) {
        // When top is above zero, v*value/top applies: top 0.5, v 32768 and value 0.25 give 16384.
        // When top is 0, entry i of n gets 65535*value*i/(n-1), and max(1, n-1) prevents division
        // by zero when n is 1.
        const double out = top > 0 ? v * value / top : 65535.0 * value * i / std::max<std::size_t>(1, n - 1);
        // The result is rounded and clamped to the 16-bit entry range.
        return static_cast<std::uint16_t>(std::clamp(std::lround(out), 0L, 65535L));
      };
      scaled.red[i] = scale(scaled.red[i]);
      scaled.green[i] = scale(scaled.green[i]);
      scaled.blue[i] = scale(scaled.blue[i]);
    }
    return write_ramp(*crtc, scaled);
  }

 private:
  std::vector<std::pair<QString, xcb_randr_crtc_t>> outputs() {
    std::vector<std::pair<QString, xcb_randr_crtc_t>> out;
    auto res = reply(xcb_randr_get_screen_resources_current_reply(
        conn_, xcb_randr_get_screen_resources_current(conn_, root_), nullptr));
    if (!res) return out;
    const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(res.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
    std::vector<xcb_randr_get_output_info_cookie_t> cookies;
    // All output-info requests are sent before any reply is read, which avoids one round trip per
    // output.
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_randr_get_output_info(conn_, ids[i], res->config_timestamp));
    for (auto cookie : cookies) {
      auto info = reply(xcb_randr_get_output_info_reply(conn_, cookie, nullptr));
      if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE) continue;
      const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
      out.emplace_back(QString::fromUtf8(name, xcb_randr_get_output_info_name_length(info.get())), info->crtc);
    }
    return out;
  }

  std::optional<xcb_randr_crtc_t> crtc_of(const QString& display) {
    // The outputs are queried anew on every call, so the lookup follows the current configuration.
    for (const auto& [name, crtc] : outputs()) {
      if (name == display) return crtc;
    }
    return std::nullopt;
  }

  std::optional<Ramp> read_ramp(xcb_randr_crtc_t crtc) {
    auto gamma = reply(xcb_randr_get_crtc_gamma_reply(conn_, xcb_randr_get_crtc_gamma(conn_, crtc), nullptr));
    // A CRTC reporting gamma size 0 has no ramp to read.
    if (!gamma || gamma->size == 0) return std::nullopt;
    Ramp ramp;
    const std::size_t n = gamma->size;
    ramp.red.assign(xcb_randr_get_crtc_gamma_red(gamma.get()), xcb_randr_get_crtc_gamma_red(gamma.get()) + n);
    ramp.green.assign(xcb_randr_get_crtc_gamma_green(gamma.get()), xcb_randr_get_crtc_gamma_green(gamma.get()) + n);
    ramp.blue.assign(xcb_randr_get_crtc_gamma_blue(gamma.get()), xcb_randr_get_crtc_gamma_blue(gamma.get()) + n);
    return ramp;
  }

  bool write_ramp(xcb_randr_crtc_t crtc, const Ramp& ramp) {
    auto cookie = xcb_randr_set_crtc_gamma_checked(conn_, crtc, static_cast<std::uint16_t>(ramp.red.size()),
                                                   ramp.red.data(), ramp.green.data(), ramp.blue.data());
    // xcb_request_check waits for the server, so a rejected ramp returns false here.
    xcb_generic_error_t* error = xcb_request_check(conn_, cookie);
    std::free(error);
    return error == nullptr;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  std::map<QString, Ramp> originals_;
};

}  // namespace

std::unique_ptr<DisplayBrightness> make_randr_gamma_brightness() {
  auto display = quillmere_x11::open_xcb(std::nullopt);
  if (!display) return nullptr;
  xcb_connection_t* c = display->connection.release();
  auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  // CRTC gamma requests need RandR 1.2 or later. Older servers, or a failed query, give no
  // brightness control, and the connection is closed.
  if (!version || (version->major_version == 1 && version->minor_version < 2)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<RandrGamma>(c);
}

}  // namespace quillmere_shell
