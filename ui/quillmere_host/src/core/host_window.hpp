#pragma once
// The host window as the views' logic drives it: show, focus, hide, and the
// size the frame grows. `WidgetHostWindow` is the executable's main window;
// tests give their own.
//
// Threads: the UI's event loop only.
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <optional>

namespace quillmere_host::core {

class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  virtual QSize size() const = 0;
  virtual void resize(QSize size) = 0;
  // The primary display's usable height (its full height when that is unknown); none without a display.
  virtual std::optional<int> primaryVisibleHeight() const = 0;
  // The frame's own title strip and buttons: move with the pointer, minimise.
  virtual void startMove() = 0;
  virtual void minimize() = 0;
};

// The window options of the host window: 440 × 760, at least 400 × 680, no
// system title bar (the frame draws its own strip and buttons), the dark
// background, the title, centred on the display that holds the pointer.
void apply_window_options(QWidget& window);

class WidgetHostWindow final : public HostWindow {
 public:
  explicit WidgetHostWindow(QWidget* window) : window_(window) {}
  void show() override;
  void focus() override;
  void hide() override;
  QSize size() const override;
  void resize(QSize size) override;
  std::optional<int> primaryVisibleHeight() const override;
  void startMove() override;
  void minimize() override;

 private:
  QPointer<QWidget> window_;
};

}  // namespace quillmere_host::core
