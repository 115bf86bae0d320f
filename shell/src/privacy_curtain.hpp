#pragma once
// One curtain: an opaque, frameless window over a whole screen that tells the
// people in front of it that the computer is controlled remotely. It stays on
// top without a window manager's help (override-redirect), never takes focus,
// and lets every pointer event through to the windows beneath (an empty input
// shape). The X property _QUILLMERE_CURTAIN marks it, so the screen capture
// can leave it out of what the viewer sees.
//
// Threads: main thread.
#include <QLabel>
#include <QWidget>

namespace quillmere_shell {

class PrivacyCurtainWindow : public QWidget {
 public:
  explicit PrivacyCurtainWindow(QScreen* screen);
  void cover(QScreen* screen);
  void set_peer_name(const QString& name);
  QString subtitle() const { return subtitle_->text(); }

  // "<name>에서 연결됨 · 화면이 잠금 모드로 보호되고 있습니다", or without a name
  // only the part after the dot.
  static QString subtitle_for(const QString& peer_name);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* subtitle_;
};

}  // namespace quillmere_shell
