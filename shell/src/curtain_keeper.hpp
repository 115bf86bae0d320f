#pragma once
// Keeps the curtains above every other window for as long as they are up.
// The curtains are override-redirect windows raised when they lock, but any
// client may map or raise a window later (a menu, a tooltip, a notification
// is override-redirect too) and X draws the last one raised on top. The
// keeper watches the root window's children being mapped or restacked, and
// when a window that is not ours then stands above a curtain it raises the
// curtains again, and our windows that belong above them. Raises come at most
// every 50 ms, so a program that raises itself in a loop cannot make the two
// of them spin.
//
// It works on an X connection of its own, so that the root window's event
// mask of the Qt connection stays Qt's (any client may restack an
// override-redirect window).
//
// Threads: main thread.
#include <xcb/xcb.h>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <vector>

class QSocketNotifier;

namespace quillmere_shell {

class CurtainKeeper : public QObject {
 public:
  CurtainKeeper();
  ~CurtainKeeper() override;

  // Watches for windows above `curtains`; `ours` are windows that stand
  // above them (the password prompt). Called again when either changes.
  void watch(std::vector<xcb_window_t> curtains, std::vector<xcb_window_t> ours);
  void stop();

 private:
  void read_events();
  void check();
  bool covered();
  void raise();
  void close();

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  QSocketNotifier* notifier_ = nullptr;
  std::vector<xcb_window_t> curtains_, ours_;
  QTimer pending_;
  std::chrono::steady_clock::time_point last_raise_{};
};

}  // namespace quillmere_shell
