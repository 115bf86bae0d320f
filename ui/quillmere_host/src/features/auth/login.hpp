#pragma once
// The sign-in screen's logic: Apple or Google in the browser (over
// "quillmere/web_auth"), or a pair code confirmed on another device. After a
// sign-in it registers this computer as a device and tells the shell. One
// sign-in at a time; a failure is shown as "로그인 실패: " and its text.
//
// Threads: the UI's event loop only.
#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <memory>

#include "core/host_api.hpp"
#include "features/auth/pair_dialog.hpp"
#include "quillmere_channels/method_channel.hpp"

namespace quillmere_host::features {

namespace qb = quillmere_bridge;

// true: signed in; false: the user cancelled; or the failure's text.
using SignInResult = std::expected<bool, QString>;

class LoginModel : public QObject, public std::enable_shared_from_this<LoginModel> {
  Q_OBJECT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  static std::shared_ptr<LoginModel> create(core::HostApi& api, quillmere_channels::Messenger& messenger,
                                            std::shared_ptr<PairDialog> pairDialog, QString coordinatorUrl,
                                            std::function<void()> onSignedIn);

  bool busy() const { return busy_; }
  QString errorText() const { return errorText_.value_or(QString()); }

  Q_INVOKABLE void loginWithApple();
  Q_INVOKABLE void loginWithGoogle();
  Q_INVOKABLE void loginWithCode();

  using Method = std::function<core::Task<SignInResult>(QString url)>;
  core::Task<> signIn(Method method);
  core::Task<SignInResult> signInWithAppleInBrowser(QString url);
  core::Task<SignInResult> signInWithGoogleInBrowser(QString url);

 signals:
  void changed();

 private:
  LoginModel(core::HostApi& api, quillmere_channels::Messenger& messenger, std::shared_ptr<PairDialog> pairDialog,
             QString coordinatorUrl, std::function<void()> onSignedIn);
  core::Task<SignInResult> browserSignIn(core::Outcome<qb::WebSignInDto> start, bool apple, QString url);

  core::HostApi& api_;
  quillmere_channels::Messenger& messenger_;
  std::shared_ptr<PairDialog> pairDialog_;
  QString url_;
  std::function<void()> onSignedIn_;
  bool busy_ = false;
  std::optional<QString> errorText_;
};

}  // namespace quillmere_host::features
