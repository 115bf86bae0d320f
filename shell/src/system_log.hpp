#pragma once
// The executable's lines in the system log (syslog, so journald on systemd
// systems), each with the prefix "[Quillmere Host] ". They are also written to
// standard error, where a terminal or a test reads them.
//
// Threads: any thread.
#include <QString>

#include <functional>

namespace quillmere_shell {

// Where a module writes its system-log lines; the text comes without the prefix.
using SystemLog = std::function<void(const QString& text)>;

// The real system log.
void write_system_log(const QString& text);
SystemLog system_log();

}  // namespace quillmere_shell
