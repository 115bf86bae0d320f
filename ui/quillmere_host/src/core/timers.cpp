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
  QtTimer(milliseconds interval, bool periodic, std::function<void()> fire) : timer_(new QTimer) {
    timer_->setSingleShot(!periodic);
    timer_->setInterval(interval);
    QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
    timer_->start();
  }
  // The owner may let go of the timer inside its own callback: the QTimer goes later.
  ~QtTimer() override {
    timer_->stop();
    timer_->deleteLater();
  }
  void cancel() override { timer_->stop(); }

 private:
  QTimer* timer_;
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
