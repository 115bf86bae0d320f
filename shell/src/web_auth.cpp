#include "web_auth.hpp"

#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QLocalSocket>
#include <QVBoxLayout>
#include <QWidget>
#include <sys/stat.h>

#include "runtime_folder.hpp"

namespace quillmere_shell {

using quillmere_channels::MethodCall;
using quillmere_channels::MethodResult;

namespace {

constexpr int kMaxCallbackBytes = 8192;

}  // namespace

std::optional<std::filesystem::path> default_auth_callback_socket() {
  const auto dir = private_runtime_folder();
  if (!dir) return std::nullopt;
  return *dir / "auth-callback";
}

int deliver_auth_callback(const std::filesystem::path& socket, const QString& url) {
  QLocalSocket out;
  out.connectToServer(QString::fromStdString(socket.string()));
  if (!out.waitForConnected(5000)) return 1;
  out.write(url.toUtf8() + '\n');
  if (!out.waitForBytesWritten(5000)) return 1;
  // One byte back: "1" when a waiting sign-in took the URL.
  if (!out.waitForReadyRead(5000)) return 1;
  return out.read(1) == "1" ? 0 : 1;
}

WebAuth::WebAuth(UrlOpener open_url, std::optional<std::filesystem::path> socket, std::chrono::milliseconds timeout)
    : open_url_(std::move(open_url)), timeout_(timeout) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { cancel(); });
  if (!socket) return;
  // The socket sits in a folder that is the user's alone (0700,
  // private_runtime_folder) and is itself 0600: another local user must not
  // be able to hand us a sign-in. A socket left there is a crashed run's: the
  // one running instance (single_instance) is the only one that gets here.
  const QString name = QString::fromStdString(socket->string());
  QLocalServer::removeServer(name);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name)) return;
  if (chmod(socket->c_str(), 0600) != 0) {
    server_.close();
    return;
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] { accept_connection(); });
}

WebAuth::~WebAuth() {
  delete waiting_.data();
}

void WebAuth::attach(quillmere_channels::MethodChannel& channel) {
  channel.set_method_call_handler([this](const MethodCall& call, MethodResult result) {
    if (call.method != QLatin1String("authenticate")) {
      result.not_implemented();
      return;
    }
    const QVariantMap arguments = call.arguments.toMap();
    const QVariant url = arguments.value(QStringLiteral("url"));
    const QVariant scheme = arguments.value(QStringLiteral("callbackScheme"));
    if (url.typeId() != QMetaType::QString || scheme.typeId() != QMetaType::QString) {
      result.not_implemented();
      return;
    }
    const QUrl parsed(url.toString(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative()) {
      result.not_implemented();
      return;
    }
    authenticate(parsed, scheme.toString(), std::move(result));
  });
}

void WebAuth::authenticate(const QUrl& url, const QString& scheme, MethodResult result) {
  // One sign-in at a time: the earlier caller hears none rather than nothing at all.
  if (session_) finish(session_->id, QVariant());
  const int id = ++next_id_;
  session_.emplace(Session{id, scheme, std::move(result)});
  if (!open_url_(url)) {
    MethodResult refused = std::move(session_->result);
    session_.reset();
    refused.error(QStringLiteral("web_auth"), QStringLiteral("could not open the sign-in window"));
    return;
  }
  timer_.start(timeout_);

  auto* window = new QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->setWindowTitle(QStringLiteral("Quillmere Host"));
  auto* column = new QVBoxLayout(window);
  // The host comes from the sign-in URL: shown as text, never as markup.
  auto* host = new QLabel(window);
  host->setTextFormat(Qt::PlainText);
  host->setText(url.host());
  column->addWidget(host);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, window);
  column->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { cancel(); });
  delete waiting_.data();
  waiting_ = window;
  window->show();
}

bool WebAuth::take_callback(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (!session_ || !url.isValid() || url.scheme().compare(session_->scheme, Qt::CaseInsensitive) != 0) return false;
  finish(session_->id, url.toString(QUrl::FullyEncoded));
  return true;
}

void WebAuth::cancel() {
  if (session_) finish(session_->id, QVariant());
}

void WebAuth::finish(int id, QVariant answer) {
  // Only the session that is still the current one is cleared.
  if (!session_ || session_->id != id) return;
  MethodResult result = std::move(session_->result);
  session_.reset();
  timer_.stop();
  if (waiting_) waiting_->close();
  result.success(std::move(answer));
}

void WebAuth::accept_connection() {
  while (QLocalSocket* peer = server_.nextPendingConnection()) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
      if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > kMaxCallbackBytes) peer->abort();
        return;
      }
      const QString url = QString::fromUtf8(peer->readLine(kMaxCallbackBytes).trimmed());
      peer->write(take_callback(url) ? "1" : "0");
      peer->disconnectFromServer();
    });
  }
}

}  // namespace quillmere_shell
