#pragma once
// Runs the Qt event loop until the condition holds; false after 30 s.
#include <QCoreApplication>
#include <QElapsedTimer>

template <class Predicate>
bool spin_until(Predicate done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 30000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
