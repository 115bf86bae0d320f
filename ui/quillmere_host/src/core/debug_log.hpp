#pragma once
// The UI's debug lines: one per failure, the failing step's text followed by
// the error. They go to Qt's debug output; tests read them through a sink.
#include <QString>

#include <functional>

namespace quillmere_host::core {

void debug_line(const QString& line);

// Replaces where the lines go (an empty sink: Qt's debug output again).
void set_debug_sink(std::function<void(const QString&)> sink);

}  // namespace quillmere_host::core
