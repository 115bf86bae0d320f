#pragma once
// "quillmere/web_auth": the browser sign-in. The sign-in page opens in the
// user's browser; the coordinator sends the browser on to a URL of the
// callback scheme, which the desktop hands to `quillmere_host --auth-callback
// <url>` (the scheme handler entry); that process passes the URL to the
// running executable over a local socket that only this user can open. A URL
// is taken only while a sign-in waits and only with the scheme it waits for.
// The user's cancel and the time-out answer none.
//
// Threads: main thread.
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <optional>

#include "quillmere_channels/method_channel.hpp"
#include "url_opener.hpp"

class QWidget;

namespace quillmere_shell {

inline const QString kWebAuthChannel = QStringLiteral("quillmere/web_auth");
inline constexpr std::chrono::minutes kWebAuthTimeout{10};

// The socket the running executable listens on: "auth-callback" in
// private_runtime_folder() ($XDG_RUNTIME_DIR/quillmere when that is the user's own).
std::optional<std::filesystem::path> default_auth_callback_socket();

// `quillmere_host --auth-callback <url>`: hands the URL to the running
// executable. 0 when it took the URL, 1 otherwise.
int deliver_auth_callback(const std::filesystem::path& socket, const QString& url);

class WebAuth : public QObject {
 public:
  // `socket`: where to listen (none: no callback can arrive, so every sign-in
  // ends by cancel or time-out).
  WebAuth(UrlOpener open_url, std::optional<std::filesystem::path> socket,
          std::chrono::milliseconds timeout = kWebAuthTimeout);
  ~WebAuth() override;

  void attach(quillmere_channels::MethodChannel& channel);
  bool pending() const { return session_.has_value(); }
  // A callback URL from the scheme handler; false when nothing waits for it.
  bool take_callback(const QString& url);
  // The waiting window's cancel.
  void cancel();

 private:
  struct Session {
    int id;
    QString scheme;
    quillmere_channels::MethodResult result;
  };
  void authenticate(const QUrl& url, const QString& scheme, quillmere_channels::MethodResult result);
  void finish(int id, QVariant answer);
  void accept_connection();

  UrlOpener open_url_;
  std::chrono::milliseconds timeout_;
  QLocalServer server_;
  std::optional<Session> session_;
  int next_id_ = 0;
  QTimer timer_;
  QPointer<QWidget> waiting_;
};

}  // namespace quillmere_shell
