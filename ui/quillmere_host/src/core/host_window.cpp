/*
 * Configures a Qt widget as the host's frameless main window and adapts it to the HostWindow
 * interface. apply_window_options sets size, position, palette and title once. WidgetHostWindow
 * then forwards show, hide, focus, resize, move and minimise to that widget through a QPointer, so
 * every call does nothing once the widget is gone.
 */
#include "core/host_window.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace quillmere_host::core {

namespace {
constexpr QSize kWindowSize{440, 760};
constexpr QSize kMinimumSize{400, 680};
const QColor kScaffold{0x07, 0x08, 0x18};
}  // namespace

void apply_window_options(QWidget& window) {
  window.setWindowFlag(Qt::FramelessWindowHint, true);
  // Clears only the full-screen, maximised and minimised bits and keeps any other state flags, so
  // the fixed size set next takes effect.
  window.setWindowState(window.windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
  window.resize(kWindowSize);
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    // Centred by the intended size, not the widget's current geometry. On a 1440 × 900 usable area
    // at the origin, the centre is (719, 449), so the top-left lands at (500, 70).
    QRect frame({0, 0}, kWindowSize);
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  window.setMinimumSize(kMinimumSize);
  QPalette palette = window.palette();
  palette.setColor(QPalette::Window, kScaffold);
  window.setPalette(palette);
  // Without auto-fill the widget does not paint its palette's Window colour, so the dark
  // background would not show.
  window.setAutoFillBackground(true);
  window.setWindowTitle(QStringLiteral("Quillmere Host"));
}

void WidgetHostWindow::show() {
  if (!window_) return;
  window_->showNormal();
  window_->raise();
}

void WidgetHostWindow::focus() {
  if (window_) window_->activateWindow();
}

void WidgetHostWindow::hide() {
  if (window_) window_->hide();
}

QSize WidgetHostWindow::size() const { return window_ ? window_->size() : QSize(); }

void WidgetHostWindow::resize(QSize size) {
  if (!window_) return;
  window_->resize(size);
  // Grown downwards past the display's usable area: moved up so that all of
  // it stays on the display (the growth itself never passes its height).
  const QScreen* screen = window_->screen();
  if (!screen) return;
  const QRect usable = screen->availableGeometry();
  const QRect frame = window_->frameGeometry();
  // Example: a usable bottom of 1000, a frame bottom of 1100 and a window y of 300 give a new y of
  // 200. The clamp at usable.top() keeps the top on the display when the frame is taller than the
  // usable area.
  if (frame.bottom() > usable.bottom())
    window_->move(window_->x(), std::max(usable.top(), window_->y() - (frame.bottom() - usable.bottom())));
}

std::optional<int> WidgetHostWindow::primaryVisibleHeight() const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const int visible = screen->availableGeometry().height();
  return visible > 0 ? visible : screen->geometry().height();
}

void WidgetHostWindow::startMove() {
  if (window_ && window_->windowHandle()) window_->windowHandle()->startSystemMove();
}

void WidgetHostWindow::minimize() {
  if (window_) window_->showMinimized();
}

}  // namespace quillmere_host::core
