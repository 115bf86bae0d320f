// The app shell on fakes with virtual time: the phase table, the hosting
// bootstrap's order, the viewer's connection (lock, hide, show), local
// unlock, sign-out, and the two mends (stale locks, failed stops).
#include <gtest/gtest.h>

#include "app/app_shell.hpp"
#include "app_fakes.hpp"
#include "core/debug_log.hpp"
#include "fake_executable.hpp"

namespace quillmere_host::testing {
namespace {

using app::AppShell;
using app::HostPhase;

// Every fake writes into the one shared `log`, so `before` can compare steps taken by the API,
// window, tray and approval fakes against each other. Members are built in the order they are
// declared, which is why `log` comes before the fakes that are given it.
class AppShellTest : public ::testing::Test {
 protected:
  AppShellTest() {
    test_app();
    // Failure lines reach `debug`, where tests check the exact messages the shell reports.
    core::set_debug_sink([this](const QString& line) { debug.push_back(line.toStdString()); });
  }
  // Teardown disposes the shell first. It then lets held reads, held API calls and pending timers
  // finish and drains what they queue.
  ~AppShellTest() override {
    if (shell) shell->dispose();
    shell.reset();
    // Every step still waiting runs to its end, so nothing is left suspended.
    executable.answerHeldReads();
    api.releaseAll();
    timers.advance(std::chrono::hours(1));
    drain();
    // The sink lambda captures `this`, so it is removed before the fixture's members are
    // destroyed; lines emitted while draining still land in `debug`.
    core::set_debug_sink({});
  }

  // The executable serves its channel before the shell is created, so the shell's first reads get
  // answers.
  void startShell() {
    executable.serve();
    shell = AppShell::create({api, messenger, window, timers, QStringLiteral("https://coordinator.test"),
                              [this](app::TrayCallbacks callbacks) {
                                auto tray = std::make_shared<FakeTray>(log, std::move(callbacks));
                                trays.push_back(tray);
                                return tray;
                              },
                              [this] {
                                ++approvals;
                                return std::make_shared<FakeApproval>(log);
                              }});
    shell->start();
  }

  // Lets queued channel answers arrive until `done` holds.
  template <class Predicate>
  void settle(Predicate done) {
    ASSERT_TRUE(spin_until(done));
  }
  void settleRunning() {
    // Running alone is not enough to continue. The shell's privacy-screen value must also match
    // what the executable holds, so later checks see the setting already read.
    settle([&] { return shell->phase() == HostPhase::running && shell->privacyScreen() == executable.privacyScreen; });
  }
  // Returns false when either entry is absent, so a missing step fails an order check instead of
  // passing it.
  bool before(const std::string& first, const std::string& second) const {
    const int a = log.index(first);
    const int b = log.index(second);
    return a >= 0 && b >= 0 && a < b;
  }

  Log log;
  FakeHostApi api{log};
  quillmere_channels::Messenger messenger;
  FakeWindow window{log};
  ManualTimers timers;
  FakeExecutable executable{messenger, log};
  std::vector<std::shared_ptr<FakeTray>> trays;
  int approvals = 0;
  std::vector<std::string> debug;
  std::shared_ptr<AppShell> shell;
};

// Each row sets the four API outcomes, starts a fresh shell and waits for the phase. A failed
// sign-in check stays in loading with no error text. A 401 from the mesh leads back to login
// rather than to the error view, while a 500 shows its text.
TEST_F(AppShellTest, StartUpReachesThePhaseItsChecksDecide) {
  struct Case {
    const char* name;
    core::Outcome<bool> loggedIn;
    qb::PermissionStatusDto permissions;
    core::Outcome<std::string> mesh;
    core::Outcome<qb::Unit> session;
    HostPhase phase;
    QString errorText;
  };
  const std::vector<Case> cases = {
      {"no stored sign-in", false, {true, true}, std::string("ok"), qb::Unit{}, HostPhase::login, {}},
      {"sign-in check fails", std::unexpected(error_text("keychain locked")), {true, true}, std::string("ok"),
       qb::Unit{}, HostPhase::loading, {}},
      {"accessibility missing", true, {true, false}, std::string("ok"), qb::Unit{}, HostPhase::permissions, {}},
      {"screen recording missing", true, {false, true}, std::string("ok"), qb::Unit{}, HostPhase::permissions, {}},
      {"hosting starts", true, {true, true}, std::string("ok"), qb::Unit{}, HostPhase::running, {}},
      {"mesh refused with 500", true, {true, true}, std::unexpected(error_text("API error (500): boom")), qb::Unit{},
       HostPhase::error, QStringLiteral("API error (500): boom")},
      {"session fails", true, {true, true}, std::string("ok"), std::unexpected(error_text("port 9848 in use")),
       HostPhase::error, QStringLiteral("port 9848 in use")},
      {"stored sign-in rejected (401)", true, {true, true}, std::unexpected(error_text("API error (401): expired")),
       qb::Unit{}, HostPhase::login, {}},
  };
  // The log is cleared per row, and the shell is disposed and reset at the end of each row, so
  // `has` sees only this row's calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    api.loggedIn = c.loggedIn;
    api.permissions = c.permissions;
    api.mesh = c.mesh;
    api.session = c.session;
    startShell();
    settle([&] { return shell->phase() == c.phase; });
    EXPECT_EQ(shell->errorText().value_or(QString()), c.errorText);
    // The mesh is started only when the checks pass. For example, "accessibility missing" ends in
    // permissions with the mesh and session both fine, so no startMeshBackground is expected.
    // "session fails" ends in error after the mesh was already started.
    EXPECT_EQ(log.has("startMeshBackground(studio)"), c.phase == HostPhase::running || c.mesh != std::string("ok") ||
                                                          !c.session.has_value());
    shell->dispose();
    shell.reset();
  }
}

TEST_F(AppShellTest, HostingStartsInBootstrapOrder) {
  startShell();
  settleRunning();
  EXPECT_TRUE(before("startMeshBackground(studio)", "startHostSession"));
  EXPECT_TRUE(before("startHostSession", "tray.init"));
  EXPECT_TRUE(before("tray.init", "approval.startListening"));
  EXPECT_TRUE(before("approval.startListening", "viewerConnectionStream"));
  EXPECT_TRUE(shell->meshOnline());
  // A clean start reports nothing to the debug sink.
  EXPECT_EQ(debug, std::vector<std::string>{});
}

// A 401 from the session start undoes everything in order (unlock, logout, stop hosting), then
// shows and focuses the sign-in window. The cause goes out as the first debug line.
TEST_F(AppShellTest, A401SignsOutAndBringsTheSignInScreenToTheFront) {
  executable.privacyScreen = false;
  api.session = std::unexpected(error_text("API error (401): token expired"));
  startShell();
  settle([&] { return shell->phase() == HostPhase::login; });
  EXPECT_TRUE(before("privacy.setLocked(false)", "logout"));
  EXPECT_TRUE(before("logout", "stopHostSession"));
  EXPECT_TRUE(before("stopHostSession", "window.show"));
  EXPECT_TRUE(log.has("window.focus"));
  EXPECT_EQ(debug.front(), "Quillmere host start failed: API error (401): token expired");
}

// With the privacy screen on, the window locks and hides at once and no hide timer runs. Off, or
// with no handler, it hides after 1500 ms: nothing has happened at 1499 ms, the window hides at
// 1500 ms, and no lock is ever set.
TEST_F(AppShellTest, AConnectingViewerLocksOrHidesTheWindowByTheSetting) {
  struct Case {
    const char* name;
    std::optional<bool> privacyScreen;  // none: the executable has no handler
    bool locks;
  };
  for (const auto& c : {Case{"privacy screen on", true, true}, Case{"privacy screen off", false, false},
                        Case{"no handler counts as off", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    log.clear();
    executable.privacyScreen = c.privacyScreen;
    startShell();
    settleRunning();
    api.pushViewer(true, "Mina's iPad");
    if (c.locks) {
      settle([&] { return log.has("window.hide"); });
      EXPECT_TRUE(before("privacy.setLocked(true,Mina's iPad)", "window.hide"));
      EXPECT_FALSE(shell->hideTimerRunning());
    } else {
      settle([&] { return shell->hideTimerRunning(); });
      timers.advance(core::milliseconds(1499));
      EXPECT_FALSE(log.has("window.hide"));
      timers.advance(core::milliseconds(1));
      EXPECT_TRUE(log.has("window.hide"));
      EXPECT_FALSE(log.has("privacy.setLocked(true,Mina's iPad)"));
    }
    EXPECT_TRUE(shell->viewerConnected());
    EXPECT_EQ(shell->peerName(), QStringLiteral("Mina's iPad"));
    EXPECT_GE(log.count("tray.updateMenu"), 1);
    shell->dispose();
    shell.reset();
    // Clears the host's privacy_screen handler so the next row, the one without a handler, really
    // has none.
    messenger.set_handler(quillmere_channels::Side::Host, QStringLiteral("quillmere/privacy_screen"), {});
  }
}

// The disconnect comes 1000 ms into the 1500 ms wait. Advancing 2000 ms more passes the old
// deadline, which proves the hide was cancelled rather than delayed.
TEST_F(AppShellTest, ADisconnectWithin1500msCancelsTheHideAndShowsTheWindow) {
  executable.privacyScreen = false;
  startShell();
  settleRunning();
  api.pushViewer(true, "iPad");
  settle([&] { return shell->hideTimerRunning(); });
  timers.advance(core::milliseconds(1000));
  api.pushViewer(false, std::nullopt);
  settle([&] { return log.has("window.focus"); });
  EXPECT_TRUE(before("privacy.setLocked(false)", "window.show"));
  timers.advance(core::milliseconds(2000));
  EXPECT_FALSE(log.has("window.hide"));
  EXPECT_FALSE(shell->viewerConnected());
}

// The connect and disconnect both happen while the connect's read of the setting is held. When the
// late answer says "on", the shell must not lock or hide for a viewer that has already left.
TEST_F(AppShellTest, ADisconnectWhileTheSettingIsReadNeverLocksTheScreen) {
  executable.privacyScreen = true;
  startShell();
  settle([&] { return shell->phase() == HostPhase::running; });
  // The setting is not known yet: the connect has to ask the executable, and that answer is late.
  executable.holdPrivacyReads = true;
  ASSERT_NO_FATAL_FAILURE(settle([&] { return executable.heldReads.size() == 1; }));  // start-up's own read
  api.pushViewer(true, "iPad");
  settle([&] { return executable.heldReads.size() == 2; });
  api.pushViewer(false, std::nullopt);
  settle([&] { return log.has("privacy.setLocked(false)"); });
  executable.answerHeldReads();
  settle([&] { return shell->privacyScreen() == true; });
  // Flushes follow-ups queued by the late answer before checking that none of them locked or hid
  // the window.
  QCoreApplication::processEvents();
  EXPECT_FALSE(log.has("privacy.setLocked(true,iPad)"));
  EXPECT_FALSE(log.has("window.hide"));
}

// A second connect while one is shown changes only the name and adds one tray update. The lock and
// hide counts stay at 1.
TEST_F(AppShellTest, ARepeatedConnectOnlyUpdatesTheNameAndTheTray) {
  executable.privacyScreen = true;
  startShell();
  settleRunning();
  api.pushViewer(true, "iPad");
  settle([&] { return log.has("window.hide"); });
  const int menus = log.count("tray.updateMenu");
  api.pushViewer(true, "Mina's iPad");
  EXPECT_EQ(shell->peerName(), QStringLiteral("Mina's iPad"));
  EXPECT_EQ(log.count("tray.updateMenu"), menus + 1);
  EXPECT_EQ(log.count("privacy.setLocked(true,iPad)"), 1);
  EXPECT_EQ(log.count("window.hide"), 1);
}

// startHostSession is held so viewer events arrive mid-restart. Both are handled, giving a second
// unlock and a second focus. Afterwards there is still one tray, one approval, one listen and one
// viewer subscription, and no tray.init after the clear.
TEST_F(AppShellTest, LocalUnlockRestartsHostingWithTheSameTrayControllerAndSubscription) {
  executable.privacyScreen = true;
  startShell();
  settleRunning();
  api.pushViewer(true, "iPad");
  settle([&] { return log.has("window.hide"); });
  log.clear();
  api.hold("startHostSession");
  executable.requestLocalUnlock();
  settle([&] { return api.waiting("startHostSession"); });
  // A viewer event while hosting restarts still reaches the shell.
  api.pushViewer(true, "Other iPad");
  settle([&] { return log.has("privacy.setLocked(true,Other iPad)"); });
  api.pushViewer(false, std::nullopt);
  settle([&] { return log.count("privacy.setLocked(false)") == 2; });
  api.release("startHostSession");
  settle([&] { return log.count("window.focus") == 2; });
  EXPECT_TRUE(before("privacy.setLocked(false)", "stopHostSession"));
  EXPECT_TRUE(before("stopHostSession", "startMeshBackground(studio)"));
  EXPECT_TRUE(before("startHostSession", "tray.updateMenu"));
  EXPECT_EQ(shell->phase(), HostPhase::running);
  EXPECT_EQ(trays.size(), 1u);
  EXPECT_FALSE(log.has("tray.init"));
  EXPECT_EQ(approvals, 1);
  EXPECT_EQ(log.count("approval.startListening"), 1);
  EXPECT_EQ(api.viewerSubscriptions, 1);
}

// Two seconds after a start, the shell rereads mesh status and updates the tray. The timer from
// the second start fires while signed out, and nothing is read or updated.
TEST_F(AppShellTest, TheRereadTwoSecondsAfterAStartOnlyActsWhileRunning) {
  startShell();
  settleRunning();
  log.clear();
  timers.advance(core::milliseconds(2000));
  EXPECT_TRUE(log.has("isMeshOnline"));
  EXPECT_TRUE(log.has("tray.updateMenu"));

  shell->relogin();
  settle([&] { return shell->phase() == HostPhase::login; });
  shell->signedIn();
  settle([&] { return shell->phase() == HostPhase::running; });
  shell->relogin();
  settle([&] { return shell->phase() == HostPhase::login; });
  log.clear();
  timers.advance(core::milliseconds(2000));
  EXPECT_FALSE(log.has("isMeshOnline"));
  EXPECT_FALSE(log.has("tray.updateMenu"));
}

// Signing out disposes the tray, the approval and the viewer subscription. Signing in again builds
// a second of each.
TEST_F(AppShellTest, SigningOutReleasesTheControllersAndTheNextStartMakesNewOnes) {
  startShell();
  settleRunning();
  shell->relogin();
  settle([&] { return shell->phase() == HostPhase::login; });
  EXPECT_TRUE(log.has("tray.dispose"));
  EXPECT_TRUE(log.has("approval.dispose"));
  EXPECT_EQ(api.liveViewerSubscriptions(), 0u);
  EXPECT_FALSE(shell->hasTray());
  shell->signedIn();
  settle([&] { return shell->phase() == HostPhase::running; });
  EXPECT_EQ(trays.size(), 2u);
  EXPECT_EQ(approvals, 2);
  EXPECT_EQ(api.liveViewerSubscriptions(), 1u);
}

// `api.stops` queues the stop outcomes. One failure followed by a success gives two stops and a
// second start.
TEST_F(AppShellTest, AFailedStopIsRetriedThenShownAndTheErrorViewTriesAgain) {
  executable.privacyScreen = true;
  startShell();
  settleRunning();
  // Once: the retry succeeds and hosting restarts.
  api.stops = {std::unexpected(error_text("engine busy"))};
  executable.requestLocalUnlock();
  settle([&] { return log.count("startHostSession") == 2; });
  EXPECT_EQ(log.count("stopHostSession"), 2);
  EXPECT_EQ(shell->phase(), HostPhase::running);

  // Twice: hosting is not left running unseen; the error view shows why.
  api.stops = {std::unexpected(error_text("engine busy")), std::unexpected(error_text("engine still busy"))};
  log.clear();
  executable.requestLocalUnlock();
  settle([&] { return shell->phase() == HostPhase::error; });
  EXPECT_EQ(shell->errorText(), QStringLiteral("engine still busy"));
  EXPECT_TRUE(log.has("window.show"));
  EXPECT_FALSE(log.has("startMeshBackground(studio)"));
  EXPECT_EQ(debug.back(), "Quillmere host stop failed: engine still busy");

  // The error view's button stops again and signs out.
  shell->relogin();
  settle([&] { return shell->phase() == HostPhase::login; });
  // The log was cleared before the second unlock, so its two stops plus relogin's stop make 3.
  EXPECT_EQ(log.count("stopHostSession"), 3);
}

// A refused launch-at-login toggle opens the system settings and asks the executable again (a
// second isEnabled). The shown value stays false. The debug line joins the refusal's code and
// message with ": ".
TEST_F(AppShellTest, SettingsTogglesFollowTheExecutablesAnswers) {
  executable.privacyScreen = false;
  executable.launchAtLogin = false;
  executable.launchAtLoginRefusal = quillmere_channels::MethodError{"launch_at_login", "refused"};
  startShell();
  settle([&] { return shell->phase() == HostPhase::running && shell->launchAtLogin() == false; });
  shell->setPrivacyScreen(true);
  settle([&] { return shell->privacyScreen() == true; });
  shell->setLaunchAtLogin(true);
  settle([&] { return log.has("login.openSystemSettings") && log.count("login.isEnabled") == 2; });
  EXPECT_EQ(shell->launchAtLogin(), false);
  EXPECT_TRUE(std::find(debug.begin(), debug.end(), "Launch at login toggle failed: launch_at_login: refused") !=
              debug.end());
}

// Only a 401 in parentheses counts: "(500): 401 times" holds 401 only outside them.
TEST_F(AppShellTest, UnauthorizedIsRecognisedByItsStatusInParentheses) {
  EXPECT_TRUE(app::isUnauthorizedError(QStringLiteral("API error (401): expired")));
  EXPECT_FALSE(app::isUnauthorizedError(QStringLiteral("API error (500): 401 times")));
}

}  // namespace
}  // namespace quillmere_host::testing
