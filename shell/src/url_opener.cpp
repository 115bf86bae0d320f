/*
 * Returns an opener that hands each URL to QDesktopServices and reports its result.
 */
#include "url_opener.hpp"

#include <QDesktopServices>

namespace quillmere_shell {

UrlOpener desktop_url_opener() {
  return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

}  // namespace quillmere_shell
