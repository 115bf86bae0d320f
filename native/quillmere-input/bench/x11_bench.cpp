// Events per second through the X11 backend, on an Xvfb the benchmark starts,
// with the test window taking the keys. Each batch ends with a round trip so
// the server has handled every event counted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "bench_session.hpp"

namespace {

using namespace quillmere_input;

using bench::session;

constexpr int kBatch = 64;

void round_trip(Injector& injector) { benchmark::DoNotOptimize(injector.pointer_position()); }

// One key press or release by scan code (modifier state checked before each).
void BM_ScanCodeKeys(benchmark::State& state) {
  auto& injector = session().injector;
  for (auto _ : state) {
    for (int i = 0; i < kBatch / 2; ++i) {
      (void)injector.inject_input({.scan_code = 0x1E, .direction = KeyDirection::Press});
      (void)injector.inject_input({.scan_code = 0x1E, .direction = KeyDirection::Release});
    }
    round_trip(injector);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ScanCodeKeys)->UseRealTime();

// One pointer move on the main display.
void BM_PointerMoves(benchmark::State& state) {
  auto& injector = session().injector;
  std::uint16_t x = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      x = static_cast<std::uint16_t>(x + 997);
      (void)injector.inject_mouse({.kind = MouseKind::Move, .x = x, .y = static_cast<std::uint16_t>(65535 - x)});
    }
    round_trip(injector);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PointerMoves)->UseRealTime();

// One Unicode character (a re-mapped spare key code, pressed and released).
void BM_UnicodeCharacters(benchmark::State& state) {
  auto& injector = session().injector;
  const std::u32string text(kBatch, U'한');
  for (auto _ : state) {
    (void)injector.inject_unicode(text);
    round_trip(injector);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UnicodeCharacters)->UseRealTime();

}  // namespace
