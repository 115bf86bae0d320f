/*
 * Tests DisplayPower against a simulated power backend and a manual clock. It covers sessions that
 * hold one display-sleep inhibition and declare activity, rate-limited waking, timed system-sleep
 * holds that only grow, and sleep notices that call the latest hook and release a delay after a
 * grace period. Also covered are refusals being logged or reported and lock and display state read
 * from the backend. Background timing is driven by advancing the clock only once wait_for_sleepers
 * shows the waiting thread is parked. Releases that happen off-thread are polled with wait_until.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "quillmere_base/log.hpp"
#include "quillmere_capture/display_power.hpp"
#include "quillmere_capture/sim/power.hpp"
#include "quillmere_test/process.hpp"

namespace {

using namespace std::chrono_literals;
using quillmere_base::ManualClock;
using quillmere_capture::display_power::DisplayPower;
using quillmere_capture::display_power::InhibitKind;
using quillmere_capture::sim::SimPowerBackend;
using quillmere_test::wait_until;

struct PowerTest : ::testing::Test {
  std::shared_ptr<SimPowerBackend> backend = std::make_shared<SimPowerBackend>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<DisplayPower> power = std::make_unique<DisplayPower>(backend, clock);
  quillmere_base::log::Capture logs;

  // Counts captured log records whose message contains the text.
  int count(std::string_view text) const {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(PowerTest, RepeatedSessionStartsHoldOneAssertionThatTheEndReleases) {
  // Ending with no session started logs nothing.
  power->session_ended();  // no session: nothing happens
  EXPECT_TRUE(logs.records().empty());

  power->session_started();
  // A second start takes no new inhibition and declares no new activity.
  power->session_started();
  EXPECT_TRUE(power->session_active());
  EXPECT_EQ(backend->created(InhibitKind::DisplaySleep), 1);
  EXPECT_EQ(backend->held(InhibitKind::DisplaySleep), 1);
  EXPECT_EQ(backend->last_reason(InhibitKind::DisplaySleep), "Quillmere Host remote session");
  EXPECT_EQ(backend->activity_declarations(), 1);
  EXPECT_EQ(count("remote session: display sleep prevented, displays woken=true"), 1);

  power->session_ended();
  // A second end releases nothing more and logs once.
  power->session_ended();
  EXPECT_EQ(backend->held(InhibitKind::DisplaySleep), 0);
  EXPECT_EQ(count("remote session ended: display sleep allowed again"), 1);
}

TEST_F(PowerTest, RefusedDisplayAssertionIsLoggedAndTheSessionGoesOn) {
  // The refusal code is logged in hex. The failed activity declaration shows up as woken=false,
  // and the session still counts as active.
  backend->refuse(InhibitKind::DisplaySleep, 0x71);
  backend->set_activity_ok(false);
  power->session_started();
  EXPECT_TRUE(power->session_active());
  EXPECT_EQ(count("display sleep assertion refused (IOReturn 0x71)"), 1);
  EXPECT_EQ(count("displays woken=false"), 1);
}

TEST_F(PowerTest, WakingDuringASessionIsRateLimited) {
  // Without a session, waking declares nothing.
  power->wake_for_session();  // no session
  EXPECT_EQ(backend->activity_declarations(), 0);
  power->session_started();
  const int at_start = backend->activity_declarations();
  // Every 500 ms for 40 s.
  for (int i = 0; i < 80; ++i) {
    power->wake_for_session();
    clock->advance(500ms);
  }
  // The 80 calls over 40 s are cut down to one declaration per 2 s.
  EXPECT_EQ(backend->activity_declarations() - at_start, 20);  // every 2 s
  EXPECT_EQ(count("no display to capture during a session — waking displays (ok=true)"), 2);  // at 0 s and 30 s
}

TEST_F(PowerTest, HoldAwakeIsExtendedButNeverShortened) {
  // The hold takes a system-sleep inhibition and a background wait for the deadline.
  ASSERT_TRUE(power->hold_awake(60s));
  EXPECT_EQ(backend->held(InhibitKind::SystemSleep), 1);
  EXPECT_EQ(backend->last_reason(InhibitKind::SystemSleep), "Quillmere Host staying reachable after wake");
  // The clock is advanced only once the background waiter is parked, so no step of time is missed.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s);
  ASSERT_TRUE(power->hold_awake(30s));  // would end at 40 s: the 60 s deadline stays
  // The shorter request takes no new inhibition.
  EXPECT_EQ(backend->created(InhibitKind::SystemSleep), 1);

  // Steps one second at a time up to 59 s, letting the waiter park before each step.
  for (int second = 10; second < 59; ++second) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(backend->held(InhibitKind::SystemSleep), 1) << "still held at 59 s";
  clock->advance(1s);
  // The release happens on the background thread, so it is polled for up to 5 s.
  EXPECT_TRUE(wait_until([&] { return backend->held(InhibitKind::SystemSleep) == 0; }, 5000ms));

  // A new hold after the release takes a new inhibition; a longer one moves the deadline.
  ASSERT_TRUE(power->hold_awake(5s));
  // The longer request moves the deadline to 120 s, and the shorter 5 s one does not end it early.
  ASSERT_TRUE(power->hold_awake(120s));
  for (int second = 0; second < 119; ++second) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1s);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(backend->held(InhibitKind::SystemSleep), 1);
  clock->advance(1s);
  EXPECT_TRUE(wait_until([&] { return backend->held(InhibitKind::SystemSleep) == 0; }, 5000ms));
  // Two inhibitions in total: one for each hold period.
  EXPECT_EQ(backend->created(InhibitKind::SystemSleep), 2);
}

TEST_F(PowerTest, RefusedWakeHoldReportsFalse) {
  // A refused system-sleep inhibition makes hold_awake return false and logs the code in hex.
  backend->refuse(InhibitKind::SystemSleep, 0x2c7);
  EXPECT_FALSE(power->hold_awake(60s));
  EXPECT_EQ(count("wake hold refused (IOReturn 0x2c7)"), 1);
}

std::atomic<int> first_hook_calls{0};
std::atomic<int> second_hook_calls{0};
void first_hook() { ++first_hook_calls; }
void second_hook() { ++second_hook_calls; }

TEST_F(PowerTest, SleepNoticeCallsTheLatestHookAndReleasesTheDelayAfterTheGrace) {
  // The counters are globals, so each test resets them first.
  first_hook_calls = 0;
  second_hook_calls = 0;
  // Watching takes a SleepDelay inhibition at once.
  ASSERT_TRUE(power->watch_system_sleep(first_hook));
  EXPECT_EQ(backend->held(InhibitKind::SleepDelay), 1);
  EXPECT_TRUE(power->watch_system_sleep(second_hook));  // replaces the hook

  // A sleep notice calls only the most recently set hook.
  backend->notify_sleep(true);
  ASSERT_TRUE(wait_until([] { return second_hook_calls == 1; }));
  EXPECT_EQ(first_hook_calls, 0);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // At 799 ms the delay is still held; it is released at 800 ms.
  clock->advance(799ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(backend->held(InhibitKind::SleepDelay), 1) << "released before the grace";
  clock->advance(1ms);
  EXPECT_TRUE(wait_until([&] { return backend->held(InhibitKind::SleepDelay) == 0; }));

  // A wake notice takes a new SleepDelay inhibition, so two have been created.
  backend->notify_sleep(false);  // woken: the next sleep waits for us again
  EXPECT_TRUE(wait_until([&] { return backend->held(InhibitKind::SleepDelay) == 1; }));
  EXPECT_EQ(backend->created(InhibitKind::SleepDelay), 2);
}

TEST_F(PowerTest, FailedSleepWatchIsNotReportedAsWatchingLater) {
  // Sleep notices are refused, so the first call and every later call return false.
  backend->refuse_sleep_notices(5);
  EXPECT_FALSE(power->watch_system_sleep(first_hook));
  EXPECT_FALSE(power->watch_system_sleep(first_hook)) << "a later call must not claim success";

  backend = std::make_shared<SimPowerBackend>();
  power = std::make_unique<DisplayPower>(backend, clock);
  // A fresh backend that refuses the delay inhibition also makes watching fail.
  backend->refuse(InhibitKind::SleepDelay, 5);
  EXPECT_FALSE(power->watch_system_sleep(first_hook));
}

TEST_F(PowerTest, LockAndDisplayStateComeFromTheBackend) {
  // Both states are read from the backend as they change, with no caching.
  EXPECT_FALSE(power->screen_locked());
  EXPECT_FALSE(power->displays_asleep());
  backend->set_screen_locked(true);
  backend->set_displays_asleep(true);
  EXPECT_TRUE(power->screen_locked());
  EXPECT_TRUE(power->displays_asleep());
}

}  // namespace
