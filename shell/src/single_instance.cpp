/*
 * Keeps one running instance per folder. claim takes a non-blocking exclusive flock on
 * instance.lock and only then listens on the "instance" socket. show_running, called by a later
 * run, connects to that socket and sends "show". The listener answers each request line with "1"
 * or "0" and then disconnects.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

namespace quillmere_shell {
namespace {

constexpr int kMaxRequestBytes = 64;

std::filesystem::path socket_in(const std::filesystem::path& folder) { return folder / "instance"; }

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& folder) {
  const auto lock = folder / "instance.lock";
  // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor, and
  // so the lock, out of child processes.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  // LOCK_NB makes a held lock fail at once instead of blocking until the other run ends.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<SingleInstance> instance(new SingleInstance(fd));
  instance->listen(socket_in(folder));
  return instance;
}

// Closing lock_fd_ releases the flock, letting the next run claim the folder.
SingleInstance::~SingleInstance() {
  server_.close();
  ::close(lock_fd_);
}

void SingleInstance::listen(const std::filesystem::path& socket) {
  const QString name = QString::fromStdString(socket.string());
  // Holding the lock, a socket found here is a run's that has ended.
  QLocalServer::removeServer(name);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name)) return;
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_.nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // A partial line waits for more data unless it already exceeds kMaxRequestBytes, in which
        // case the peer is dropped without an answer.
        if (!peer->canReadLine()) {
          if (peer->bytesAvailable() > kMaxRequestBytes) peer->abort();
          return;
        }
        // The line is trimmed, so "show\n" and "show\r\n" both match. The reply is "1" for "show"
        // even when no show callback was set.
        const bool show = peer->readLine(kMaxRequestBytes).trimmed() == "show";
        if (show && show_) show_();
        peer->write(show ? "1" : "0");
        peer->disconnectFromServer();
      });
    }
  });
}

bool SingleInstance::show_running(const std::filesystem::path& folder) {
  const QString name = QString::fromStdString(socket_in(folder).string());
  // The running one may have taken the lock a moment ago and not yet listen.
  const QDeadlineTimer deadline(5000);
  // Retries every 50 ms within a 5-second budget, each connect attempt waiting only for what is
  // left of it.
  while (!deadline.hasExpired()) {
    QLocalSocket out;
    out.connectToServer(name);
    if (out.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
      out.write("show\n");
      // Success means the reply byte is exactly "1". Each step may wait up to 5 seconds.
      return out.waitForBytesWritten(5000) && out.waitForReadyRead(5000) && out.read(1) == "1";
    }
    QThread::msleep(50);
  }
  return false;
}

}  // namespace quillmere_shell
