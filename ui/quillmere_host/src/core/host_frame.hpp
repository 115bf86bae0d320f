#pragma once
// The frame of every screen: its title strip moves the window, its buttons
// minimise or hide it (the app goes on in the tray), and content that does
// not fit grows the window (one growth at a time).
//
// Threads: the UI's event loop only.
#include <QObject>

#include <optional>

#include "core/host_window.hpp"

namespace quillmere_host::core {

class HostFrameModel : public QObject {
  Q_OBJECT
 public:
  explicit HostFrameModel(HostWindow& window) : window_(window) {}

  // The body's content overflows its view by `extent` pixels; the body is
  // `bodyHeight` tall in a frame `frameHeight` tall. Reported at every change,
  // also mid-layout: the window grows on the next turn of the event loop, by
  // the last overflow reported then, and only when the body had been laid out
  // in a frame of the window's height (not before the first layout, nor while
  // a resize is on its way). Resizing inside a layout pass would lay the view
  // out again within that pass.
  Q_INVOKABLE void contentOverflow(double extent, double bodyHeight, double frameHeight);
  Q_INVOKABLE void startDrag() { window_.startMove(); }
  Q_INVOKABLE void minimize() { window_.minimize(); }
  Q_INVOKABLE void close() { window_.hide(); }

 private:
  void grow();

  HostWindow& window_;
  struct Report {
    double extent;
    double bodyHeight;
    double frameHeight;
  };
  std::optional<Report> latest_;
  bool scheduled_ = false;
};

}  // namespace quillmere_host::core
