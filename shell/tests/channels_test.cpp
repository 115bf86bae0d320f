/*
 * Tests the method-channel messenger and the app-info channel against one QCoreApplication shared
 * by every test. Each test builds its own Messenger, registers a handler on one Side, then calls
 * through the other and waits with pump_until, because replies only arrive once the main thread's
 * events are processed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <thread>

#include "app_info_channel.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace quillmere_channels;
using quillmere_shell::testing::call;
using quillmere_shell::testing::pump_until;

// QCoreApplication keeps references to argc and argv, so they live at namespace scope as long as
// app does; app is built during static initialisation, before any test runs, and supplies the main
// thread and its event loop.
int argc = 1;
char arg0[] = "quillmere_shell_tests";
char* argv[] = {arg0, nullptr};
QCoreApplication app(argc, argv);

// Two ways to end up unanswered: no handler for "nobody", and a handler for "drops" that returns
// without using its MethodResult. Both come back as NotImplemented.
TEST(MethodChannels, AMissingHandlerOrADroppedResultIsAnsweredNotImplemented) {
  Messenger messenger;
  EXPECT_EQ(call(messenger, "nobody", "anything"), MethodReply(NotImplemented{}));
  messenger.set_handler(Side::Host, "drops", [](const MethodCall&, MethodResult) {});
  EXPECT_EQ(call(messenger, "drops", "anything"), MethodReply(NotImplemented{}));
}

TEST(MethodChannels, EveryCallIsAnsweredOnceAndNeverInsideTheCaller) {
  Messenger messenger;
  bool handled = false;
  // The handler answers three times. Only the first answer, the echoed argument 7, may reach the
  // caller.
  messenger.set_handler(Side::Host, "twice", [&](const MethodCall& call, MethodResult result) {
    handled = true;
    result.success(call.arguments);
    result.error("late", "a second answer");
    result.not_implemented();
  });
  int replies = 0;
  MethodReply first;
  messenger.invoke(Side::Ui, "twice", {"echo", QVariant(7)}, [&](MethodReply r) {
    ++replies;
    first = r;
  });
  EXPECT_FALSE(handled);  // queued, not run inside invoke
  ASSERT_TRUE(pump_until([&] { return replies > 0; }));
  // One more round of events gives a late second reply the chance to arrive before the count is
  // checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(first, MethodReply(QVariant(7)));
}

TEST(MethodChannels, CallsFromOtherThreadsAreHandledOnTheMainThreadAndTheHostCanCallTheUi) {
  Messenger messenger;
  QThread* handler_thread = nullptr;
  QString seen;
  messenger.set_handler(Side::Ui, "quillmere/privacy_screen", [&](const MethodCall& call, MethodResult result) {
    handler_thread = QThread::currentThread();
    seen = call.method;
    result.success();
  });
  MethodChannel host_end(messenger, Side::Host, "quillmere/privacy_screen");
  // The call is made on a thread that is joined at once, yet the handler must record the main
  // thread.
  std::thread([&] { host_end.invoke_method("onLocalUnlockRequested"); }).join();
  ASSERT_TRUE(pump_until([&] { return !seen.isEmpty(); }));
  EXPECT_EQ(seen, "onLocalUnlockRequested");
  EXPECT_EQ(handler_thread, QCoreApplication::instance()->thread());
}

TEST(AppInfoChannel, VersionWithMissingPartsAndUnknownMethods) {
  struct Case {
    std::optional<QString> short_version, build;
    const char* answer;
  };
  // Either part may be absent and then prints as "?". For example, a short version with no build
  // gives "1.4.2 (?)".
  for (const Case& c : {Case{"1.4.2", "318", "1.4.2 (318)"}, Case{"1.4.2", std::nullopt, "1.4.2 (?)"},
                        Case{std::nullopt, "318", "? (318)"}, Case{std::nullopt, std::nullopt, "? (?)"}}) {
    Messenger messenger;
    MethodChannel channel(messenger, Side::Host, quillmere_shell::kAppInfoChannel);
    quillmere_shell::register_app_info(channel, {c.short_version, c.build});
    EXPECT_EQ(call(messenger, "quillmere/app_info", "version"), MethodReply(QVariant(QString(c.answer)))) << c.answer;
    EXPECT_EQ(call(messenger, "quillmere/app_info", "build"), MethodReply(NotImplemented{}));
  }
}

}  // namespace
