#include "core/timers.hpp"

#include <QTimer>

namespace quillmere_host::core {

Task<> Timers::sleep(milliseconds delay) {
  Deferred<bool> elapsed;
  // The timer must live until it fires; the callback only resolves.
  auto timer = once(delay, [elapsed] { elapsed.resolve(true); });
  co_await elapsed;
}

namespace {

class QtTimer final : public Timer {
 public:
  QtTimer(milliseconds interval, bool periodic, std::function<void()> fire)
      : timer_(new QTimer), firing_(std::make_shared<int>(0)) {
    timer_->setSingleShot(!periodic);
    timer_->setInterval(interval);
    QObject::connect(timer_, &QTimer::timeout, timer_, [fire = std::move(fire), firing = firing_] {
      ++*firing;
      fire();
      --*firing;
    });
    timer_->start();
  }
  // The owner may let go of the timer inside its own callback: that QTimer
  // goes once the callback has returned. Any other goes at once, also after
  // the event loop has ended, when a deferred delete would never run.
  ~QtTimer() override {
    timer_->stop();
    if (*firing_ > 0) {
      timer_->deleteLater();
    } else {
      delete timer_;
    }
  }
  void cancel() override { timer_->stop(); }

 private:
  QTimer* timer_;
  std::shared_ptr<int> firing_;  // callbacks of this timer on the stack
};

class QtTimers final : public Timers {
 public:
  std::shared_ptr<Timer> start(milliseconds interval, bool periodic, std::function<void()> fire) override {
    return std::make_shared<QtTimer>(interval, periodic, std::move(fire));
  }
};

}  // namespace

Timers& event_loop_timers() {
  static QtTimers timers;
  return timers;
}

}  // namespace quillmere_host::core
