#pragma once
// The coordinator's base URL that every bridge call of the UI passes: a build
// setting, trimmed of surrounding white space and of one trailing "/".
#include <QString>

namespace quillmere_host::core {

QString trimmed_coordinator_url(const QString& setting);

// The build's setting (QM_COORDINATOR_URL), trimmed.
QString coordinator_url();

}  // namespace quillmere_host::core
