/*
 * Tests ManualClock sleeping, waking by advance or by stop request, and wall time moving with
 * advance. Also checks that the system clock honours a stop token.
 */
#include "quillmere_base/clock.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quillmere_base;
using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    EXPECT_TRUE(clock.sleep_for(100ms));
    woke = true;
  });
  // Waits until the sleeper has registered its deadline, so advance cannot run before it sleeps.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(99ms);
  // 99 ms in, short of the deadline, the sleeper still counts.
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  // Woken, though it may not have run yet: no longer asleep, so a test that
  // waits for sleepers waits for its next sleep.
  EXPECT_EQ(clock.sleepers(), 0);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 100ms);
}

TEST(ManualClock, StopRequestEndsASleepEarly) {
  ManualClock clock;
  std::stop_source stop;
  std::thread sleeper([&] { EXPECT_FALSE(clock.sleep_for(1h, stop.get_token())); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  sleeper.join();
}

TEST(ManualClock, WallTimeMovesWithAdvance) {
  ManualClock clock;
  const auto wall = clock.wall_now();
  clock.advance(2s);
  EXPECT_EQ(clock.wall_now() - wall, 2s);
}

TEST(SystemClock, StopRequestEndsASleepEarly) {
  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before the call, so the hour-long sleep returns false at once.
  EXPECT_FALSE(Clock::system()->sleep_for(1h, stop.get_token()));
  EXPECT_TRUE(Clock::system()->sleep_for(1ms));
}
