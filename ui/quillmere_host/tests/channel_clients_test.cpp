// The UI's clients of the executable's channels: what a missing handler and a
// failure look like to their callers, and the arguments they send.
#include <gtest/gtest.h>

#include <QVariantMap>

#include "app_fakes.hpp"
#include "core/channels.hpp"

namespace quillmere_host::testing {
namespace {

namespace ch = quillmere_channels;

// Runs a task on the event loop until it has its value.
template <class T>
T wait_for(core::Task<T> task) {
  // The result stays empty until the waiter coroutine stores the awaited value. spin_until runs
  // the event loop so the task can finish, and it is the only thing that drives it. The waiter
  // sits in a named local, so it exists until this function returns.
  std::optional<T> out;
  auto waiter = [](core::Task<T> running, std::optional<T>& into) -> core::Task<> {
    into.emplace(co_await std::move(running));
  }(std::move(task), out);
  EXPECT_TRUE(spin_until([&] { return out.has_value(); }));
  return *out;
}

// This mirrors the value overload, but a plain flag records completion because a void task has
// nothing to store.
void wait_for(core::Task<> task) {
  bool done = false;
  auto waiter = [](core::Task<> running, bool& finished) -> core::Task<> {
    co_await std::move(running);
    finished = true;
  }(std::move(task), done);
  EXPECT_TRUE(spin_until([&] { return done; }));
}

// The fixture installs no host-side handler itself. Unless a test sets one on this messenger,
// every client call goes out with nothing to answer it.
class ChannelClients : public ::testing::Test {
 protected:
  ChannelClients() { test_app(); }
  ch::Messenger messenger;
  // Both clients send through the same messenger, so a handler a test sets on it is the one they
  // reach.
  core::PrivacyScreenClient privacy{messenger};
  core::LaunchAtLoginClient login{messenger};
};

// A missing handler is treated differently by kind of call. Reads give nullopt. Writes succeed
// with nullopt inside, so the outer expected holds a value. Locking, opening settings and the
// version read all complete. Only browser sign-in turns the missing handler into an error, and
// that error names the channel.
TEST_F(ChannelClients, WithoutTheExecutableReadsAndWritesGiveNoneAndNothingFails) {
  EXPECT_EQ(wait_for(privacy.isEnabled()), std::nullopt);
  EXPECT_EQ(wait_for(login.isEnabled()), std::nullopt);
  const auto privacyWritten = wait_for(privacy.setEnabled(true));
  const auto loginWritten = wait_for(login.setEnabled(true));
  ASSERT_TRUE(privacyWritten.has_value() && loginWritten.has_value());
  EXPECT_EQ(*privacyWritten, std::nullopt);
  EXPECT_EQ(*loginWritten, std::nullopt);
  wait_for(privacy.setLocked(true, QStringLiteral("iPad")));
  wait_for(login.openSystemSettings());
  const auto version = wait_for(core::appVersion(messenger));
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, std::nullopt);
  const auto signIn = wait_for(core::authenticateInBrowser(messenger, "https://x.test", "quillmere-host"));
  ASSERT_FALSE(signIn.has_value());
  EXPECT_EQ(signIn.error(), QStringLiteral("no handler for quillmere/web_auth"));
}

// An empty QString and nullopt produce the same map without a "peerName" key. Only a non-empty
// name adds the key.
TEST_F(ChannelClients, LockSendsThePeerNameOnlyWhenThereIsOne) {
  std::vector<QVariantMap> sent;
  // The handler records only "setLocked" arguments. It answers every call with success so that
  // each wait_for can complete.
  messenger.set_handler(ch::Side::Host, core::kPrivacyScreenChannel, [&](const ch::MethodCall& call, ch::MethodResult r) {
    if (call.method == QStringLiteral("setLocked")) sent.push_back(call.arguments.toMap());
    r.success();
  });
  wait_for(privacy.setLocked(true, QString()));
  wait_for(privacy.setLocked(true, std::nullopt));
  wait_for(privacy.setLocked(true, QStringLiteral("Mina's iPad")));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (QVariantMap{{"locked", true}}));
  EXPECT_EQ(sent[1], (QVariantMap{{"locked", true}}));
  EXPECT_EQ(sent[2], (QVariantMap{{"locked", true}, {"peerName", "Mina's iPad"}}));
}

// A handler error reaches a setter's caller as "code: message" in the expected's error. Reads turn
// an error into nullopt. setLocked swallows it, so its wait_for still completes.
TEST_F(ChannelClients, WriteFailuresArePassedOnAndLockErrorsAreNot) {
  messenger.set_handler(ch::Side::Host, core::kLaunchAtLoginChannel, [](const ch::MethodCall&, ch::MethodResult r) {
    r.error(QStringLiteral("launch_at_login"), QStringLiteral("the autostart folder is read-only"));
  });
  messenger.set_handler(ch::Side::Host, core::kPrivacyScreenChannel, [](const ch::MethodCall&, ch::MethodResult r) {
    r.error(QStringLiteral("privacy"), QStringLiteral("no display"));
  });
  const auto written = wait_for(login.setEnabled(true));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), QStringLiteral("launch_at_login: the autostart folder is read-only"));
  EXPECT_EQ(wait_for(login.isEnabled()), std::nullopt);  // reads never fail
  wait_for(privacy.setLocked(false));
}

// Calls are sent from the host side to the UI side, as the executable would send them. Every
// method is answered with success, which is why a QVariant is held. Only "onLocalUnlockRequested"
// runs the handler.
TEST_F(ChannelClients, TheUnlockHandlerRunsOnlyForTheUnlockNoticeAndCanBeRemoved) {
  int unlocks = 0;
  privacy.setLocalUnlockHandler([&] { ++unlocks; });
  std::vector<bool> answered;
  auto call = [&](const char* method) {
    messenger.invoke(ch::Side::Host, core::kPrivacyScreenChannel, {QString::fromLatin1(method), {}},
                     [&](ch::MethodReply reply) { answered.push_back(std::holds_alternative<QVariant>(reply)); });
  };
  call("somethingElse");
  call("onLocalUnlockRequested");
  // Replies come back through the event loop, so the test spins until both have arrived.
  ASSERT_TRUE(spin_until([&] { return answered.size() == 2; }));
  EXPECT_EQ(unlocks, 1);
  EXPECT_EQ(answered, (std::vector<bool>{true, true}));
  // Passing an empty handler removes the UI-side registration on the channel, not just the
  // callback.
  privacy.setLocalUnlockHandler({});
  EXPECT_FALSE(messenger.has_handler(ch::Side::Ui, core::kPrivacyScreenChannel));
}

}  // namespace
}  // namespace quillmere_host::testing
