// The process-wide power state: the logind backend and the system clock.
#include "quillmere_capture/display_power.hpp"

namespace quillmere_capture::display_power {

using quillmere_base::Clock;

DisplayPower& process_power() {
  // Never destroyed: threads that end after main returns (an engine's last
  // release, a capture restart still waking the displays) may still call it while
  // the process exits.
  static DisplayPower& power = *new DisplayPower(make_logind_backend(), Clock::system());
  return power;
}

void session_started() { process_power().session_started(); }
void session_ended() { process_power().session_ended(); }
bool session_active() { return process_power().session_active(); }
void wake_for_session() { process_power().wake_for_session(); }
bool hold_awake(Clock::Duration duration) { return process_power().hold_awake(duration); }
bool screen_locked() { return process_power().screen_locked(); }
bool displays_asleep() { return process_power().displays_asleep(); }
bool watch_system_sleep(SleepHook hook) { return process_power().watch_system_sleep(hook); }

}  // namespace quillmere_capture::display_power
