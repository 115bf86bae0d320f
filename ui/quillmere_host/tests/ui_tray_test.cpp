// The tray under Xvfb with trayer as the tray host: the icon appears, its
// menu is read back from the live menu, a right click pops it up, and a
// click on "종료" stops hosting, then unlocks the privacy screen, then exits 0;
// a quit the executable asks for takes the same steps, with or without a tray.
#include <QKeySequence>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>
#include <QVBoxLayout>

#include "app/host_ui.hpp"
#include "app_fakes.hpp"
#include "fake_executable.hpp"
#include "ui_support.hpp"

namespace quillmere_host::testing {
namespace {

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new QtUnderXvfb);

void xdotool_click(QPoint at, int button) {
  quillmere_test::Process xdotool(
      {"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", std::to_string(button)});
  ASSERT_TRUE(spin_until([&] { return !xdotool.running(); }));
}

TEST(Tray, TheMenuFollowsTheHostAndQuitStopsThenUnlocksThenExits) {
  quillmere_test::Process trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                  "120", "--height", "32"});
  ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

  Log log;
  FakeHostApi api{log};
  api.status = qb::HostStatusDto{true, true, false, std::nullopt, "studio", std::nullopt, ""};
  quillmere_channels::Messenger messenger;
  FakeExecutable executable{messenger, log};
  executable.privacyScreen = true;  // launch at login: no handler, so no entry
  executable.serve();
  ManualTimers timers;
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* view = new QQuickWidget(&window);
  app::prepare_view(*view);
  layout->addWidget(view);
  core::WidgetHostWindow hostWindow(&window);
  std::optional<int> exitCode;
  auto* ui = new app::HostUi({api, messenger, hostWindow, timers, QStringLiteral("https://coordinator.test"),
                              [](QUrl) -> core::Task<> { co_return; },
                              [&](int code) {
                                log.add("exit(" + std::to_string(code) + ")");
                                exitCode = code;
                              }},
                             *view);
  auto& icon = ui->trayHost().icon();
  auto& menu = ui->trayHost().menu();
  ASSERT_TRUE(spin_until([&] { return icon.isVisible() && icon.geometry().width() > 0 && menu.actions().size() == 9; }));

  QStringList entries;
  for (auto* action : menu.actions()) entries << (action->isSeparator() ? QStringLiteral("---") : action->text());
  EXPECT_EQ(entries, (QStringList{"호스트 실행 중", "상태: 온라인 · 연결 대기 중", "계정: —", "기기: studio", "버전: —", "---",
                                  "원격 연결 시 화면 잠금", "창 표시", "종료"}));
  EXPECT_EQ(icon.toolTip(), QStringLiteral("<qt>Quillmere Host — 온라인 · 연결 대기 중</qt>"));

  xdotool_click(icon.geometry().center(), 3);
  ASSERT_TRUE(spin_until([&] { return menu.isVisible(); }));
  QAction* quit = menu.actions().last();
  ASSERT_EQ(quit->text(), QStringLiteral("종료"));
  ASSERT_TRUE(spin_until([&] { return !menu.actionGeometry(quit).isEmpty(); }));
  xdotool_click(menu.mapToGlobal(menu.actionGeometry(quit).center()), 1);
  ASSERT_TRUE(spin_until([&] { return exitCode.has_value(); }));
  EXPECT_EQ(*exitCode, 0);
  const int stop = log.index("stopHostSession");
  const int unlock = log.index("privacy.setLocked(false)", stop);
  EXPECT_GE(stop, 0);
  EXPECT_GT(unlock, stop);
  EXPECT_GT(log.index("exit(0)"), unlock);
  delete view;
  timers.advance(std::chrono::hours(1));
  drain();
  trayer.stop();
}

// Names and e-mails come from outside: in the menu they are text (an "&" is
// no keyboard mnemonic), in the tooltip they are never read as markup.
TEST(Tray, ANameOrEMailIsShownAsItCame) {
  quillmere_test::Process trayer(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32"});
  ASSERT_TRUE(spin_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

  const std::string hostile = kHostileName;
  Log log;
  FakeHostApi api{log};
  api.status = qb::HostStatusDto{true, true, true, hostile, "Mina & Co", "a&b@example.com", ""};
  quillmere_channels::Messenger messenger;
  FakeExecutable executable{messenger, log};
  executable.serve();
  ManualTimers timers;
  QWidget window;
  auto* view = new QQuickWidget(&window);
  app::prepare_view(*view);
  core::WidgetHostWindow hostWindow(&window);
  auto* ui = new app::HostUi({api, messenger, hostWindow, timers, QStringLiteral("https://coordinator.test"),
                              [](QUrl) -> core::Task<> { co_return; }, [](int) {}},
                             *view);
  auto& icon = ui->trayHost().icon();
  auto& menu = ui->trayHost().menu();
  ASSERT_TRUE(spin_until([&] { return icon.isVisible() && menu.actions().size() == 8; }));

  // What a menu shows: "&&" as "&", and a lone "&" would underline the next letter.
  QStringList shown;
  for (auto* action : menu.actions()) {
    if (action->isSeparator()) continue;
    EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty()) << action->text().toStdString();
    shown << QString(action->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
  }
  const QString status = QStringLiteral("원격 연결됨 (") + QString::fromStdString(hostile) + QStringLiteral(")");
  EXPECT_EQ(shown.mid(1, 3),
            (QStringList{QStringLiteral("상태: ") + status, "계정: a&b@example.com", "기기: Mina & Co"}));

  // What a tooltip shows: its text as a label reads it (markup when it looks like markup).
  const QString tip = icon.toolTip();
  QTextDocument document;
  if (Qt::mightBeRichText(tip)) {
    document.setHtml(tip);
  } else {
    document.setPlainText(tip);
  }
  EXPECT_EQ(document.toPlainText().toStdString(), "Quillmere Host — " + status.toStdString());

  xdotool_click(icon.geometry().center(), 3);
  ASSERT_TRUE(spin_until([&] { return menu.isVisible() && !menu.actionGeometry(menu.actions().last()).isEmpty(); }));
  QCoreApplication::processEvents();
  ASSERT_TRUE(menu.grab().save(artifact(QStringLiteral("tray-menu-hostile-name.png"))));
  menu.hide();
  delete view;
  timers.advance(std::chrono::hours(1));
  drain();
  trayer.stop();
}

// "onQuitRequested" (the executable got SIGTERM or SIGINT): hosting with its
// tray quits through the tray; signed out there is no tray, and the same
// steps run without it.
TEST(Tray, AQuitTheExecutableAsksForStopsThenUnlocksThenExits) {
  for (const bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn ? "hosting" : "signed out");
    Log log;
    FakeHostApi api{log};
    api.loggedIn = signedIn;
    api.status = qb::HostStatusDto{true, true, false, std::nullopt, "studio", std::nullopt, ""};
    quillmere_channels::Messenger messenger;
    FakeExecutable executable{messenger, log};
    executable.privacyScreen = true;
    executable.serve();
    ManualTimers timers;
    QWidget window;
    auto* view = new QQuickWidget(&window);
    app::prepare_view(*view);
    core::WidgetHostWindow hostWindow(&window);
    std::optional<int> exitCode;
    auto* ui = new app::HostUi({api, messenger, hostWindow, timers, QStringLiteral("https://coordinator.test"),
                                [](QUrl) -> core::Task<> { co_return; },
                                [&](int code) {
                                  log.add("exit(" + std::to_string(code) + ")");
                                  exitCode = code;
                                }},
                               *view);
    const auto wanted = signedIn ? app::HostPhase::running : app::HostPhase::login;
    ASSERT_TRUE(spin_until([&] { return ui->shell().phase() == wanted && (ui->tray() != nullptr) == signedIn; }));

    std::optional<quillmere_channels::MethodReply> reply;
    messenger.invoke(quillmere_channels::Side::Host, QStringLiteral("quillmere/lifecycle"),
                     {QStringLiteral("onQuitRequested"), {}}, [&](quillmere_channels::MethodReply r) { reply = r; });
    ASSERT_TRUE(spin_until([&] { return exitCode.has_value(); }));
    EXPECT_EQ(*exitCode, 0);
    EXPECT_TRUE(reply && std::holds_alternative<QVariant>(*reply));
    const int stop = log.index("stopHostSession");
    const int unlock = log.index("privacy.setLocked(false)", stop);
    EXPECT_GE(stop, 0);
    EXPECT_GT(unlock, stop);
    EXPECT_GT(log.index("exit(0)"), unlock);
    delete view;
    timers.advance(std::chrono::hours(1));
    drain();
  }
}

}  // namespace
}  // namespace quillmere_host::testing
