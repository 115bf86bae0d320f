#pragma once
// What changes on an X screen, as events: the capture grabs a frame only when
// the picture may have changed, as the capture service the host was designed
// for delivers frames only then.
//
// Drawing is followed with Damage, as compositing managers do it: one damage
// object per top-level window (a window's damage covers what is drawn into it
// and into its subwindows) and one on the root for what is drawn on the root
// itself (the root's own damage leaves its children out). Top-level windows
// come and go as CreateNotify, ReparentNotify and DestroyNotify on the root;
// their mapping, moves and stacking are changes of their own. The drawn
// pointer is followed through XInput 2 raw motion (every pointer move, also
// injected ones) and XFixes cursor notices (its shape). While nothing is
// followed, nothing is selected and no damage exists: the server does no work
// for us.
//
// Threads: used on the capture thread only, like the connection it draws on.
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/x11_connection.hpp"

namespace quillmere_capture::x11 {

class ScreenChanges {
 public:
  // None when the server lacks Damage; `why_not` then says so.
  static std::unique_ptr<ScreenChanges> create(Connection& conn, xcb_atom_t curtain_atom, std::string* why_not);
  ~ScreenChanges();
  ScreenChanges(const ScreenChanges&) = delete;
  ScreenChanges& operator=(const ScreenChanges&) = delete;

  // Starts (or goes on) following the screen; `pointer`: the pointer's moves
  // and shape too (it is drawn into the frames).
  void follow(bool pointer);
  // Stops following: the selections are undone and the damage objects freed.
  void stop_following();
  bool following() const { return following_; }
  bool following_pointer() const { return following_ && pointer_; }

  struct Seen {
    bool picture = false;  // the picture may have changed
    bool windows = false;  // top-level windows were mapped, moved, restacked or (re)marked as curtains
  };
  // What an event of the connection means; other events mean nothing.
  Seen handle(const xcb_generic_event_t* event);

  // Called right before a grab: the damage reported so far is taken as seen,
  // so that whatever is drawn after it is reported again.
  void rearm();

 private:
  ScreenChanges(Connection& conn, xcb_atom_t curtain_atom, std::uint8_t damage_event, std::uint8_t xfixes_event,
                std::uint8_t xinput_opcode);
  void track(xcb_window_t window);
  void untrack(xcb_window_t window, bool destroyed);
  void select_pointer(bool on);

  Connection& conn_;
  xcb_atom_t curtain_atom_;
  std::uint8_t damage_event_;   // first event of Damage
  std::uint8_t xfixes_event_;   // first event of XFixes, 0 without it
  std::uint8_t xinput_opcode_;  // XInput's major opcode, 0 without XInput 2
  bool following_ = false;
  bool pointer_ = false;
  xcb_damage_damage_t root_damage_ = 0;
  std::unordered_map<xcb_window_t, xcb_damage_damage_t> windows_;  // the top-level windows and their damage
  std::vector<xcb_damage_damage_t> reported_;                      // damage reported since the last grab
};

}  // namespace quillmere_capture::x11
