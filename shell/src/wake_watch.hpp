#pragma once
// Tells the main thread when the system has woken from sleep (logind's
// PrepareForSleep(false)). The displays come back at whatever brightness the
// driver puts back, so the privacy screen dims them again.
//
// Threads: made, started and stopped on the main thread; the notices are read
// on a thread of the watch's own, and `woke` runs on the main thread.
#include <QObject>

#include <functional>
#include <memory>
#include <thread>

namespace quillmere_capture::display_power {
class PowerBackend;
}

namespace quillmere_shell {

class WakeWatch : public QObject {
 public:
  // Without `power` (no logind) the watch sees nothing.
  WakeWatch(std::shared_ptr<quillmere_capture::display_power::PowerBackend> power, std::function<void()> woke);
  ~WakeWatch() override;

  // Subscribes before it returns, so a wake from then on is seen; false when
  // logind cannot be reached. A second start while running does nothing.
  bool start();
  void stop();

 private:
  std::shared_ptr<quillmere_capture::display_power::PowerBackend> power_;
  std::function<void()> woke_;
  std::jthread reader_;
};

}  // namespace quillmere_shell
