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
// lives. Windows are redirected before any curtain appears, so a window's
// off-screen contents are complete when one does.
//
// Threads: used on the capture thread only, like the connection it draws on.
#include <xcb/render.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_connection.hpp"
#include "quillmere_base/clock.hpp"

namespace quillmere_capture::x11 {

class CurtainCompositor {
 public:
  // None when the server lacks Composite or RENDER, or refuses the
  // redirection; `why_not` then says which.
  static std::unique_ptr<CurtainCompositor> create(Connection& conn, std::string* why_not);
  ~CurtainCompositor();
  CurtainCompositor(const CurtainCompositor&) = delete;
  CurtainCompositor& operator=(const CurtainCompositor&) = delete;

  // Without a curtain up, the windows are looked at no more often than this,
  // so that most frames of an uncurtained screen cost no extra round trip; a
  // curtain that appears reaches the viewer for at most this long.
  static constexpr std::chrono::milliseconds kLookInterval{250};

  // Looks at the top-level windows (while a curtain is up, at every call).
  // With a curtain mapped, composes what lies beneath it within `output` into
  // a pixmap of the output's size and returns that pixmap, to be grabbed from
  // (0, 0); without one, none: the root shows what the viewer may see.
  std::optional<xcb_drawable_t> compose(const Output& output, quillmere_base::Clock::TimePoint now);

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
  quillmere_base::Clock::TimePoint next_look_{};
  // The composed frame, the output's size.
  xcb_pixmap_t target_ = 0;
  xcb_render_picture_t target_picture_ = 0;
  std::uint32_t target_width_ = 0, target_height_ = 0;
};

}  // namespace quillmere_capture::x11
