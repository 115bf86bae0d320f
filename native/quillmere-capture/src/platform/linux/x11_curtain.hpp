#pragma once
// The screen as it is beneath the privacy curtain. The curtain hides the
// desktop from people at this machine; the viewer must go on seeing the
// desktop. The curtain windows carry the _QUILLMERE_CURTAIN property; while
// one is mapped, the frame is composed on the server from the top-level
// windows stacked beneath the lowest curtain, over black, instead of being
// grabbed from the root (which shows the curtain).
//
// Composing needs each window's full contents even where the curtain covers
// it, so every top-level window is redirected (Composite, automatic: the
// server keeps drawing the screen as before) for as long as this object
// lives. Redirection costs every program the user runs a copy of what it
// draws, so the capture keeps this object only while a curtain can be up:
// while a viewer watches (the host locks the privacy screen when one
// connects). It is made as the viewer is reported connected, before the
// curtain is asked for, so the windows are redirected before any curtain
// appears and their off-screen contents are complete when one does.
//
// Threads: used on the capture thread only, like the connection it draws on.
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace quillmere_capture::x11 {

// The atom of the property that marks a curtain window, or XCB_NONE when the
// server does not answer.
xcb_atom_t curtain_atom(Connection& conn);

class CurtainCompositor {
 public:
  // Redirects the windows. None when the server lacks Composite or RENDER,
  // or refuses the redirection; `why_not` then says which.
  static std::unique_ptr<CurtainCompositor> create(Connection& conn, xcb_atom_t curtain_atom, std::string* why_not);
  ~CurtainCompositor();
  CurtainCompositor(const CurtainCompositor&) = delete;
  CurtainCompositor& operator=(const CurtainCompositor&) = delete;

  // Looks at the top-level windows when they changed since the last look
  // (see windows_changed) and, while a curtain is up, at every call. With a
  // curtain mapped, composes what lies beneath it within `output` into a
  // pixmap of the output's size and returns that pixmap, to be grabbed from
  // (0, 0); without one, none: the root shows what the viewer may see.
  std::optional<xcb_drawable_t> compose(const Output& output);
  // The top-level windows were mapped, moved, restacked or marked: the next
  // compose() looks at them again.
  void windows_changed() { look_ = true; }

  // The curtain windows the last compose() found mapped.
  const std::vector<xcb_window_t>& curtains() const { return curtains_; }

 private:
  struct Format {
    xcb_render_pictformat_t id = 0;
    bool alpha = false;
  };

  CurtainCompositor(Connection& conn, xcb_atom_t curtain_atom, std::unordered_map<xcb_visualid_t, Format> formats);
  void ensure_target(std::uint32_t width, std::uint32_t height);
  void free_target();

  Connection& conn_;
  xcb_atom_t curtain_atom_;
  std::unordered_map<xcb_visualid_t, Format> formats_;  // the RENDER format of each visual
  std::vector<xcb_window_t> curtains_;
  bool look_ = true;
  // The composed frame, the output's size.
  xcb_pixmap_t target_ = 0;
  xcb_render_picture_t target_picture_ = 0;
  std::uint32_t target_width_ = 0, target_height_ = 0;
};

}  // namespace quillmere_capture::x11
