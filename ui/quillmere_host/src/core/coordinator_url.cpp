/*
 * Trims surrounding white space, then at most one trailing slash; for example, " host// " becomes
 * "host/".
 */
#include "core/coordinator_url.hpp"

namespace quillmere_host::core {

QString trimmed_coordinator_url(const QString& setting) {
  QString url = setting.trimmed();
  if (url.endsWith(QLatin1Char('/'))) url.chop(1);
  return url;
}

QString coordinator_url() { return trimmed_coordinator_url(QStringLiteral(QM_COORDINATOR_URL)); }

}  // namespace quillmere_host::core
