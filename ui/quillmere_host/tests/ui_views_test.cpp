// The app's screens under Xvfb on the fake API: each phase's screen with its
// keys and texts, switches only for known settings, the pair-code dialog,
// and a screenshot of each kept as an artifact.
#include <QFontDatabase>
#include <QFontMetrics>
#include <QVBoxLayout>

#include "app/host_ui.hpp"
#include "app_fakes.hpp"
#include "fake_executable.hpp"
#include "ui_support.hpp"

namespace quillmere_host::testing {
namespace {

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtUnderXvfb);

class AppWindow : public ::testing::Test {
 protected:
  void TearDown() override {
    // The view tree goes first; then every step still waiting runs to its end.
    delete view;
    api.releaseAll();
    timers.advance(std::chrono::hours(1));
    drain();
  }
  void open() {
    executable.serve();
    core::apply_window_options(window);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    view = new QQuickWidget(&window);
    app::prepare_view(*view);
    layout->addWidget(view);
    window.show();
    ui = new app::HostUi(app::HostUiServices{api, messenger, hostWindow, timers, QStringLiteral("https://coordinator.test"),
                                             [this](QUrl url) -> core::Task<> {
                                               log.add("open " + url.toString().toStdString());
                                               co_return;
                                             },
                                             [this](int code) { exitCode = code; }},
                         *view);
    ASSERT_TRUE(view->errors().isEmpty()) << view->errors().first().toString().toStdString();
  }
  QObject* key(const char* name) { return find_key(view->rootObject(), QString::fromLatin1(name)); }
  void waitPhase(const char* phase) {
    ASSERT_TRUE(spin_until([&] { return ui->shell().phaseName() == QLatin1String(phase) && key((std::string("phase-") + phase).c_str()); }));
    // Let the loaded screen lay out and paint.
    ASSERT_TRUE(spin_until([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
    QCoreApplication::processEvents();
  }

  Log log;
  FakeHostApi api{log};
  quillmere_channels::Messenger messenger;
  ManualTimers timers;
  FakeExecutable executable{messenger, log};
  QWidget window;
  core::WidgetHostWindow hostWindow{&window};
  QQuickWidget* view = nullptr;
  app::HostUi* ui = nullptr;
  std::optional<int> exitCode;
};

TEST_F(AppWindow, KoreanTextHasAFontThatDrawsIt) {
  const auto families = QFontDatabase::families(QFontDatabase::Korean);
  ASSERT_FALSE(families.isEmpty());
  bool drawn = false;
  for (const auto& family : families) drawn = drawn || QFontMetrics(QFont(family)).inFontUcs4(U'연');
  EXPECT_TRUE(drawn);
}

TEST_F(AppWindow, TheSignInScreenShowsItsThreeWaysAndThePairCode) {
  api.loggedIn = false;
  open();
  waitPhase("login");
  EXPECT_EQ(text_of(key("apple-sign-in")), QStringLiteral("Apple로 로그인"));
  EXPECT_EQ(text_of(key("google-sign-in")), QStringLiteral("Google로 로그인"));
  EXPECT_EQ(text_of(key("pair-sign-in")), QStringLiteral("다른 기기에서 코드로 로그인"));
  screenshot(window, QStringLiteral("sign-in.png"));

  click(*view, key("pair-sign-in"));
  ASSERT_TRUE(spin_until([&] { return shown(key("pair-code")); }));
  EXPECT_EQ(text_of(key("pair-code")), QStringLiteral("ABCD-1234"));
  EXPECT_FALSE(key("google-sign-in")->property("enabled").toBool());  // busy while the dialog is up
  screenshot(window, QStringLiteral("pair-code.png"));
  click(*view, key("pair-cancel"));
  ASSERT_TRUE(spin_until([&] { return !ui->pairDialog().isOpen() && !ui->login().busy(); }));
  EXPECT_EQ(ui->shell().phaseName(), QStringLiteral("login"));
}

TEST_F(AppWindow, TheRunningViewShowsStatusRowsSwitchesAndLinks) {
  executable.privacyScreen = true;
  executable.launchAtLogin = false;
  messenger.set_handler(quillmere_channels::Side::Host, QStringLiteral("quillmere/app_info"),
                        [](const quillmere_channels::MethodCall&, quillmere_channels::MethodResult r) {
                          r.success(QStringLiteral("0.1.0 (1)"));
                        });
  open();
  waitPhase("running");
  ASSERT_TRUE(spin_until([&] { return shown(key("host-privacy-screen")) && shown(key("host-launch-at-login")); }));
  ASSERT_TRUE(spin_until([&] { return text_of(key("host-version")) == QStringLiteral("0.1.0 (1)"); }));
  EXPECT_EQ(text_of(key("host-status-pill")), QStringLiteral("온라인 · 연결 대기 중"));
  EXPECT_EQ(text_of(key("host-privacy-screen-hint")), QStringLiteral("마우스 움직임을 숨기고 화면 밝기를 최소로 낮춰 전력을 아낍니다"));
  EXPECT_TRUE(key("host-privacy-screen")->property("checked").toBool());
  EXPECT_FALSE(key("host-launch-at-login")->property("checked").toBool());
  QStringList links;
  for (auto* child : qobject_cast<QQuickItem*>(key("host-legal-links"))->childItems()) links << text_of(child);
  EXPECT_EQ(links, (QStringList{"개인정보처리방침", "이용약관", "오픈소스 라이선스"}));
  screenshot(window, QStringLiteral("running.png"));

  click(*view, key("host-privacy-screen"));
  ASSERT_TRUE(spin_until([&] { return log.has("privacy.setEnabled(false)"); }));
  api.pushViewer(true, "Mina's iPad");
  ASSERT_TRUE(spin_until([&] { return text_of(key("host-status-pill")) == QStringLiteral("원격 연결됨 · Mina's iPad"); }));
  screenshot(window, QStringLiteral("running-connected.png"));
}

TEST_F(AppWindow, UnknownSettingsLeaveTheirSwitchesOut) {
  open();  // no handler on either settings channel
  waitPhase("running");
  EXPECT_FALSE(shown(key("host-launch-at-login")));
  EXPECT_FALSE(shown(key("host-privacy-screen")));
  EXPECT_EQ(text_of(key("host-version")), QStringLiteral("—"));
}

TEST_F(AppWindow, ThePermissionsScreenPassesOnAndAFailedStartShowsTheErrorView) {
  api.permissions = qb::PermissionStatusDto{true, false};
  open();
  waitPhase("permissions");
  EXPECT_TRUE(key("permission-screen-recording")->property("granted").toBool());
  EXPECT_FALSE(key("permission-accessibility")->property("granted").toBool());
  EXPECT_EQ(text_of(key("permissions-main")), QStringLiteral("권한 다시 확인"));
  screenshot(window, QStringLiteral("permissions.png"));
  api.permissions = qb::PermissionStatusDto{true, true};
  api.session = std::unexpected(error_text("API error (500): maintenance"));
  click(*view, key("permissions-main"));
  waitPhase("error");
  EXPECT_EQ(text_of(key("host-error-text")), QStringLiteral("API error (500): maintenance"));
  screenshot(window, QStringLiteral("error.png"));
}

TEST_F(AppWindow, TheLoadingFrameFillsTheWindow) {
  api.loggedIn = std::unexpected(error_text("keychain locked"));
  open();
  waitPhase("loading");
  EXPECT_EQ(window.size(), QSize(440, 760));
  EXPECT_EQ(window.minimumSize(), QSize(400, 680));
  screenshot(window, QStringLiteral("loading.png"));
}

}  // namespace
}  // namespace quillmere_host::testing
