// The process-wide injector the host's input pipeline uses.
#include <unistd.h>

#include <quillmere_base/env.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input/linux.hpp"

namespace quillmere_input {

Injector& host_injector() {
  static Injector injector(InjectorParts{
      .events = make_x11_event_backend(),
      .apps = make_x11_app_source(),
      .input_sources = std::make_shared<NoInputSources>(),
      .clock = quillmere_base::Clock::system(),
      .key_target_pid = parse_key_target_pid(quillmere_base::env::var("QUILLMERE_INJECT_PID")),
      .own_pid = static_cast<std::int32_t>(getpid()),
  });
  return injector;
}

}  // namespace quillmere_input
