#pragma once
// The local unlock shortcut, Control+Alt+Super+L (other modifiers may be held
// as well), grabbed on the root window while the curtain is up, so it reaches
// the executable whichever window has the focus. The grabbed key never
// reaches another window.
//
// Threads: main thread.
#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <vector>

namespace quillmere_shell {

class UnlockShortcut : public QAbstractNativeEventFilter {
 public:
  explicit UnlockShortcut(std::function<void()> pressed);
  ~UnlockShortcut() override;

  // Grabs the key combinations on the root window; false without X11.
  bool grab();
  void release();
  bool grabbed() const { return grabbed_; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  std::function<void()> pressed_;
  bool grabbed_ = false;
  std::uint8_t keycode_ = 0;
  std::uint16_t required_ = 0;             // Control, Alt and Super
  std::vector<std::uint16_t> modifier_sets_;  // each grabbed combination
};

}  // namespace quillmere_shell
