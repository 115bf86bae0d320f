/*
 * Opens the X display, records whether MIT-SHM, RandR 1.3 or later and XFixes are there, and lists
 * the active monitors. list_outputs reports the whole root as one display when RandR is missing,
 * and main_output picks the primary among its results.
 */
#include "platform/linux/x11_connection.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstdlib>

namespace quillmere_capture::x11 {

std::unique_ptr<Connection> Connection::open(const std::optional<std::string>& name) {
  auto display = quillmere_x11::open_xcb(name);
  if (!display) return nullptr;
  std::unique_ptr<Connection> conn(new Connection(std::move(*display)));
  xcb_connection_t* raw = conn->get();

  // All three cookies go out before any reply is read, so the round trips overlap.
  auto shm_cookie = xcb_shm_query_version(raw);
  auto randr_cookie = xcb_randr_query_version(raw, 1, 5);
  auto xfixes_cookie = xcb_xfixes_query_version(raw, 4, 0);
  auto shm = detail::xcb_reply(xcb_shm_query_version_reply(raw, shm_cookie, nullptr));
  auto randr = detail::xcb_reply(xcb_randr_query_version_reply(raw, randr_cookie, nullptr));
  auto xfixes = detail::xcb_reply(xcb_xfixes_query_version_reply(raw, xfixes_cookie, nullptr));
  conn->shm_ = shm != nullptr;
  // Needs RandR 1.3 or later: 1.5 or 2.0 pass, 1.2 fails. GetScreenResourcesCurrent and
  // GetOutputPrimary below belong to 1.3.
  conn->randr_ = randr && (randr->major_version > 1 || randr->minor_version >= 3);
  conn->xfixes_ = xfixes && xfixes->major_version >= 1;
  if (conn->randr_) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(raw, &xcb_randr_id);
    if (ext && ext->present) conn->randr_event_base_ = ext->first_event;
  }
  return conn;
}

std::optional<std::vector<Output>> list_outputs(Connection& conn, std::string* error) {
  if (!conn.has_randr()) {
    // Without RandR the whole root window is the one display.
    Output whole;
    whole.id = conn.root();
    whole.name = "root";
    whole.width = conn.screen()->width_in_pixels;
    whole.height = conn.screen()->height_in_pixels;
    whole.primary = true;
    return std::vector<Output>{whole};
  }
  xcb_connection_t* c = conn.get();
  // A missing primary reply only leaves every output non-primary.
  auto res_cookie = xcb_randr_get_screen_resources_current(c, conn.root());
  auto primary_cookie = xcb_randr_get_output_primary(c, conn.root());
  xcb_generic_error_t* err = nullptr;
  auto res = detail::xcb_reply(
      xcb_randr_get_screen_resources_current_reply(c, res_cookie, &err));
  auto primary = detail::xcb_reply(xcb_randr_get_output_primary_reply(c, primary_cookie, nullptr));
  if (!res) {
    // err is set for an X error and null when the connection failed; it is freed either way.
    if (error) *error = err ? "X error " + std::to_string(err->error_code) : "X connection lost";
    std::free(err);
    return std::nullopt;
  }
  const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(res.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(res.get());
  std::vector<xcb_randr_get_output_info_cookie_t> info_cookies;
  for (int i = 0; i < count; ++i) {
    // All output infos are requested before any reply, each tied to the same config timestamp.
    info_cookies.push_back(xcb_randr_get_output_info(c, ids[i], res->config_timestamp));
  }
  std::vector<Output> outputs;
  for (int i = 0; i < count; ++i) {
    auto info = detail::xcb_reply(xcb_randr_get_output_info_reply(c, info_cookies[i], nullptr));
    // Disconnected outputs, connected ones without a CRTC and CRTCs of zero size are skipped.
    if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE) continue;
    auto crtc = detail::xcb_reply(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, info->crtc, res->config_timestamp), nullptr));
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    Output out;
    out.id = ids[i];
    // The name is not NUL-terminated, so it is copied with its length.
    out.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                    xcb_randr_get_output_info_name_length(info.get()));
    out.x = crtc->x;
    out.y = crtc->y;
    out.width = crtc->width;
    out.height = crtc->height;
    out.primary = primary && primary->output == ids[i];
    outputs.push_back(std::move(out));
  }
  // Replies lost to a broken connection were skipped above, so the list may be short; it is turned
  // into a failure.
  if (conn.broken()) {
    if (error) *error = "X connection lost";
    return std::nullopt;
  }
  return outputs;
}

const Output* main_output(const std::vector<Output>& outputs) {
  for (const Output& out : outputs) {
    if (out.primary) return &out;
  }
  // Null only for an empty list.
  return outputs.empty() ? nullptr : &outputs.front();
}

}  // namespace quillmere_capture::x11
