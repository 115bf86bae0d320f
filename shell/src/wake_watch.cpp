/*
 * Reads sleep notices from the power backend on a jthread of its own and queues woke_ onto the
 * object's thread whenever a notice reports the end of sleep. stop requests the thread to stop and
 * joins it.
 */
#include "wake_watch.hpp"

#include <QMetaObject>

#include "quillmere_base/thread_name.hpp"
#include "quillmere_capture/display_power.hpp"

namespace quillmere_shell {

namespace power = quillmere_capture::display_power;

WakeWatch::WakeWatch(std::shared_ptr<power::PowerBackend> power, std::function<void()> woke)
    : power_(std::move(power)), woke_(std::move(woke)) {}

// Joining here means the reader never touches a destroyed object.
WakeWatch::~WakeWatch() { stop(); }

bool WakeWatch::start() {
  if (reader_.joinable()) return true;
  if (!power_) return false;
  auto notices = power_->sleep_notices();
  // The subscription is made on the calling thread, before the reader starts, so no notice between
  // start and the first read is lost.
  if (!notices) return false;
  reader_ = std::jthread([this, notices = std::move(*notices)](std::stop_token stop) {
    quillmere_base::set_thread_name("quillmere-wake-watch");
    // next returns empty once stopped or when the notices end, which finishes the thread. A false
    // value means the system woke.
    while (const auto going = notices->next(stop)) {
      if (!*going)
        QMetaObject::invokeMethod(
            this, [this] { woke_(); }, Qt::QueuedConnection);
    }
  });
  return true;
}

void WakeWatch::stop() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  reader_.join();
}

}  // namespace quillmere_shell
