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

// Registers QtUnderXvfb with gtest, which runs its SetUp before any test here, so the display, the
// environment variables and the one QApplication exist before a fixture builds its QWidget.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtUnderXvfb);

// Members are built in declaration order and destroyed in reverse: log before the api and
// executable that write to it, messenger before executable, window before hostWindow. A test sets
// api and executable fields first and only then calls open(), which reads them.
class AppWindow : public ::testing::Test {
 protected:
  // qt_warnings() keeps every warning since the process began, so clearing it here makes
  // TearDown's check see only this test's warnings.
  void SetUp() override { qt_warnings().clear(); }
  // A test that never calls open() also ends here; deleting its null view does nothing.
  void TearDown() override {
    // Checked before the view is deleted, so only warnings raised while the screens ran count.
    EXPECT_EQ(layout_warnings(), QStringList());
    // The view tree goes first; then every step still waiting runs to its end.
    delete view;
    api.releaseAll();
    // Advancing the manual timers an hour lets timers still set by the UI come due before drain()
    // runs what is left.
    timers.advance(std::chrono::hours(1));
    drain();
  }
  // The executable serves its channels before HostUi is built, so the UI's first calls get
  // answers. The window is shown before HostUi exists. Opened links are logged as "open <url>" and
  // an exit code is kept in exitCode.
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
    // gtest streams the message only on failure, when errors() is not empty, so first() is only
    // read then.
    ASSERT_TRUE(view->errors().isEmpty()) << view->errors().first().toString().toStdString();
  }
  // Null until open() has loaded the root object.
  QObject* key(const char* name) { return find_key(view->rootObject(), QString::fromLatin1(name)); }
  // Keeps what the window shows; every text on it is plain text.
  void shot(const char* name) {
    screenshot(window, QString::fromLatin1(name));
    EXPECT_EQ(markup_texts(*view), QStringList()) << name;
  }
  // waitPhase("login") waits for the phase name "login" and for an element keyed "phase-login", so
  // the phase's screen has loaded as well as the shell's state changing.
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

// The loop stops testing fonts once one draws '연', the first syllable of the approval dialog's
// title.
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
  shot("sign-in.png");
  EXPECT_EQ(window.size(), QSize(440, 760)) << "sign-in";
  // The top 40 pixels of the 440-wide window, sampled before the dialog opens, give the brightness
  // to compare against.
  const QRect titleStrip(0, 0, 440, 40);
  const double unshaded = mean_brightness(current_image(window), titleStrip);

  // While the code is on its way the dialog shows a spinner in the theme's
  // gold, and the window behind it is dimmed.
  api.hold("pairStart");
  click(*view, key("pair-sign-in"));
  ASSERT_TRUE(spin_until([&] { return shown(key("pair-progress")); }));
  shot("pair-waiting.png");
  // More than 40 gold pixels inside the spinner's own rectangle.
  EXPECT_GT(gold_pixels(current_image(window), item_rect(*view, key("pair-progress"))), 40);
  // Dimmed means below 60% of the baseline, e.g. under 120 if the strip read 200.
  EXPECT_LT(mean_brightness(current_image(window), titleStrip), unshaded * 0.6);
  api.release("pairStart");
  ASSERT_TRUE(spin_until([&] { return shown(key("pair-code")); }));
  EXPECT_EQ(text_of(key("pair-code")), QStringLiteral("ABCD-1234"));
  EXPECT_FALSE(key("google-sign-in")->property("enabled").toBool());  // busy while the dialog is up
  shot("pair-code.png");
  EXPECT_EQ(window.size(), QSize(440, 760)) << "pair-code";
  click(*view, key("pair-cancel"));
  // Both conditions are awaited so the next click does not find the login still busy.
  ASSERT_TRUE(spin_until([&] { return !ui->pairDialog().isOpen() && !ui->login().busy(); }));
  EXPECT_EQ(ui->shell().phaseName(), QStringLiteral("login"));

  // The coordinator's error text is shown as it came, markup or not.
  api.ticket = std::unexpected(error_text(kHostileName));
  click(*view, key("pair-sign-in"));
  ASSERT_TRUE(spin_until([&] { return shown(key("pair-error")); }));
  // The prefix is followed by the hostile text unchanged, markup and all.
  EXPECT_EQ(text_of(key("pair-error")).toStdString(), std::string("코드를 받지 못했습니다: ") + kHostileName);
  QCoreApplication::processEvents();
  shot("pair-error.png");
  EXPECT_EQ(red_pixels(window), 0);
  click(*view, key("pair-cancel"));
  ASSERT_TRUE(spin_until([&] { return !ui->pairDialog().isOpen() && !ui->login().busy(); }));
}

TEST_F(AppWindow, TheRunningViewShowsStatusRowsSwitchesAndLinks) {
  executable.privacyScreen = true;
  executable.launchAtLogin = false;
  // Registered before open(), so the version request made at start gets this answer.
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
  shot("running.png");
  EXPECT_EQ(window.size(), QSize(440, 760)) << "running";

  // The switch starts checked, so a click turns it off and reaches the executable as
  // setEnabled(false).
  click(*view, key("host-privacy-screen"));
  ASSERT_TRUE(spin_until([&] { return log.has("privacy.setEnabled(false)"); }));
  // A viewer's name is shown as the text it is, markup or not.
  api.pushViewer(true, kHostileName);
  const QString name = QString::fromUtf8(kHostileName);
  // While a viewer is connected the pill shows its name after the connected label.
  ASSERT_TRUE(spin_until([&] { return text_of(key("host-status-pill")) == QStringLiteral("원격 연결됨 · ") + name; }));
  EXPECT_TRUE(text_of(key("heading-subtitle")).startsWith(name + QStringLiteral("에서 이 Mac을 제어하고 있습니다.")));
  QCoreApplication::processEvents();
  shot("running-connected.png");
  EXPECT_EQ(red_pixels(window), 0);
}

TEST_F(AppWindow, UnknownSettingsLeaveTheirSwitchesOut) {
  // Without a handler the switches stay hidden and the version falls back to the dash.
  open();  // no handler on either settings channel
  waitPhase("running");
  EXPECT_FALSE(shown(key("host-launch-at-login")));
  EXPECT_FALSE(shown(key("host-privacy-screen")));
  EXPECT_EQ(text_of(key("host-version")), QStringLiteral("—"));
}

TEST_F(AppWindow, ThePermissionsScreenPassesOnAndAFailedStartShowsTheErrorView) {
  api.permissions = qb::PermissionStatusDto{true, false};
  open();
  // Accessibility is not granted, so the app stops at the permissions phase.
  waitPhase("permissions");
  EXPECT_TRUE(key("permission-screen-recording")->property("granted").toBool());
  EXPECT_FALSE(key("permission-accessibility")->property("granted").toBool());
  EXPECT_EQ(text_of(key("permissions-main")), QStringLiteral("권한 다시 확인"));
  shot("permissions.png");
  EXPECT_EQ(window.size(), QSize(440, 760)) << "permissions";
  // Both are granted before the click, so the recheck passes and the session start runs and meets
  // the error below.
  api.permissions = qb::PermissionStatusDto{true, true};
  // The coordinator's error text is shown as it came, markup or not.
  const std::string error = std::string("API error (500): ") + kHostileName;
  api.session = std::unexpected(error_text(error));
  click(*view, key("permissions-main"));
  waitPhase("error");
  EXPECT_EQ(text_of(key("host-error-text")).toStdString(), error);
  shot("error.png");
  EXPECT_EQ(red_pixels(window), 0);
}

TEST_F(AppWindow, ContentThatDoesNotFitGrowsTheWindowUpToTheScreensHeight) {
  std::string error = "API error (500):";
  // Forty extra lines give more content than the 760-pixel window holds.
  for (int line = 0; line < 40; ++line) error += "\nline " + std::to_string(line);
  api.session = std::unexpected(error_text(error));
  open();
  waitPhase("error");
  // The 1280 x 800 screen's height, and no further.
  ASSERT_TRUE(spin_until([&] { return window.height() == 800; })) << window.height();
  // A few more drawn frames, so a late resize would show before the size is checked.
  for (int i = 0; i < 5; ++i) current_image(window);
  EXPECT_EQ(window.size(), QSize(440, 800));
  // Moved up as it grew: all of it stays on the screen.
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(window.frameGeometry())) << window.frameGeometry().y();
}

TEST_F(AppWindow, TheLoadingFrameFillsTheWindow) {
  // A failed login check leaves the app in the loading phase.
  api.loggedIn = std::unexpected(error_text("keychain locked"));
  open();
  waitPhase("loading");
  EXPECT_EQ(window.size(), QSize(440, 760));
  // The window's minimum size is checked here as well as its default size.
  EXPECT_EQ(window.minimumSize(), QSize(400, 680));
  shot("loading.png");
}

}  // namespace
}  // namespace quillmere_host::testing
