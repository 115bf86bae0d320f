/*
 * Drives sign-in for the login screen. Each public entry point wraps one way of authenticating as
 * a Method and hands it to signIn, which runs as a detached task. signIn owns the shared busy and
 * error state. Once a method reports success, it registers this computer with the coordinator
 * before calling the shell's callback. The browser methods fetch a start descriptor from HostApi,
 * authenticate through the messenger, and exchange the callback URL for a login in browserSignIn.
 */
#include "features/auth/login.hpp"

#include "core/channels.hpp"

namespace quillmere_host::features {

using core::Task;

std::shared_ptr<LoginModel> LoginModel::create(core::HostApi& api, quillmere_channels::Messenger& messenger,
                                               std::shared_ptr<PairDialog> pairDialog, QString coordinatorUrl,
                                               std::function<void()> onSignedIn) {
  return std::shared_ptr<LoginModel>(
      new LoginModel(api, messenger, std::move(pairDialog), std::move(coordinatorUrl), std::move(onSignedIn)));
}

LoginModel::LoginModel(core::HostApi& api, quillmere_channels::Messenger& messenger,
                       std::shared_ptr<PairDialog> pairDialog, QString coordinatorUrl,
                       std::function<void()> onSignedIn)
    : api_(api),
      messenger_(messenger),
      pairDialog_(std::move(pairDialog)),
      url_(std::move(coordinatorUrl)),
      onSignedIn_(std::move(onSignedIn)) {}

void LoginModel::loginWithApple() {
  // Ignored while a sign-in is running, since signIn keeps busy_ set until it has ended.
  if (busy_) return;
  std::weak_ptr<LoginModel> weak = shared_from_this();
  core::detach(signIn([weak](QString url) -> Task<SignInResult> {
    auto self = weak.lock();
    return self->signInWithAppleInBrowser(std::move(url));
  }));
}

void LoginModel::loginWithGoogle() {
  if (busy_) return;
  std::weak_ptr<LoginModel> weak = shared_from_this();
  core::detach(signIn([weak](QString url) -> Task<SignInResult> {
    auto self = weak.lock();
    return self->signInWithGoogleInBrowser(std::move(url));
  }));
}

void LoginModel::loginWithCode() {
  if (busy_) return;
  auto dialog = pairDialog_;
  auto& api = api_;
  // The pair dialog's confirmation becomes the method's result. The device name is read first; if
  // that fails, the failure is returned as text and the dialog never opens.
  core::detach(signIn([dialog, &api](QString) -> Task<SignInResult> {
    const auto name = api.suggestedDeviceName();
    if (!name) co_return std::unexpected(core::failure_text(name.error()));
    co_return co_await dialog->run(QString::fromStdString(*name));
  }));
}

Task<> LoginModel::signIn(Method method) {
  // Keeps the model alive for the whole coroutine, because the caller drops the task.
  auto self = shared_from_this();
  busy_ = true;
  errorText_.reset();
  emit changed();
  // Copied before the first wait, so the method and the registration both use the URL seen at the
  // start.
  const QString url = url_;
  const auto signedIn = co_await method(url);
  std::optional<QString> failure;
  if (!signedIn) {
    failure = signedIn.error();
  } else if (*signedIn) {
    const auto name = api_.suggestedDeviceName();
    if (!name) {
      failure = core::failure_text(name.error());
    } else {
      const auto registered = co_await api_.registerThisDevice(*name, url.toStdString());
      if (!registered) failure = core::failure_text(registered.error());
    }
    // The shell hears of the sign-in only after registration has succeeded.
    if (!failure) onSignedIn_();
  }
  if (failure) errorText_ = QStringLiteral("로그인 실패: ") + *failure;
  // Cleared on every path, so the next button press is accepted again.
  busy_ = false;
  emit changed();
}

Task<SignInResult> LoginModel::browserSignIn(core::Outcome<qb::WebSignInDto> start, bool apple, QString url) {
  auto self = shared_from_this();
  if (!start) co_return std::unexpected(core::failure_text(start.error()));
  const auto callback = co_await core::authenticateInBrowser(messenger_, QString::fromStdString(start->url),
                                                             QString::fromStdString(start->callback_scheme));
  if (!callback) co_return std::unexpected(callback.error());
  // An empty callback means the browser flow ended without a URL, and it is reported as a cancel.
  if (!*callback) co_return false;
  const std::string callbackUrl = (*callback)->toStdString();
  core::Outcome<bool> loggedIn = false;
  if (apple) {
    loggedIn = co_await api_.loginWithAppleWeb(callbackUrl, start->code_verifier, url.toStdString());
  } else {
    loggedIn = co_await api_.loginWithGoogleWeb(callbackUrl, start->code_verifier, url.toStdString());
  }
  if (!loggedIn) co_return std::unexpected(core::failure_text(loggedIn.error()));
  co_return *loggedIn;
}

Task<SignInResult> LoginModel::signInWithAppleInBrowser(QString url) {
  return browserSignIn(api_.webSignInStart(url.toStdString()), true, url);
}

Task<SignInResult> LoginModel::signInWithGoogleInBrowser(QString url) {
  return browserSignIn(api_.googleWebSignInStart(url.toStdString()), false, url);
}

}  // namespace quillmere_host::features
