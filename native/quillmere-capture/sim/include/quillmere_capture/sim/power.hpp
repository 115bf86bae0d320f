#pragma once
// A scriptable power backend for unit tests: counts inhibitions, refuses them
// on demand, and delivers will-sleep / did-wake notices when the test says so.
#include <map>
#include <memory>
#include <mutex>

#include "quillmere_capture/display_power.hpp"

namespace quillmere_capture::sim {

class SimPowerBackend final : public display_power::PowerBackend {
 public:
  SimPowerBackend();
  ~SimPowerBackend() override;

  quillmere_base::Result<std::unique_ptr<display_power::Inhibitor>, display_power::PowerError> inhibit(
      display_power::InhibitKind kind, std::string_view why) override;
  bool declare_user_activity() override;
  bool screen_locked() override;
  bool displays_asleep() override;
  quillmere_base::Result<std::unique_ptr<display_power::SleepNotices>, display_power::PowerError> sleep_notices()
      override;

  // Script.
  void refuse(display_power::InhibitKind kind, int code);  // later inhibitions of this kind fail
  void set_activity_ok(bool ok);
  void set_screen_locked(bool locked);
  void set_displays_asleep(bool asleep);
  void refuse_sleep_notices(int code);
  void notify_sleep(bool going_to_sleep);  // delivered to the current subscriber

  // Observe.
  int held(display_power::InhibitKind kind) const;     // inhibitions alive now
  int created(display_power::InhibitKind kind) const;  // inhibitions ever granted
  std::string last_reason(display_power::InhibitKind kind) const;
  int activity_declarations() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillmere_capture::sim
