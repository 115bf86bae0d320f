#pragma once
// The display-power functions the host engine uses, offered by the media
// transport: they forward their arguments and results unchanged.
//
// Threads: any thread; see quillmere_capture/display_power.hpp.
#include "quillmere_capture/display_power.hpp"

namespace quillmere_network {

// Keeps the system awake for at least `duration` from now; true when a hold is in place.
bool hold_awake(quillmere_base::Clock::Duration duration);
// True when the displays are asleep, and when no display is active at all.
bool displays_asleep();
// Installs the will-sleep hook (starting the sleep watch on the first call);
// true when the watch is registered.
bool watch_system_sleep(quillmere_capture::display_power::SleepHook hook);

}  // namespace quillmere_network
