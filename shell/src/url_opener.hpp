#pragma once
// Opening a URL or a folder with the user's default application (xdg-open).
//
// Threads: main thread.
#include <QUrl>

#include <functional>

namespace quillmere_shell {

// True when the request was handed to the desktop.
using UrlOpener = std::function<bool(const QUrl& url)>;

UrlOpener desktop_url_opener();

}  // namespace quillmere_shell
