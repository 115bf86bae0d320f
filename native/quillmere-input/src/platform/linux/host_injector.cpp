// The process-wide injector and input sources the host's input pipeline uses.
#include <unistd.h>

#include <quillmere_base/env.hpp>
#include <quillmere_base/log.hpp>

#include "quillmere_input/ime.hpp"
#include "quillmere_input/ime_switch.hpp"
#include "quillmere_input/injector.hpp"
#include "quillmere_input/linux.hpp"
#include "quillmere_input/xkb_groups.hpp"

namespace quillmere_input {

namespace {
const quillmere_base::log::Logger log{"quillmere_input::ime"};
}

// IBus's global engine when an IBus daemon answers at the first command,
// else the keyboard's XKB groups.
std::shared_ptr<InputSources> host_input_sources() {
  static const std::shared_ptr<InputSources> sources = []() -> std::shared_ptr<InputSources> {
    auto keys = make_x11_event_backend();
    auto platform = make_ibus_input_sources(keys);
    if (!platform) {
      log.info("no IBus daemon answers; input sources are the keyboard's XKB groups");
      platform = ime::make_xkb_input_sources(ime::make_x11_xkb_groups(), keys);
    }
    return ime::ImeSwitcher::create({.platform = std::move(platform), .dispatcher = ime::make_serial_dispatcher()});
  }();
  return sources;
}

Injector& host_injector() {
  static Injector injector(InjectorParts{
      .events = make_x11_event_backend(),
      .apps = make_x11_app_source(),
      .input_sources = host_input_sources(),
      .clock = quillmere_base::Clock::system(),
      .key_target_pid = parse_key_target_pid(quillmere_base::env::var("QUILLMERE_INJECT_PID")),
      .own_pid = static_cast<std::int32_t>(getpid()),
  });
  return injector;
}

std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command) {
  return host_injector().handle_ime_command(command);
}

void handle_session_end() { host_injector().handle_session_end(); }

}  // namespace quillmere_input
