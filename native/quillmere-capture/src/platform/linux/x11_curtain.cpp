/*
 * Composes on the X server the frame a viewer sees while a curtain window is mapped: the top-level
 * windows stacked beneath the lowest curtain are drawn over black into a pixmap of the output's
 * size. create checks for Composite and RENDER, states the client's versions, maps each visual to
 * its RENDER format and redirects the root's children automatically; the destructor undoes that
 * redirection. compose reads the root's children bottom to top and records the mapped curtains,
 * reading again only while curtains were found or after windows_changed. ensure_target keeps the
 * pixmap and its picture until the output's size changes, and free_target releases both.
 */
#include "platform/linux/x11_curtain.hpp"

#include <xcb/composite.h>

#include <algorithm>
#include <cstring>

namespace quillmere_capture::x11 {

namespace {

constexpr char kCurtainProperty[] = "_QUILLMERE_CURTAIN";

// The RENDER format of every visual of the server, with whether it has alpha.
template <class Format>
std::unordered_map<xcb_visualid_t, Format> visual_formats(const xcb_render_query_pict_formats_reply_t* reply) {
  // Only DIRECT formats with a nonzero alpha mask count as having alpha; indexed formats map to
  // false.
  std::unordered_map<xcb_render_pictformat_t, bool> alpha;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(reply); it.rem; xcb_render_pictforminfo_next(&it)) {
    alpha[it.data->id] = it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->direct.alpha_mask != 0;
  }
  std::unordered_map<xcb_visualid_t, Format> formats;
  for (auto screen = xcb_render_query_pict_formats_screens_iterator(reply); screen.rem;
       xcb_render_pictscreen_next(&screen)) {
    for (auto depth = xcb_render_pictscreen_depths_iterator(screen.data); depth.rem; xcb_render_pictdepth_next(&depth)) {
      for (auto visual = xcb_render_pictdepth_visuals_iterator(depth.data); visual.rem;
           xcb_render_pictvisual_next(&visual)) {
        // A visual listed under several screens or depths keeps the last format seen; operator[]
        // gives false for a format missing from the list.
        formats[visual.data->visual] = Format{visual.data->format, alpha[visual.data->format]};
      }
    }
  }
  return formats;
}

}  // namespace

xcb_atom_t curtain_atom(Connection& conn) {
  xcb_connection_t* c = conn.get();
  auto atom = detail::xcb_reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kCurtainProperty - 1, kCurtainProperty), nullptr));
  // Interned with only_if_exists 0, so the server creates the atom when it is new; the size leaves
  // out the terminating NUL.
  return atom ? atom->atom : XCB_NONE;
}

std::unique_ptr<CurtainCompositor> CurtainCompositor::create(Connection& conn, xcb_atom_t curtain_atom,
                                                             std::string* why_not) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  const xcb_query_extension_reply_t* render = xcb_get_extension_data(c, &xcb_render_id);
  if (!composite || !composite->present || !render || !render->present) {
    *why_not = "the X server has no Composite or RENDER extension";
    return nullptr;
  }
  // Both extensions want the client's version before any other request.
  auto composite_version = xcb_composite_query_version(c, 0, 4);
  auto render_version = xcb_render_query_version(c, 0, 11);
  // The three requests go out before any reply is awaited, so they cost one round trip.
  auto formats_cookie = xcb_render_query_pict_formats(c);
  auto composite_reply = detail::xcb_reply(xcb_composite_query_version_reply(c, composite_version, nullptr));
  auto render_reply = detail::xcb_reply(xcb_render_query_version_reply(c, render_version, nullptr));
  auto formats_reply = detail::xcb_reply(xcb_render_query_pict_formats_reply(c, formats_cookie, nullptr));
  // The atom is checked only after the replies are taken, so no reply is left unread on the
  // connection.
  if (!composite_reply || !render_reply || !formats_reply || curtain_atom == XCB_NONE) {
    *why_not = "the Composite or RENDER extension did not answer";
    return nullptr;
  }
  auto formats = visual_formats<Format>(formats_reply.get());
  // ensure_target looks up the root visual's format with at(), which would throw without this
  // check.
  if (!formats.contains(conn.screen()->root_visual)) {
    *why_not = "RENDER has no format for the root window's visual";
    return nullptr;
  }
  // Another client's manual redirection (a compositing manager) is compatible
  // with ours; only a refusal stops us.
  auto redirect = xcb_composite_redirect_subwindows_checked(c, conn.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  // The checked request makes xcb_request_check wait for the server's answer; the error comes from
  // malloc and is released with free.
  if (xcb_generic_error_t* error = xcb_request_check(c, redirect)) {
    *why_not = "redirecting the windows was refused (X error " + std::to_string(error->error_code) + ")";
    std::free(error);
    return nullptr;
  }
  return std::unique_ptr<CurtainCompositor>(new CurtainCompositor(conn, curtain_atom, std::move(formats)));
}

CurtainCompositor::CurtainCompositor(Connection& conn, xcb_atom_t curtain_atom,
                                     std::unordered_map<xcb_visualid_t, Format> formats)
    : conn_(conn), curtain_atom_(curtain_atom), formats_(std::move(formats)) {}

CurtainCompositor::~CurtainCompositor() {
  // On a broken connection no request can reach the server, so nothing is released there.
  if (conn_.broken()) return;
  free_target();
  // Uses the same automatic mode as create's redirection.
  xcb_composite_unredirect_subwindows(conn_.get(), conn_.root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  xcb_flush(conn_.get());
}

std::optional<xcb_drawable_t> CurtainCompositor::compose(const Output& output) {
  // Without curtains at the last look and without windows_changed, the last look still holds: no
  // curtain, so none is returned.
  if (curtains_.empty() && !look_) return std::nullopt;
  curtains_.clear();
  // If the tree query below fails, curtains_ stays empty and look_ false, so later calls return
  // none until windows_changed is called again.
  look_ = false;
  xcb_connection_t* c = conn_.get();
  auto tree = detail::xcb_reply(xcb_query_tree_reply(c, xcb_query_tree(c, conn_.root()), nullptr));
  if (!tree) return std::nullopt;
  // Bottom to top.
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const std::size_t count = static_cast<std::size_t>(xcb_query_tree_children_length(tree.get()));

  struct Cookies {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t curtain;
  };
  std::vector<Cookies> cookies;
  cookies.reserve(count);
  // Every request is sent before the first reply is read, one round trip for all windows.
  for (std::size_t i = 0; i < count; ++i) {
    cookies.push_back({xcb_get_window_attributes(c, children[i]),
                       xcb_get_property(c, 0, children[i], curtain_atom_, XCB_GET_PROPERTY_TYPE_ANY, 0, 0)});
  }
  struct Visible {
    xcb_window_t window;
    Format format;
  };
  std::vector<Visible> visible;  // beneath every curtain found so far
  // Equal to count while no curtain has been found.
  std::size_t lowest_curtain = count;
  for (std::size_t i = 0; i < count; ++i) {
    auto attributes = detail::xcb_reply(xcb_get_window_attributes_reply(c, cookies[i].attributes, nullptr));
    auto curtain = detail::xcb_reply(xcb_get_property_reply(c, cookies[i].curtain, nullptr));
    // Unmapped windows are skipped, curtains included.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (curtain && curtain->type != XCB_NONE) {
      curtains_.push_back(children[i]);
      lowest_curtain = std::min(lowest_curtain, i);
      continue;
    }
    // Children come bottom to top, so a window after a curtain lies above it. Example: with
    // children A, B, C, D and C a curtain, A and B are drawn, D is not. InputOnly windows have
    // nothing to draw.
    if (lowest_curtain < count || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
    auto format = formats_.find(attributes->visual);
    if (format != formats_.end()) visible.push_back({children[i], format->second});
  }
  if (curtains_.empty()) return std::nullopt;

  std::vector<xcb_get_geometry_cookie_t> geometry_cookies;
  geometry_cookies.reserve(visible.size());
  for (const auto& window : visible) geometry_cookies.push_back(xcb_get_geometry(c, window.window));

  ensure_target(output.width, output.height);
  const xcb_render_color_t black{0, 0, 0, 0xffff};
  const xcb_rectangle_t everything{0, 0, static_cast<std::uint16_t>(output.width),
                                   static_cast<std::uint16_t>(output.height)};
  // SRC overwrites every pixel, so nothing of the previous frame survives.
  xcb_render_fill_rectangles(c, XCB_RENDER_PICT_OP_SRC, target_picture_, black, 1, &everything);
  for (std::size_t i = 0; i < visible.size(); ++i) {
    auto geometry = detail::xcb_reply(xcb_get_geometry_reply(c, geometry_cookies[i], nullptr));
    if (!geometry) continue;  // gone since the tree was read
    // A picture of the window reads its off-screen contents, the parts under
    // the curtain included; children are drawn with it.
    const xcb_render_picture_t picture = xcb_generate_id(c);
    const std::uint32_t include_inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(c, picture, visible[i].window, visible[i].format.id, XCB_RENDER_CP_SUBWINDOW_MODE,
                              &include_inferiors);
    // The geometry's x and y are the outer corner, border included; adding the border width
    // reaches the contents. Example: a window at x 1930 with border 2 on an output at x 1920 is
    // drawn at left 12.
    const std::int32_t left = geometry->x + geometry->border_width - output.x;
    const std::int32_t top = geometry->y + geometry->border_width - output.y;
    // Windows whose format has alpha are blended over what lies beneath; the others replace it.
    xcb_render_composite(c, visible[i].format.alpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, picture,
                         XCB_NONE, target_picture_, 0, 0, 0, 0, static_cast<std::int16_t>(left),
                         static_cast<std::int16_t>(top), geometry->width, geometry->height);
    xcb_render_free_picture(c, picture);
  }
  // The drawing requests are not flushed here; the server runs one connection's requests in order,
  // so a later grab of this pixmap sees them done.
  return target_;
}

void CurtainCompositor::ensure_target(std::uint32_t width, std::uint32_t height) {
  // A target of the same size is reused and overwritten by the next fill.
  if (target_ && width == target_width_ && height == target_height_) return;
  free_target();
  xcb_connection_t* c = conn_.get();
  target_ = xcb_generate_id(c);
  // The root window only chooses the screen; the pixmap takes the root's depth, matching the root
  // visual's format used below.
  xcb_create_pixmap(c, conn_.screen()->root_depth, target_, conn_.root(), static_cast<std::uint16_t>(width),
                    static_cast<std::uint16_t>(height));
  target_picture_ = xcb_generate_id(c);
  xcb_render_create_picture(c, target_picture_, target_, formats_.at(conn_.screen()->root_visual).id, 0, nullptr);
  target_width_ = width;
  target_height_ = height;
}

void CurtainCompositor::free_target() {
  // An id of 0 means no target exists yet or it was already freed.
  if (!target_) return;
  xcb_render_free_picture(conn_.get(), target_picture_);
  xcb_free_pixmap(conn_.get(), target_);
  target_ = 0;
  target_picture_ = 0;
}

}  // namespace quillmere_capture::x11
