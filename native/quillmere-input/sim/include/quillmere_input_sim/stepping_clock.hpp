#pragma once
#include <mutex>

#include <quillmere_base/clock.hpp>

namespace quillmere_input::sim {

// A manual clock whose sleeps move it to their deadline at once, so code that
// paces itself runs without waiting and the times it chose can be read back.
class SteppingClock final : public quillmere_base::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  bool sleep_until(TimePoint deadline, std::stop_token = {}) override {
    std::lock_guard lock(mutex_);
    if (deadline > now_) step(deadline - now_);
    return true;
  }
  void advance(Duration duration) {
    std::lock_guard lock(mutex_);
    step(duration);
  }

 private:
  void step(Duration duration) {
    now_ += duration;
    wall_ += std::chrono::duration_cast<WallTime::duration>(duration);
  }
  mutable std::mutex mutex_;
  TimePoint now_{std::chrono::hours(1000)};
  WallTime wall_{std::chrono::seconds(1'800'000'000)};
};

}  // namespace quillmere_input::sim
