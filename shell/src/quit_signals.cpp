#include "quit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <variant>

namespace quillmere_shell {

namespace {

using quillmere_channels::MethodReply;
using quillmere_channels::Side;

// The pipe's ends; the write end is read by the handler, so it is a plain int
// set before the handlers are installed and cleared after they are removed.
int pipe_fds[2] = {-1, -1};

constexpr int kQuitSignals[] = {SIGTERM, SIGINT};

extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else is safe here.
  [[maybe_unused]] const auto written = write(pipe_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(quillmere_channels::Messenger& messenger) : messenger_(messenger) {
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("quit signal pipe");
  notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    while (read(pipe_fds[0], bytes, sizeof bytes) > 0) {
    }
    signalled();
  });
  struct sigaction action = {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kQuitSignals) sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal : kQuitSignals) sigaction(signal, &action, nullptr);
  delete notifier_;
  notifier_ = nullptr;
  for (int& fd : pipe_fds) {
    close(fd);
    fd = -1;
  }
}

void QuitSignals::signalled() {
  if (asked_ui_) {
    QCoreApplication::quit();
    return;
  }
  asked_ui_ = true;
  messenger_.invoke(Side::Host, kLifecycleChannel, {QStringLiteral("onQuitRequested"), {}}, [](MethodReply reply) {
    if (!std::holds_alternative<QVariant>(reply)) QCoreApplication::quit();
  });
}

}  // namespace quillmere_shell
