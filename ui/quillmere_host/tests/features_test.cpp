// The screens' logic on fakes with virtual time: what the running view and
// the tray show, the permission name, the coordinator URL, the pair-code
// dialog's polling, sign-in, and the approval controller.
#include <gtest/gtest.h>

#include "app_fakes.hpp"
#include "core/coordinator_url.hpp"
#include "core/debug_log.hpp"
#include "fake_executable.hpp"
#include "features/auth/login.hpp"
#include "features/auth/pair_dialog.hpp"
#include "features/permissions/permissions.hpp"
#include "features/running/running_view.hpp"
#include "features/session/approval.hpp"
#include "features/tray/tray.hpp"

namespace quillmere_host::testing {
namespace {

using namespace features;

// A connection takes precedence over the mesh state. Connected with a peer name shows the name;
// connected without one falls back to generic text. When not connected, the online flag picks
// between the waiting and offline texts. Only the fully offline case turns the pill gold.
TEST(RunningView, PillAndHeadingFollowConnectionThenMesh) {
  struct Case {
    bool connected, online;
    const char* name;
    const char* pill;
    bool green;
    const char* title;
    const char* subtitleStart;
  };
  const Case cases[] = {
      {true, true, "Mina's iPad", "원격 연결됨 · Mina's iPad", true, "원격 기기가 연결되었어요", "Mina's iPad에서"},
      {true, false, "", "원격 연결됨", true, "원격 기기가 연결되었어요", "원격 기기에서"},
      {false, true, "", "온라인 · 연결 대기 중", true, "이 Mac에 연결할 수 있어요", "iPad나"},
      {false, false, "", "오프라인", false, "서버에 연결하고 있어요", "인터넷 연결을"},
  };
  for (const auto& c : cases) {
    // The pill text labels each case, so a failure shows which row of the table broke.
    SCOPED_TRACE(c.pill);
    const auto pill = status_pill(c.connected, c.online, QString::fromUtf8(c.name));
    EXPECT_EQ(pill.text, QString::fromUtf8(c.pill));
    EXPECT_EQ(pill.colour, c.green ? kGreen : kGold);
    const auto heading = running_heading(c.connected, c.online, QString::fromUtf8(c.name));
    EXPECT_EQ(heading.title, QString::fromUtf8(c.title));
    EXPECT_TRUE(heading.subtitle.startsWith(QString::fromUtf8(c.subtitleStart))) << heading.subtitle.toStdString();
  }
  EXPECT_FALSE(mark_dimmed(false, true));  // connected while the mesh is down: not dimmed
  EXPECT_TRUE(mark_dimmed(false, false));
}

// A dash stands in for anything absent. For the account row, an e-mail that is present but empty
// also gets a dash, as does a missing status.
TEST(RunningView, RowsShowADashForWhatIsMissing) {
  const qb::HostStatusDto full{true, true, true, "status's viewer", "studio", "me@example.com", ""};
  qb::HostStatusDto noEmail = full;
  noEmail.account_email = std::nullopt;
  qb::HostStatusDto emptyEmail = full;
  emptyEmail.account_email = "";
  EXPECT_EQ(device_row(full), QStringLiteral("studio"));
  EXPECT_EQ(device_row(std::nullopt), QStringLiteral("—"));
  EXPECT_EQ(account_row(full), QStringLiteral("me@example.com"));
  EXPECT_EQ(account_row(noEmail), QStringLiteral("—"));
  EXPECT_EQ(account_row(emptyEmail), QStringLiteral("—"));
  EXPECT_EQ(account_row(std::nullopt), QStringLiteral("—"));
  EXPECT_EQ(version_row(std::nullopt), QStringLiteral("—"));
  EXPECT_EQ(version_row(QStringLiteral("0.1.0 (1)")), QStringLiteral("0.1.0 (1)"));
  // The shell's name first, the status's when the shell has none.
  EXPECT_EQ(shown_peer_name(QStringLiteral("event's"), full), QStringLiteral("event's"));
  EXPECT_EQ(shown_peer_name(std::nullopt, full), QStringLiteral("status's viewer"));
  EXPECT_EQ(shown_peer_name(std::nullopt, std::nullopt), QString());
}

// Settings that are unknown (nullopt) drop their checkbox entries entirely. That gives 8 entries
// here against 10 below, where both settings are known and sit at indices 6 and 7. Index 5 is the
// separator, whose text is empty.
TEST(Tray, MenuEntriesInOrderWithUnknownSettingsLeftOut) {
  using Kind = TrayEntry::Kind;
  const qb::HostStatusDto status{true, true, true, "iPad", "studio", std::nullopt, ""};
  const auto menu = tray_menu(status, std::nullopt, std::nullopt, std::nullopt);
  std::vector<QString> texts;
  for (const auto& e : menu) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<QString>{"호스트 실행 중", "상태: 원격 연결됨 (iPad)", "계정: —", "기기: studio", "버전: —", "",
                                         "창 표시", "종료"}));
  EXPECT_EQ(menu[5].kind, Kind::Separator);

  // With the first flag false, the heading reads as stopped and the status row reads as offline.
  qb::HostStatusDto stopped{false, false, false, std::nullopt, "studio", "", ""};
  const auto full = tray_menu(stopped, QStringLiteral("0.1.0 (1)"), true, false);
  ASSERT_EQ(full.size(), 10u);
  EXPECT_EQ(full[0].text, QStringLiteral("호스트 중지됨"));
  EXPECT_EQ(full[1].text, QStringLiteral("상태: 오프라인"));
  EXPECT_EQ(full[2].text, QStringLiteral("계정: "));  // an empty e-mail shows nothing after the label
  EXPECT_EQ(full[4].text, QStringLiteral("버전: 0.1.0 (1)"));
  EXPECT_EQ(full[6], (TrayEntry{"launch_at_login", "로그인 시 자동 실행", Kind::Checkbox, true}));
  EXPECT_EQ(full[7], (TrayEntry{"privacy_screen", "원격 연결 시 화면 잠금", Kind::Checkbox, false}));
  EXPECT_EQ(full[8].key, QStringLiteral("show"));
  EXPECT_EQ(full[9].key, QStringLiteral("quit"));

  // A connection with an empty peer name shows the connected text without a parenthesised name.
  // Compare the menu above, where a name present adds it in brackets.
  EXPECT_EQ(tray_status_text({true, true, true, "", "", std::nullopt, ""}), QStringLiteral("원격 연결됨"));
  EXPECT_EQ(tray_status_text({true, true, false, std::nullopt, "", std::nullopt, ""}),
            QStringLiteral("온라인 · 연결 대기 중"));
}

// Quit waits for hosting to stop, but not for ever: a stop that never
// answers is given up after the limit, and the screen is unlocked and the app
// ends all the same.
TEST(Quit, AStopThatNeverAnswersIsGivenUpAfterTheLimit) {
  test_app();
  Log log;
  FakeHostApi api{log};
  quillmere_channels::Messenger messenger;
  FakeExecutable executable{messenger, log};
  executable.privacyScreen = true;
  executable.serve();
  ManualTimers timers;
  std::vector<std::string> debug;
  core::set_debug_sink([&](const QString& line) { debug.push_back(line.toStdString()); });
  core::PrivacyScreenClient privacy(messenger);
  std::optional<int> exitCode;
  // Holding the stop call means the quit path can only move on when the timer runs out.
  api.hold("stopHostSession");
  core::detach(quitApp(api, privacy, timers, [&](int code) { exitCode = code; }));
  drain();
  // Advancing to one millisecond short of the limit must neither exit the app nor unlock the
  // screen.
  timers.advance(kQuitStopLimit - core::milliseconds(1));
  drain();
  EXPECT_FALSE(exitCode.has_value());
  EXPECT_FALSE(log.has("privacy.setLocked(false)"));

  // The last millisecond reaches the limit. The exit is delivered through the real event loop,
  // hence spin_until rather than drain.
  timers.advance(core::milliseconds(1));
  ASSERT_TRUE(spin_until([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  // The unlock is only sent after the stop has been requested.
  EXPECT_GT(log.index("privacy.setLocked(false)"), log.index("stopHostSession"));
  EXPECT_EQ(debug, (std::vector<std::string>{"Quillmere host stop on quit failed: no answer within 10 s"}));
  // A late answer changes nothing.
  api.releaseAll();
  drain();
  EXPECT_EQ(debug.size(), 1u);
  // The sink captures the local vector by reference. It must be cleared before that vector goes
  // out of scope, or later debug lines would write into it.
  core::set_debug_sink({});
}

// Only a dotted major.minor version at 27 or above gets the newer name. A bare "27", an empty
// string and anything below 27 keep the older one. Text before and after the version, as in
// "Version 31.2 (Build 1)", is tolerated.
TEST(Permissions, AccessibilityIsNamedByTheMajorVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"14.5", "손쉬운 사용"},       {"26.0.1", "손쉬운 사용"},
      {"27.0", "기기 제어 및 데이터 접근"}, {"Version 31.2 (Build 1)", "기기 제어 및 데이터 접근"},
      {"27", "손쉬운 사용"},         {"", "손쉬운 사용"},
      {"12", "손쉬운 사용"},         {"bookworm/sid 12.4", "손쉬운 사용"},
  };
  for (const auto& [version, name] : cases) {
    EXPECT_EQ(accessibilityPermissionName(QString::fromUtf8(version)), QString::fromUtf8(name)) << version;
  }
}

// refresh reads the fake's permissions into the model. A request switches the button to its
// checking text and starts a timer. The fake's answer changes before the timer fires, so the check
// at 500 ms (nothing at 499) sees both permissions granted and calls the granted callback once.
TEST(Permissions, TheScreenRefreshesAfterARequestAndPassesOnWhenBothAreGranted) {
  test_app();
  Log log;
  FakeHostApi api{log};
  ManualTimers timers;
  api.permissions = qb::PermissionStatusDto{true, false};
  int granted = 0;
  auto model = PermissionsModel::create(
      api, timers, [&](QUrl url) -> core::Task<> {
        log.add("open " + url.toString().toStdString());
        co_return;
      },
      "14.5", [&] { ++granted; });
  model->refresh();
  EXPECT_TRUE(model->screenRecording());
  EXPECT_FALSE(model->accessibility());
  EXPECT_EQ(model->mainButton(), QStringLiteral("권한 다시 확인"));
  model->requestAccessibility();
  EXPECT_EQ(model->mainButton(), QStringLiteral("확인 중…"));
  api.permissions = qb::PermissionStatusDto{true, true};  // the user answered the prompt
  timers.advance(core::milliseconds(499));
  EXPECT_EQ(granted, 0);
  timers.advance(core::milliseconds(1));
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(model->mainButton(), QStringLiteral("호스트 시작"));
  model->openAccessibilitySettings();
  EXPECT_TRUE(log.has("open " + kAccessibilityPane.toStdString()));
  timers.advance(core::milliseconds(1000));
}

// Surrounding whitespace, newline included, is trimmed before the slash. Only a single trailing
// slash goes, so "//" keeps one.
TEST(CoordinatorUrl, TrimsWhiteSpaceAndOneTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://c.example/", "https://c.example"},
      {"https://c.example//", "https://c.example/"},
      {"  https://c.example/api/ \n", "https://c.example/api"},
      {"https://c.example", "https://c.example"},
  };
  for (const auto& [setting, url] : cases) {
    EXPECT_EQ(core::trimmed_coordinator_url(QString::fromUtf8(setting)), QString::fromUtf8(url)) << setting;
  }
}

// The destructor cancels the dialog, answers every held call and runs an hour of virtual time.
// This is so no task is left waiting on the fakes, which are destroyed after the dialog.
class PairDialogTest : public ::testing::Test {
 protected:
  PairDialogTest() { test_app(); }
  ~PairDialogTest() override {
    dialog->cancel();
    api.releaseAll();
    timers.advance(std::chrono::hours(1));
  }
  // Opens the dialog; its result lands in `result`.
  void open() {
    // The coroutine takes its own shared_ptr to the dialog so the dialog outlives the await. It
    // writes the outcome into the fixture's result.
    core::detach([](std::shared_ptr<PairDialog> d, std::optional<bool>& out) -> core::Task<> {
      out = co_await d->run(QStringLiteral("studio"));
    }(dialog, result));
  }
  Log log;
  FakeHostApi api{log};
  ManualTimers timers;
  std::shared_ptr<PairDialog> dialog = PairDialog::create(api, timers, QStringLiteral("https://c.example"));
  std::optional<bool> result;
};

// Trace: the first poll goes out at 2000 ms and is held. The ticks at 4000 and 6000 ms send
// nothing because a poll is still out. After the release and the queued true answer, the tick at
// 8000 ms sends the second poll, which confirms. That confirmation ends run with true and stops
// polling.
TEST_F(PairDialogTest, PollsEvery2sOneAtATimeUntilConfirmed) {
  open();
  EXPECT_EQ(dialog->code(), QStringLiteral("ABCD-1234"));
  api.hold("pairPoll");
  timers.advance(core::milliseconds(2000));
  EXPECT_EQ(log.count("pairPoll(pair-1)"), 1);
  timers.advance(core::milliseconds(4000));  // two ticks while the first poll is still out
  EXPECT_EQ(log.count("pairPoll(pair-1)"), 1);
  api.release("pairPoll");  // answers "not yet"
  // This queues the answer that the next poll will receive.
  api.polls = {true};
  timers.advance(core::milliseconds(2000));
  EXPECT_EQ(log.count("pairPoll(pair-1)"), 2);
  EXPECT_EQ(result, true);
  EXPECT_FALSE(dialog->polling());
}

// An expiry (410) maps to a fixed message, while any other failure is shown after a prefix with
// its raw text. Either failure stops polling for good, since 4000 ms more adds no poll. newCode
// clears the code and the error while the new ticket is out, then restores both code and polling
// once it arrives.
TEST_F(PairDialogTest, FailuresStopPollingAndANewCodeStartsOver) {
  struct Case {
    const char* failure;
    const char* shown;
  };
  for (const auto& c : {Case{"API error (410): pair code expired", "코드가 만료되었습니다."},
                        Case{"API error (500): boom", "확인하지 못했습니다: API error (500): boom"}}) {
    SCOPED_TRACE(c.failure);
    log.clear();
    open();
    api.polls = {std::unexpected(error_text(c.failure))};
    timers.advance(core::milliseconds(2000));
    EXPECT_EQ(dialog->errorText(), QString::fromUtf8(c.shown));
    EXPECT_EQ(dialog->code(), QStringLiteral("ABCD-1234"));  // the old code stays above the error
    EXPECT_FALSE(dialog->polling());
    timers.advance(core::milliseconds(4000));
    EXPECT_EQ(log.count("pairPoll(pair-1)"), 1);

    api.hold("pairStart");
    dialog->newCode();
    EXPECT_EQ(dialog->code(), QString());  // progress indicator until the new code arrives
    EXPECT_EQ(dialog->errorText(), QString());
    api.release("pairStart");
    EXPECT_EQ(dialog->code(), QStringLiteral("ABCD-1234"));
    EXPECT_TRUE(dialog->polling());
    dialog->cancel();
    EXPECT_EQ(result, false);
  }
  // A failed ticket request at open time shows its own prefixed error instead of a code.
  api.ticket = std::unexpected(error_text("offline"));
  open();
  EXPECT_EQ(dialog->errorText(), QStringLiteral("코드를 받지 못했습니다: offline"));
}

// Cancelling resolves run with false straight away. The late ticket neither fills the code nor
// starts polling, and no timer is left pending.
TEST_F(PairDialogTest, ATicketThatArrivesAfterTheDialogClosedIsDropped) {
  api.hold("pairStart");
  open();
  dialog->cancel();
  EXPECT_EQ(result, false);
  api.release("pairStart");
  EXPECT_EQ(dialog->code(), QString());
  EXPECT_FALSE(dialog->polling());
  EXPECT_EQ(timers.pending(), 0u);
}

// The host-side handler fakes the browser sign-in. It logs the URL and callback scheme, answers
// with an error when webAuthError is set, and otherwise returns the callback, or null when the
// callback is reset.
class SignInTest : public ::testing::Test {
 protected:
  SignInTest() {
    test_app();
    messenger.set_handler(quillmere_channels::Side::Host, QStringLiteral("quillmere/web_auth"),
                          [this](const quillmere_channels::MethodCall& call, quillmere_channels::MethodResult r) {
                            const auto args = call.arguments.toMap();
                            log.add("authenticate(" + args.value("url").toString().toStdString() + "," +
                                    args.value("callbackScheme").toString().toStdString() + ")");
                            if (webAuthError) {
                              r.error(QStringLiteral("web_auth"), QStringLiteral("could not open the sign-in window"));
                            } else {
                              r.success(callback ? QVariant(*callback) : QVariant());
                            }
                          });
  }
  ~SignInTest() override {
    dialog->cancel();
    drain();
  }
  // This calls the chosen sign-in method through the member pointer, then spins because the
  // web-auth channel answers through the event loop.
  void signInAndWait(void (LoginModel::*how)()) {
    (login.get()->*how)();
    ASSERT_TRUE(spin_until([&] { return !login->busy(); }));
  }
  Log log;
  FakeHostApi api{log};
  quillmere_channels::Messenger messenger;
  ManualTimers timers;
  std::optional<QString> callback = QStringLiteral("quillmere-host://auth?code=1");
  bool webAuthError = false;
  int signedIn = 0;
  std::shared_ptr<PairDialog> dialog = PairDialog::create(api, timers, QStringLiteral("https://c.example"));
  std::shared_ptr<LoginModel> login =
      LoginModel::create(api, messenger, dialog, QStringLiteral("https://c.example"), [this] { ++signedIn; });
};

// Trace: the browser is opened at the URL the fake returns, with the "quillmere-host" scheme. The
// callback URL and the fake's verifier are then exchanged, the device registers under the fake's
// name, and signedIn counts each full sign-in.
TEST_F(SignInTest, BrowserSignInRegistersTheDeviceAndReportsSuccess) {
  signInAndWait(&LoginModel::loginWithApple);
  EXPECT_TRUE(log.has("authenticate(https://coordinator.test/apple,quillmere-host)"));
  EXPECT_TRUE(log.has("loginWithAppleWeb(quillmere-host://auth?code=1,verifier-a)"));
  EXPECT_TRUE(log.has("registerThisDevice(studio)"));
  EXPECT_EQ(signedIn, 1);
  signInAndWait(&LoginModel::loginWithGoogle);
  EXPECT_TRUE(log.has("loginWithGoogleWeb(quillmere-host://auth?code=1,verifier-g)"));
  EXPECT_EQ(signedIn, 2);
}

// A null callback counts as a cancel, so it shows no error and registers nothing. A channel error
// is shown as "code: message" after a prefix, and so is a failed registration. signedIn stays 0
// across all three.
TEST_F(SignInTest, CancelShowsNothingAndFailuresShowTheirText) {
  callback.reset();
  signInAndWait(&LoginModel::loginWithApple);
  EXPECT_EQ(login->errorText(), QString());
  EXPECT_FALSE(log.has("registerThisDevice(studio)"));

  webAuthError = true;
  signInAndWait(&LoginModel::loginWithGoogle);
  EXPECT_EQ(login->errorText(), QStringLiteral("로그인 실패: web_auth: could not open the sign-in window"));

  webAuthError = false;
  callback = QStringLiteral("quillmere-host://auth?code=2");
  api.registered = std::unexpected(error_text("API error (409): taken"));
  signInAndWait(&LoginModel::loginWithApple);
  EXPECT_EQ(login->errorText(), QStringLiteral("로그인 실패: API error (409): taken"));
  EXPECT_EQ(signedIn, 0);
}

// Signing in with a code runs the pair dialog, and the model stays busy until it ends. While busy,
// a second sign-in starts nothing. The first poll at 2000 ms confirms, which signs in once.
TEST_F(SignInTest, APairCodeConfirmedElsewhereSignsIn) {
  api.polls = {true};
  login->loginWithCode();
  EXPECT_TRUE(login->busy());
  login->loginWithApple();  // a second sign-in while busy does nothing
  EXPECT_FALSE(log.has("webSignInStart"));
  timers.advance(core::milliseconds(2000));
  ASSERT_TRUE(spin_until([&] { return !login->busy(); }));
  EXPECT_EQ(signedIn, 1);
}

// Known platforms match case-insensitively and are given a fixed spelling. Unknown names are kept
// as given, and an empty or absent platform adds no label.
TEST(Approval, PlatformLabels) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"iOS", " (iOS)"},         {"IOS", " (iOS)"},           {"ios", " (iOS)"},
      {"android", " (Android)"}, {"MacOS", " (macOS)"},       {"windows", " (Windows)"},
      {"linux", " (Linux)"},     {"PlayStation", " (PlayStation)"}, {"", ""},
      {std::nullopt, ""},
  };
  for (const auto& [platform, label] : cases) {
    EXPECT_EQ(platformLabel(platform), QString::fromUtf8(label)) << platform.value_or("none");
  }
}

class ApprovalTest : public ::testing::Test {
 protected:
  ApprovalTest() {
    test_app();
    core::set_debug_sink([this](const QString& line) { debug.push_back(line.toStdString()); });
  }
  // The destructor dismisses any open prompt first, so its request is answered before the sink,
  // which captures the fixture's vector, is cleared.
  ~ApprovalTest() override {
    prompt.dismiss();
    core::set_debug_sink({});
  }
  Log log;
  FakeHostApi api{log};
  FakeWindow window{log};
  ApprovalPrompt prompt;
  std::shared_ptr<SessionApprovalController> controller =
      std::make_shared<SessionApprovalController>(api, window, prompt, QStringLiteral("https://c.example"));
  std::vector<std::string> debug;
};

// A second startListening does not subscribe again. While a prompt is open, further requests are
// denied at once and the prompt stays put. Allowing keeps the window up, while denying and
// dismissing both answer false and hide the window.
TEST_F(ApprovalTest, OneDialogAtATimeOthersDeniedAtOnce) {
  prompt.attach();
  controller->startListening();
  controller->startListening();
  EXPECT_EQ(api.sessionSubscriptions, 1);
  api.pushSessionRequest({"r1", "d1", "Mina's iPad", "ios"});
  EXPECT_TRUE(prompt.isOpen());
  EXPECT_EQ(prompt.device(), QStringLiteral("Mina's iPad (iOS)"));
  EXPECT_LT(log.index("window.show"), log.index("window.focus"));
  api.pushSessionRequest({"r2", "d2", "Other", std::nullopt});
  EXPECT_TRUE(log.has("respondSessionRequest(r2,false)"));
  EXPECT_TRUE(prompt.isOpen());
  prompt.allow();
  EXPECT_TRUE(log.has("respondSessionRequest(r1,true)"));
  EXPECT_FALSE(log.has("window.hide"));  // allowed: the window stays up

  api.pushSessionRequest({"r3", "d3", "Third", "android"});
  EXPECT_TRUE(prompt.isOpen());
  prompt.deny();
  EXPECT_TRUE(log.has("respondSessionRequest(r3,false)"));
  EXPECT_TRUE(log.has("window.hide"));

  log.clear();
  api.pushSessionRequest({"r4", "d4", "Fourth", std::nullopt});
  prompt.dismiss();
  EXPECT_TRUE(log.has("respondSessionRequest(r4,false)"));
  EXPECT_TRUE(log.has("window.hide"));
}

// With no prompt attached, a request is denied without showing anything. A failed answer becomes
// one debug line in the form "respondSessionRequest failed: <text>". dispose leaves no live
// subscription on the fake.
TEST_F(ApprovalTest, ARequestBeforeTheViewCanShowADialogIsDenied) {
  controller->startListening();
  api.responded = std::unexpected(error_text("expired"));
  api.pushSessionRequest({"r1", "d1", "iPad", "ios"});
  EXPECT_FALSE(prompt.isOpen());
  EXPECT_TRUE(log.has("respondSessionRequest(r1,false)"));
  EXPECT_EQ(debug, std::vector<std::string>{"respondSessionRequest failed: expired"});
  prompt.attach();
  api.pushSessionRequest({"r2", "d2", "iPad", "ios"});
  EXPECT_TRUE(prompt.isOpen());  // the failed answer left no request behind
  controller->dispose();
  EXPECT_EQ(api.liveSessionSubscriptions(), 0u);
}

}  // namespace
}  // namespace quillmere_host::testing
