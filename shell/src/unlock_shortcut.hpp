#pragma once
// The local unlock shortcut, Control+Alt+Super+L (other modifiers may be held
// as well), grabbed on the root window while the curtain is up, so it reaches
// the executable whichever window has the focus. The grabbed key never
// reaches another window.
//
// Another program may hold the same combination (the grab then fails for it)
// or the whole keyboard (an open menu, a game, another locker: no passive
// grab fires then). Neither may leave the curtain without a local way out:
// a failed grab is logged and tried again every half second, and the key
// presses are also read as XInput 2 raw events on a connection of the
// shortcut's own, which the server delivers whatever grab is active. Both
// ways may report one press; the owner of `pressed` ignores a second request
// while its prompt is up.
//
// Threads: main thread.
#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <vector>

#include "system_log.hpp"

#include <xcb/xcb.h>

#include <bitset>
#include <chrono>

class QSocketNotifier;

namespace quillmere_shell {

class UnlockShortcut : public QObject, public QAbstractNativeEventFilter {
 public:
  UnlockShortcut(std::function<void()> pressed, SystemLog log);
  ~UnlockShortcut() override;

  // Grabs the key combinations on the root window and starts reading raw key
  // presses. False when some combination could not be grabbed (those are
  // tried again) or there is no X11 display.
  bool grab();
  void release();
  bool grabbed() const { return active_; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  void grab_missing();
  void watch_raw_keys();
  void read_raw_keys();
  bool chord_down() const;
  void close_raw();

  std::function<void()> pressed_;
  SystemLog log_;
  bool active_ = false;
  std::uint8_t keycode_ = 0;
  std::uint16_t required_ = 0;                // Control, Alt and Super
  std::vector<std::uint16_t> modifier_sets_;  // each combination to grab
  std::vector<std::uint16_t> missing_;        // combinations another client holds
  std::vector<std::uint8_t> control_keys_, alt_keys_, super_keys_;
  QTimer retry_;
  xcb_connection_t* raw_ = nullptr;
  std::uint8_t xinput_opcode_ = 0;
  QSocketNotifier* raw_notifier_ = nullptr;
  std::bitset<256> down_;  // the keys held, as the raw events tell
};

}  // namespace quillmere_shell
