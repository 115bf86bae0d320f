// The power functions against python3-dbusmock's logind on a private bus, and
// the X side (DPMS, screen saver) against an Xvfb.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>

#include "quillmere_capture/display_power.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace {

// Runs once, and is then cleared, at the next XResetScreenSaver call.
std::function<void()> before_screen_saver_reset;

}  // namespace

// Stands in for libX11's own, which it then calls, so that a test can take the
// X server away in the middle of waking the displays.
// (Declared without the X headers, whose macros clash with GoogleTest's names.)
extern "C" int XResetScreenSaver(struct _XDisplay* display) {
  // The hook is moved out with std::exchange before it is called, so it runs at most once and the
  // global is already null if the hook itself leads to another reset.
  if (auto hook = std::exchange(before_screen_saver_reset, nullptr)) hook();
  using Reset = int (*)(struct _XDisplay*);
  // RTLD_NEXT finds the next definition of the symbol after this one in lookup order, which is
  // libX11's; the function-local static does the lookup only once.
  static const auto reset = reinterpret_cast<Reset>(dlsym(RTLD_NEXT, "XResetScreenSaver"));
  return reset(display);
}

namespace {

using namespace std::chrono_literals;
using namespace quillmere_capture::display_power;
using quillmere_base::ManualClock;
using quillmere_test::wait_until;

// Only the four strings of a ListInhibitors entry are kept; the uid and pid are read and thrown
// away.
struct Inhibition {
  std::string what, who, why, mode;
};

// A test-side client of the mock.
class MockLogind {
 public:
  // Connects as a plain client to the private bus address; only sd_bus_start is checked, and its
  // failure throws so the fixture's SetUp fails.
  explicit MockLogind(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) throw std::runtime_error("cannot reach the private bus");
  }
  ~MockLogind() { sd_bus_flush_close_unref(bus_); }

  // A failed call yields nullopt, which SetUp polls as the sign that the mock is up; otherwise
  // each (ssssuu) entry of the reply array becomes one Inhibition.
  std::optional<std::vector<Inhibition>> inhibitors() {
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "ListInhibitors", nullptr, &reply, "") < 0) {
      return std::nullopt;
    }
    std::vector<Inhibition> list;
    sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
    const char *what, *who, *why, *mode;
    std::uint32_t uid, pid;
    while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
      list.push_back({what, who, why, mode});
    }
    // The const char pointers read above point into the reply, so each string is copied into list
    // before the message is released.
    sd_bus_message_unref(reply);
    return list;
  }

  // Counts entries matching both what and mode; a failed call is treated as an empty list and
  // counts zero.
  int count(std::string_view what, std::string_view mode) {
    int n = 0;
    for (const auto& i : inhibitors().value_or(std::vector<Inhibition>{})) n += i.what == what && i.mode == mode;
    return n;
  }

  // ASSERT_GE inside a void helper ends only this helper on failure, not the calling test; the
  // session is added on seat0 for uid 1000 as active.
  void add_session(const char* id) {
    ASSERT_GE(sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                                 "AddSession", nullptr, nullptr, "ssusb", id, "seat0", 1000u, "user", 1),
              0);
  }

  // The bool goes through the varargs as an int, which is how sd-bus reads a "b" value.
  void set_locked(const char* id, bool locked) {
    const std::string path = std::string("/org/freedesktop/login1/session/") + id;
    ASSERT_GE(sd_bus_set_property(bus_, "org.freedesktop.login1", path.c_str(), "org.freedesktop.login1.Session",
                                  "LockedHint", nullptr, "b", static_cast<int>(locked)),
              0);
  }

  // The mock's EmitSignal makes the manager emit PrepareForSleep with one boolean: true as sleep
  // starts, false on resume.
  void prepare_for_sleep(bool going) {
    ASSERT_GE(sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock",
                                 "EmitSignal", nullptr, nullptr, "sssav", "org.freedesktop.login1.Manager",
                                 "PrepareForSleep", "b", 1, "b", static_cast<int>(going)),
              0);
  }

 private:
  sd_bus* bus_ = nullptr;
};

// GTEST_SKIP in SetUpTestSuite skips every test of the suite when dbus-daemon cannot be found.
struct LogindTest : ::testing::Test {
  static void SetUpTestSuite() {
    if (!quillmere_test::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
  }
  // Order matters: the private bus, then the logind mock with DBUS_SYSTEM_BUS_ADDRESS pointing at
  // it, then the client, a wait until ListInhibitors answers, the session c1, and only then
  // DisplayPower bound to c1 with no X display.
  void SetUp() override {
    bus = std::make_unique<quillmere_test::DbusSession>();
    quillmere_test::ProcessOptions options;
    options.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus->address();
    mock_process = std::make_unique<quillmere_test::Process>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, options);
    mock = std::make_unique<MockLogind>(bus->address());
    ASSERT_TRUE(wait_until([&] { return mock->inhibitors().has_value(); }));
    mock->add_session("c1");
    power = std::make_unique<DisplayPower>(make_logind_backend({bus->address(), "c1", std::nullopt}), clock);
  }
  // DisplayPower goes first, while the mock still answers; bus, declared first, is destroyed last.
  void TearDown() override {
    power.reset();
    mock.reset();
    mock_process.reset();
  }

  std::unique_ptr<quillmere_test::DbusSession> bus;
  std::unique_ptr<quillmere_test::Process> mock_process;
  std::unique_ptr<MockLogind> mock;
  // Shared with DisplayPower, so time passes only when a test advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<DisplayPower> power;
};

// A second session_started adds no second inhibitor; session_ended releases it asynchronously,
// hence the wait.
TEST_F(LogindTest, SessionHoldsOneIdleInhibitorUntilItEnds) {
  power->session_started();
  power->session_started();
  auto list = mock->inhibitors();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].what, "idle");
  EXPECT_EQ((*list)[0].mode, "block");
  EXPECT_EQ((*list)[0].why, "Quillmere Host remote session");
  power->session_ended();
  EXPECT_TRUE(wait_until([&] { return mock->count("idle", "block") == 0; }));
}

TEST_F(LogindTest, WakeHoldKeepsItsFirstDeadline) {
  ASSERT_TRUE(power->hold_awake(60s));
  ASSERT_TRUE(power->hold_awake(30s));
  EXPECT_EQ(mock->count("sleep", "block"), 1);
  // wait_for_sleepers(1) makes sure the timer is waiting on the clock before each advance. After
  // 59 seconds the inhibitor is still held, so the 30 s request did not shorten the 60 s one; the
  // 60th second releases it.
  for (int second = 0; second < 59; ++second) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(mock->count("sleep", "block"), 1) << "released before the first deadline";
  clock->advance(1s);
  EXPECT_TRUE(wait_until([&] { return mock->count("sleep", "block") == 0; }));
}

// Atomic because the hook may run off the test thread, which polls the count.
std::atomic<int> hook_calls{0};
void on_sleep() { ++hook_calls; }

// Trace: the hook runs, the delay inhibitor stays until 800 ms of clock time (still there at 799
// ms, gone after one more), and PrepareForSleep(false) takes a fresh delay inhibitor for the next
// sleep.
TEST_F(LogindTest, PrepareForSleepRunsTheHookThenReleasesTheDelay) {
  hook_calls = 0;
  ASSERT_TRUE(power->watch_system_sleep(on_sleep));
  EXPECT_EQ(mock->count("sleep", "delay"), 1);

  mock->prepare_for_sleep(true);
  ASSERT_TRUE(wait_until([] { return hook_calls == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(799ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(mock->count("sleep", "delay"), 1) << "released before 800 ms";
  clock->advance(1ms);
  EXPECT_TRUE(wait_until([&] { return mock->count("sleep", "delay") == 0; }));

  mock->prepare_for_sleep(false);
  EXPECT_TRUE(wait_until([&] { return mock->count("sleep", "delay") == 1; }));
}

// Each check follows its set with no wait.
TEST_F(LogindTest, LockedHintDrivesScreenLocked) {
  EXPECT_FALSE(power->screen_locked());
  mock->set_locked("c1", true);
  EXPECT_TRUE(power->screen_locked());
  mock->set_locked("c1", false);
  EXPECT_FALSE(power->screen_locked());
  // Without an X display the displays' state cannot be read.
  EXPECT_FALSE(power->displays_asleep());
}

// With the mock process gone, neither the sleep watch nor the wake hold can be taken, and both
// report false.
TEST_F(LogindTest, SleepWatchReportsFalseWithoutLogind) {
  mock_process.reset();
  EXPECT_FALSE(power->watch_system_sleep(on_sleep));
  EXPECT_FALSE(power->hold_awake(60s));
}

// The X server going away in the middle of waking the displays fails the call
// instead of ending the process; the next call connects afresh.
TEST(LogindX, ServerGoneInTheMiddleOfWakingTheDisplaysFailsTheCall) {
  quillmere_test::XvfbServer xvfb;
  auto backend = make_logind_backend({std::nullopt, std::nullopt, xvfb.display()});
  // The hook kills Xvfb from inside declare_user_activity, just before the real XResetScreenSaver
  // runs, so that X call meets a dead connection; the call must then return false, and after the
  // restart a second call must reconnect and succeed.
  before_screen_saver_reset = [&] { xvfb.kill(); };
  EXPECT_FALSE(backend->declare_user_activity());
  xvfb.restart();
  EXPECT_TRUE(backend->declare_user_activity());
}

}  // namespace
