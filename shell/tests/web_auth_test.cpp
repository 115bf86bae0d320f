// The browser sign-in channel in this process (under an Xvfb of its own), with
// the callback delivered by a second process: `quillmere_host --auth-callback`.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QFileInfo>

#include "qt_test_support.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"
#include "web_auth.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_channels;
using namespace quillmere_shell;
using quillmere_shell::testing::pump_until;

// One display and one application for the whole binary, both gone before the
// program's exit handlers run (Qt's own statics go there).
struct QtUnderXvfb : ::testing::Environment {
  std::unique_ptr<quillmere_test::XvfbServer> x;
  std::unique_ptr<quillmere_test::TempDir> runtime;
  // QApplication keeps references to argc and argv, so they live in this object for as long as the
  // application does.
  int argc = 1;
  char name[16] = "web_auth_tests";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  void SetUp() override {
    x = std::make_unique<quillmere_test::XvfbServer>();
    runtime = std::make_unique<quillmere_test::TempDir>();
    // Set before the QApplication is constructed, because Qt reads the platform and display while
    // it starts.
    setenv("DISPLAY", x->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("XDG_RUNTIME_DIR", runtime->path().c_str(), 1);
    app = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    // Reverse order of SetUp: the application goes first, while the runtime directory and the X
    // server it uses still exist.
    app.reset();
    runtime.reset();
    x.reset();
  }
};
// Registered during static initialisation, so Google Test runs SetUp before the first test; it
// takes ownership of the environment object.
[[maybe_unused]] auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtUnderXvfb);

// The channel, a browser that only records what it was asked to open, and the socket.
struct SignIn {
  std::vector<QUrl> opened;
  bool browser_works = true;
  // Declaration order matters: socket is initialised before auth, whose constructor is given it.
  std::filesystem::path socket = *default_auth_callback_socket();
  Messenger messenger;
  MethodChannel channel{messenger, Side::Host, kWebAuthChannel};
  WebAuth auth;

  // A ten-minute default means no sign-in times out during a test unless a shorter timeout is
  // passed in.
  explicit SignIn(std::chrono::milliseconds timeout = 10min)
      : auth([this](const QUrl& url) {
               opened.push_back(url);
               return browser_works;
             },
             socket, timeout) {
    auth.attach(channel);
  }

  // Starts "authenticate"; the answer lands in `reply`.
  void start(std::optional<MethodReply>& reply, QVariant arguments) {
    // The callback writes through a reference, so the caller's optional must outlive the wait for
    // the answer.
    messenger.invoke(Side::Ui, kWebAuthChannel, {"authenticate", std::move(arguments)},
                     [&reply](MethodReply r) { reply = std::move(r); });
  }

  // The scheme handler's run: its exit code.
  int deliver(const std::string& url) {
    quillmere_test::Process handler({QM_HOST, "--auth-callback", url});
    // Qt events are pumped while the handler runs, because the answer to its connection is
    // produced in this process's event loop; a handler that never reports an exit code gives -1.
    EXPECT_TRUE(pump_until([&] { return !handler.running(); }));
    return handler.exit_code().value_or(-1);
  }
};

QVariantMap args(const char* url = "https://coordinator.test/auth/start?state=1", const char* scheme = "quillmere-host") {
  return {{"url", url}, {"callbackScheme", scheme}};
}

TEST(WebAuthChannel, TheCallbackFromTheSchemeHandlerAnswersTheWaitingSignIn) {
  SignIn s;
  EXPECT_EQ(QFileInfo(QString::fromStdString(s.socket.string())).permissions() & 0077, 0);
  // With no sign-in pending, the scheme handler's delivery fails and it exits with 1.
  EXPECT_EQ(s.deliver("quillmere-host://auth?code=early"), 1);  // nothing waits yet

  std::optional<MethodReply> reply;
  s.start(reply, args());
  ASSERT_TRUE(pump_until([&] { return s.auth.pending(); }));
  ASSERT_EQ(s.opened.size(), 1u);
  EXPECT_EQ(s.opened[0], QUrl("https://coordinator.test/auth/start?state=1"));

  // A URL in another scheme is refused and leaves the waiting sign-in unanswered.
  EXPECT_EQ(s.deliver("https://evil.test/?code=1"), 1);  // another scheme: refused
  EXPECT_FALSE(reply);
  EXPECT_EQ(s.deliver("quillmere-host://auth/callback?code=abc&state=1"), 0);
  ASSERT_TRUE(pump_until([&] { return reply.has_value(); }));
  // The reply's value is the whole callback URL, exactly as it was delivered.
  EXPECT_EQ(*reply, MethodReply(QVariant(QString("quillmere-host://auth/callback?code=abc&state=1"))));
  EXPECT_FALSE(s.auth.pending());
}

TEST(WebAuthChannel, CancelTimeOutAndASecondSignInAnswerNone) {
  {
    SignIn s;
    std::optional<MethodReply> first, second;
    s.start(first, args());
    ASSERT_TRUE(pump_until([&] { return s.auth.pending(); }));
    // A second authenticate call supersedes the first: the first is answered with a null QVariant,
    // and the second stays pending until cancel answers it the same way.
    s.start(second, args("https://coordinator.test/auth/start?state=2"));
    ASSERT_TRUE(pump_until([&] { return first.has_value(); }));
    EXPECT_EQ(*first, MethodReply(QVariant()));  // the earlier sign-in hears none
    EXPECT_TRUE(s.auth.pending());
    s.auth.cancel();
    ASSERT_TRUE(pump_until([&] { return second.has_value(); }));
    EXPECT_EQ(*second, MethodReply(QVariant()));
  }
  {
    // With a 50 ms timeout the sign-in expires on its own and is answered with a null value.
    SignIn s(50ms);
    std::optional<MethodReply> reply;
    s.start(reply, args());
    ASSERT_TRUE(pump_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, MethodReply(QVariant()));
  }
  {
    SignIn s;
    // When the browser cannot open, the caller gets a web_auth error and nothing is left pending.
    s.browser_works = false;
    std::optional<MethodReply> reply;
    s.start(reply, args());
    ASSERT_TRUE(pump_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, MethodReply(MethodError{"web_auth", "could not open the sign-in window"}));
    EXPECT_FALSE(s.auth.pending());
  }
}

TEST(WebAuthChannel, ArgumentsThatAreMissingOrNoURLAreNotImplemented) {
  SignIn s;
  // A null argument, a map with no callbackScheme, a url that is not a URL, and a url that is not
  // a string.
  for (const QVariant& bad : {QVariant(), QVariant(QVariantMap{{"url", "https://coordinator.test/"}}),
                              QVariant(args("not a url at all", "quillmere-host")),
                              QVariant(QVariantMap{{"url", 7}, {"callbackScheme", "quillmere-host"}})}) {
    std::optional<MethodReply> reply;
    s.start(reply, bad);
    ASSERT_TRUE(pump_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, MethodReply(NotImplemented{}));
  }
  EXPECT_TRUE(s.opened.empty());
  // Only "authenticate" is handled on the channel; "cancel" through the messenger is
  // NotImplemented.
  EXPECT_EQ(quillmere_shell::testing::call(s.messenger, kWebAuthChannel, "cancel"), MethodReply(NotImplemented{}));
}

}  // namespace
