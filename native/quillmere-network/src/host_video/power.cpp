/*
 * Forwards display-awake holds, display-sleep queries and system-sleep hooks to the capture
 * library's display_power functions, returning their results unchanged.
 */
#include "quillmere_network/power.hpp"

namespace quillmere_network {

bool hold_awake(quillmere_base::Clock::Duration duration) {
  return quillmere_capture::display_power::hold_awake(duration);
}
bool displays_asleep() { return quillmere_capture::display_power::displays_asleep(); }
bool watch_system_sleep(quillmere_capture::display_power::SleepHook hook) {
  return quillmere_capture::display_power::watch_system_sleep(hook);
}

}  // namespace quillmere_network
