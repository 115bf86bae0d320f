/*
 * Writes each line to syslog at notice level with the "[Quillmere Host] " prefix. The first call
 * opens the log once for all threads, and LOG_PERROR copies every line to standard error.
 */
#include "system_log.hpp"

#include <syslog.h>

#include <mutex>

namespace quillmere_shell {

void write_system_log(const QString& text) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("quillmere_host", LOG_PID | LOG_PERROR, LOG_USER); });
  const QByteArray line = (QStringLiteral("[Quillmere Host] ") + text).toUtf8();
  // The text goes through "%s", so a '%' inside it is printed, not read as a format.
  syslog(LOG_NOTICE, "%s", line.constData());
}

SystemLog system_log() { return &write_system_log; }

}  // namespace quillmere_shell
