#pragma once
// The UI's timers as a service, so tests drive time themselves: one-shot and
// periodic timers that can be cancelled, and a sleep for coroutines.
//
// Threads: the UI's event loop only.
#include <chrono>
#include <functional>
#include <memory>

#include "core/task.hpp"

namespace quillmere_host::core {

using std::chrono::milliseconds;

class Timer {
 public:
  virtual ~Timer() = default;
  // After cancel the callback never runs again.
  virtual void cancel() = 0;
};

class Timers {
 public:
  virtual ~Timers() = default;
  virtual std::shared_ptr<Timer> start(milliseconds interval, bool periodic, std::function<void()> fire) = 0;

  std::shared_ptr<Timer> once(milliseconds delay, std::function<void()> fire) {
    return start(delay, false, std::move(fire));
  }
  std::shared_ptr<Timer> every(milliseconds interval, std::function<void()> fire) {
    return start(interval, true, std::move(fire));
  }
  Task<> sleep(milliseconds delay);
};

// Qt's timers on the event loop.
Timers& event_loop_timers();

}  // namespace quillmere_host::core
