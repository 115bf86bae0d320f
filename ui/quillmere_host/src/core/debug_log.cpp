/*
 * Sends each debug line to a replaceable function-local sink, and to Qt's debug output, without
 * quotes, while no sink is set.
 */
#include "core/debug_log.hpp"

#include <QDebug>

namespace quillmere_host::core {
namespace {
std::function<void(const QString&)>& sink() {
  static std::function<void(const QString&)> instance;
  return instance;
}
}  // namespace

void debug_line(const QString& line) {
  if (sink()) {
    sink()(line);
  } else {
    qDebug().noquote() << line;
  }
}

void set_debug_sink(std::function<void(const QString&)> replacement) { sink() = std::move(replacement); }

}  // namespace quillmere_host::core
