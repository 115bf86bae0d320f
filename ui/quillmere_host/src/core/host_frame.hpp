#pragma once
// The frame of every screen: its title strip moves the window, its buttons
// minimise or hide it (the app goes on in the tray), and content that does
// not fit grows the window (one growth at a time).
//
// Threads: the UI's event loop only.
#include <QObject>

#include "core/host_window.hpp"

namespace quillmere_host::core {

class HostFrameModel : public QObject {
  Q_OBJECT
 public:
  explicit HostFrameModel(HostWindow& window) : window_(window) {}

  // The body's content overflows its view by `extent` pixels while the frame
  // is `frameHeight` tall. Only a frame laid out to the window's height
  // counts: before the first layout the view is not yet the window's size.
  Q_INVOKABLE void contentOverflow(double extent, double frameHeight);
  Q_INVOKABLE void startDrag() { window_.startMove(); }
  Q_INVOKABLE void minimize() { window_.minimize(); }
  Q_INVOKABLE void close() { window_.hide(); }

 private:
  HostWindow& window_;
  bool growing_ = false;
};

}  // namespace quillmere_host::core
