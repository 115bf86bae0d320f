#pragma once
// The input benchmarks' one Xvfb, test window and injector, started at first
// use and shared by every benchmark of the binary.
#include <unistd.h>

#include <quillmere_base/clock.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input/linux.hpp"
#include "x11_fixture.hpp"

namespace quillmere_input::bench {

struct Session {
  Session()
      : window(xvfb.display(), QM_INPUT_TEST_WINDOW),
        injector(InjectorParts{.events = make_x11_event_backend(xvfb.display()),
                               .apps = make_x11_app_source(xvfb.display()),
                               .clock = quillmere_base::Clock::system(),
                               .own_pid = static_cast<std::int32_t>(getpid())}) {}
  quillmere_test::XvfbServer xvfb{1920, 1080};
  testing::TestWindow window;
  Injector injector;
};

inline Session& session() {
  static Session s;
  return s;
}

}  // namespace quillmere_input::bench
