#include "owner_auth.hpp"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace quillmere_shell {
namespace {

struct Conversation {
  const std::string* password;
  const char* user;
};

// Answers the password prompts with the password and any visible prompt
// (a user name) with the user; messages are not shown.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* conversation = static_cast<const Conversation*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = conversation->password->c_str();
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = conversation->user;
    if (answer) out[i].resp = strdup(answer);
  }
  *responses = out;
  return PAM_SUCCESS;
}

void wipe(QString& text) {
  text.fill(QChar(0));
  text.clear();
}

}  // namespace

bool check_owner_password(const std::string& password) {
  const passwd* user = getpwuid(getuid());
  if (!user) return false;
  const std::string name = user->pw_name;
  Conversation conversation{&password, name.c_str()};
  const pam_conv conv{&converse, &conversation};
  pam_handle_t* handle = nullptr;
  if (pam_start(kOwnerAuthPamService, name.c_str(), &conv, &handle) != PAM_SUCCESS) return false;
  const int status = pam_authenticate(handle, PAM_SILENT);
  pam_end(handle, status);
  return status == PAM_SUCCESS;
}

OwnerAuthPrompt::OwnerAuthPrompt(const QString& reason, SystemLog log, std::function<void(bool)> finished)
    : QWidget(nullptr,
              Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint),
      log_(std::move(log)),
      finished_(std::move(finished)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Quillmere Host"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 20, 24, 20);
  column->setSpacing(12);
  auto* text = new QLabel(this);
  text->setTextFormat(Qt::PlainText);
  text->setText(reason);
  text->setWordWrap(true);
  column->addWidget(text);
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setObjectName(QStringLiteral("owner-password"));
  column->addWidget(password_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  column->addWidget(buttons_);
  connect(buttons_, &QDialogButtonBox::accepted, this, &OwnerAuthPrompt::submit);
  connect(buttons_, &QDialogButtonBox::rejected, this, [this] { finish(false); });
  connect(password_, &QLineEdit::returnPressed, this, &OwnerAuthPrompt::submit);
  setFixedWidth(380);
  adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

OwnerAuthPrompt::~OwnerAuthPrompt() {
  // Closed by anything else (the curtain went away): the caller still hears of it.
  if (finished_) std::exchange(finished_, nullptr)(false);
}

void OwnerAuthPrompt::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  raise();
  password_->setFocus();
  take_keyboard();
}

void OwnerAuthPrompt::take_keyboard() {
  // Nothing beneath the curtains can be focused; without the grab the keys
  // would go there. X gives the focus and the grab only to a viewable window,
  // and no grab while another client holds the keyboard: try again until it
  // lets go (the prompt's Cancel still takes a click meanwhile).
  if (!windowHandle() || !windowHandle()->isExposed()) {
    QTimer::singleShot(20, this, [this] { take_keyboard(); });
    return;
  }
  activateWindow();
  if (windowHandle()->setKeyboardGrabEnabled(true)) {
    grabKeyboard();  // Qt sends the keys to the prompt
    if (keyboard_refused_) log_(QStringLiteral("took the keyboard for the password prompt"));
    return;
  }
  if (!keyboard_refused_) {
    keyboard_refused_ = true;
    log_(QStringLiteral("could not take the keyboard for the password prompt: another program holds it; trying again"));
  }
  QTimer::singleShot(200, this, [this] { take_keyboard(); });
}

void OwnerAuthPrompt::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    finish(false);
    return;
  }
  // Keys reach the window itself when no window manager made it Qt's active
  // window (it is override-redirect): the password field takes them from here.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    submit();
    return;
  }
  if (password_->isEnabled()) QCoreApplication::sendEvent(password_, event);
}

void OwnerAuthPrompt::submit() {
  if (!buttons_->isEnabled()) return;
  buttons_->setEnabled(false);
  password_->setEnabled(false);
  QString typed = password_->text();
  password_->clear();
  std::string password = typed.toStdString();
  wipe(typed);
  QPointer<OwnerAuthPrompt> self(this);
  std::thread([self, password = std::move(password)]() mutable {
    const bool ok = check_owner_password(password);
    std::memset(password.data(), 0, password.size());
    QMetaObject::invokeMethod(qApp, [self, ok] {
      if (self) self->finish(ok);
    }, Qt::QueuedConnection);
  }).detach();
}

void OwnerAuthPrompt::finish(bool ok) {
  releaseKeyboard();
  auto finished = std::exchange(finished_, nullptr);
  close();
  if (finished) finished(ok);
}

}  // namespace quillmere_shell
