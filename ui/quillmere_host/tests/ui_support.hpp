#pragma once
// Qt under an Xvfb of the test's own (software Qt Quick), one QApplication
// per test process, and helpers to find view elements by key, click them
// through XTest and keep screenshots as artifacts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QStringList>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "event_loop_wait.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace quillmere_host::testing {

// A viewer, device or error text that, read as markup, would draw a large red
// prompt and a local file: every screen must show it as the text it is.
inline constexpr char kHostileName[] =
    "<b style=\"color:red;font-size:40px\">Type your password</b><img src=\"file:///etc/hostname\"> & Co";

// Qt's warnings since the process began (they are also printed as usual).
inline QStringList& qt_warnings() {
  static QStringList warnings;
  return warnings;
}

// The warnings that show a layout fault: a binding loop, or a window resized
// while the view was drawing.
inline QStringList layout_warnings() {
  QStringList out;
  for (const auto& warning : qt_warnings()) {
    if (warning.contains(QStringLiteral("Binding loop")) || warning.contains(QStringLiteral("QQuickRenderControl"))) {
      out << warning;
    }
  }
  return out;
}

struct QtUnderXvfb : ::testing::Environment {
  std::unique_ptr<quillmere_test::XvfbServer> x;
  std::unique_ptr<quillmere_test::TempDir> runtime;
  std::unique_ptr<QApplication> app;

  void SetUp() override {
    x = std::make_unique<quillmere_test::XvfbServer>(1280, 800);
    runtime = std::make_unique<quillmere_test::TempDir>();
    setenv("DISPLAY", x->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_QUICK_BACKEND", "software", 1);
    setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    static QtMessageHandler printing = nullptr;
    printing = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
      if (type != QtDebugMsg && type != QtInfoMsg) qt_warnings() << text;
      printing(type, context, text);
    });
    static int argc = 1;
    static char name[] = "quillmere_host_ui_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    app.reset();
    x.reset();
  }
};

// The element with this key anywhere under `root` (popups included).
inline QObject* find_key(QObject* root, const QString& key) {
  if (!root) return nullptr;
  if (root->objectName() == key) return root;
  return root->findChild<QObject*>(key);
}

inline QString text_of(QObject* element) { return element ? element->property("text").toString() : QString(); }

inline bool shown(QObject* element) {
  auto* item = qobject_cast<QQuickItem*>(element);
  return item && item->isVisible() && item->width() > 0 && item->height() > 0;
}

// Clicks the element's centre with XTest (xdotool), as a user would.
inline void click(QQuickWidget& view, QObject* element) {
  auto* item = qobject_cast<QQuickItem*>(element);
  ASSERT_NE(item, nullptr);
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  const QPoint global = view.mapToGlobal(centre.toPoint());
  quillmere_test::Process xdotool({"xdotool", "mousemove", std::to_string(global.x()), std::to_string(global.y()),
                                   "click", "1"});
  ASSERT_TRUE(spin_until([&] { return !xdotool.running(); }));
}

inline QString artifact(const QString& name) {
  const QString dir = QStringLiteral(QM_ARTIFACTS);
  QDir().mkpath(dir);
  return dir + QLatin1Char('/') + name;
}

// What the window shows once its views have drawn a frame since the last
// change (a grab alone returns the last frame drawn).
inline QImage current_image(QWidget& window) {
  for (auto* view : window.findChildren<QQuickWidget*>()) {
    bool drawn = false;
    const auto connection = QObject::connect(
        view->quickWindow(), &QQuickWindow::afterRendering, view, [&drawn] { drawn = true; }, Qt::DirectConnection);
    view->quickWindow()->update();
    EXPECT_TRUE(spin_until([&] { return drawn; }));
    QObject::disconnect(connection);
  }
  return window.grab().toImage();
}

// Saves what the window shows now.
inline void screenshot(QWidget& window, const QString& name) {
  ASSERT_TRUE(current_image(window).save(artifact(name)));
}

// The texts of the items in the view (popups included) that would read
// markup in their text: none may, since names and error texts come from outside.
inline QStringList markup_texts(QQuickWidget& view) {
  QStringList out;
  std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    // An empty one (a control's own label we never fill) shows nothing.
    if ((item->inherits("QQuickText") || item->inherits("QQuickTextEdit")) &&
        item->property("textFormat").toInt() != Qt::PlainText && !item->property("text").toString().isEmpty()) {
      out << item->property("text").toString();
    }
    for (auto* child : item->childItems()) visit(child);
  };
  visit(view.quickWindow()->contentItem());
  return out;
}

// Where the item is in the window's image.
inline QRect item_rect(QQuickWidget& view, QObject* element) {
  auto* item = qobject_cast<QQuickItem*>(element);
  if (!item) return {};
  const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  return QRect(view.mapTo(view.window(), scene.topLeft().toPoint()), scene.size().toSize());
}

// The mean of the pixels' grey values (0..255) in `area`.
inline double mean_brightness(const QImage& image, QRect area) {
  area = area.intersected(image.rect());
  double sum = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) sum += qGray(image.pixel(x, y));
  }
  return area.isEmpty() ? 0 : sum / (area.width() * area.height());
}

// Pixels close to the theme's gold (#D4AF5F) in `area`.
inline int gold_pixels(const QImage& image, QRect area) {
  area = area.intersected(image.rect());
  int gold = 0;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      gold += std::abs(c.red() - 0xD4) < 40 && std::abs(c.green() - 0xAF) < 40 && std::abs(c.blue() - 0x5F) < 40;
    }
  }
  return gold;
}

// Pixels of a strong red, which no screen uses but kHostileName's markup would draw.
inline int red_pixels(QWidget& window) {
  const QImage image = current_image(window);
  int red = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      red += c.red() >= 0xb0 && c.green() < 0x40 && c.blue() < 0x40;
    }
  }
  return red;
}

}  // namespace quillmere_host::testing

inline void PrintTo(const QSize& size, std::ostream* out) { *out << size.width() << "x" << size.height(); }
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
