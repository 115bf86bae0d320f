/*
 * Answers the "version" method of the app-info channel with text built from the version macros
 * compiled into the executable, and reports every other method as not implemented.
 */
#include "app_info_channel.hpp"

namespace quillmere_shell {

BuildVersion this_build_version() {
  BuildVersion v;
#ifdef QM_HOST_VERSION
  // An empty macro leaves this part missing, so version_text shows "?" for it.
  if (const QString s = QStringLiteral(QM_HOST_VERSION); !s.isEmpty()) v.short_version = s;
#endif
#ifdef QM_HOST_BUILD
  if (const QString s = QStringLiteral(QM_HOST_BUILD); !s.isEmpty()) v.build = s;
#endif
  return v;
}

QString version_text(const BuildVersion& version) {
  return version.short_version.value_or(QStringLiteral("?")) + QStringLiteral(" (") +
         version.build.value_or(QStringLiteral("?")) + QStringLiteral(")");
}

void register_app_info(quillmere_channels::MethodChannel& channel, BuildVersion version) {
  channel.set_method_call_handler([version](const quillmere_channels::MethodCall& call, quillmere_channels::MethodResult result) {
    if (call.method == QLatin1String("version")) {
      result.success(version_text(version));
    } else {
      result.not_implemented();
    }
  });
}

}  // namespace quillmere_shell
