#pragma once
// Hides the mouse pointer while the privacy curtain is up, whichever window
// is in front. XFixes hides it for as long as the hiding client asks, counted
// per client, and no other client can show it again; so the hider keeps a
// connection of its own, counts its hides and never shows more often than it
// hid (the server refuses an extra show). A crash closes the connection, and
// the server shows the pointer again by itself.
//
// Threads: main thread.
#include <xcb/xcb.h>

namespace quillmere_shell {

class CursorHider {
 public:
  // On the X display in $DISPLAY; without one (or without XFixes 4) it does nothing.
  CursorHider();
  ~CursorHider();
  CursorHider(const CursorHider&) = delete;
  CursorHider& operator=(const CursorHider&) = delete;

  void hide();
  void show();
  bool hidden() const { return hidden_; }
  int hide_calls() const { return hide_calls_; }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool hidden_ = false;
  int hide_calls_ = 0;  // successful hides not yet shown again
};

}  // namespace quillmere_shell
