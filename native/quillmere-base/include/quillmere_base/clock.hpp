#pragma once
// An injectable clock. Production code takes a Clock and never reads the wall
// clock directly, so tests can drive time with ManualClock.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>

namespace quillmere_base {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual WallTime wall_now() const = 0;
  // Blocks until the deadline; returns false when `stop` was requested first.
  virtual bool sleep_until(TimePoint deadline, std::stop_token stop = {}) = 0;
  bool sleep_for(Duration duration, std::stop_token stop = {}) {
    return sleep_until(now() + duration, std::move(stop));
  }

  // The process-wide real clock.
  static std::shared_ptr<Clock> system();
};

// A clock that moves only when the test advances it. Sleepers wake when the
// time they wait for is reached.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint now() const override;
  WallTime wall_now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token stop = {}) override;

  void advance(Duration duration);
  void set_wall(WallTime wall);
  // Threads currently blocked in sleep_until whose deadline is still ahead, so
  // a test can wait for a worker to reach its sleep before it advances time.
  // A sleeper that an advance woke no longer counts, even before it runs: it
  // counts again once it sleeps anew.
  int sleepers() const;
  // Blocks (in real time, bounded by `limit`) until at least `count` threads sleep.
  bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  int sleepers_locked() const;
  TimePoint now_;
  WallTime wall_;
  std::multiset<TimePoint> deadlines_;  // of the threads in sleep_until
};

}  // namespace quillmere_base
