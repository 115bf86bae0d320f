#pragma once
// Qt under an Xvfb of the test's own (software Qt Quick), one QApplication
// per test process, and helpers to find view elements by key, click them
// through XTest and keep screenshots as artifacts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QQuickItem>
#include <QQuickWidget>
#include <QWindow>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <string>

#include "event_loop_wait.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace quillmere_host::testing {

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

// Saves what the window shows now.
inline void screenshot(QWidget& window, const QString& name) {
  ASSERT_TRUE(window.grab().save(artifact(name)));
}

}  // namespace quillmere_host::testing
