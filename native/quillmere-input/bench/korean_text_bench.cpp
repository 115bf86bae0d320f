// Korean text through the X11 backend, on an Xvfb the benchmark starts, with
// the test window taking the keys.
//
// Every Hangul syllable is typed through a spare key code re-mapped to it, and
// re-mappings are spaced out (clients read a changed key map lazily), so new
// syllables are what a long text pays for; syllables still on a spare cost an
// ordinary key press. The second benchmark reads the pointer the way the cursor
// forwarder does while such a text is typed: a read must never wait for the
// typing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <quillmere_base/utf8.hpp>

#include "bench_session.hpp"

namespace {

using namespace quillmere_input;
using Clock = std::chrono::steady_clock;

using bench::session;

// Everyday Korean prose, cycled to the length asked for: common syllables
// come back often, as in real text, and rarer ones do not.
std::string korean_text(std::size_t characters) {
  static const std::u32string prose =
      U"오늘 아침에는 비가 조금 내렸지만 오후에는 하늘이 맑아져서 공원에 산책을 나갔다. "
      U"회의 자료는 내일 오전까지 정리해서 팀원들에게 보내 주시면 감사하겠습니다. "
      U"새로 문을 연 식당은 음식이 깔끔하고 가격도 적당해서 손님이 끊이지 않는다. "
      U"이번 주말에는 가족과 함께 바닷가에 가서 조용히 쉬고 싶다는 생각이 들었다. "
      U"프로그램을 다시 설치한 뒤에도 같은 오류가 나타나면 설정 파일을 확인해 보세요. ";
  std::u32string text;
  while (text.size() < characters) text += prose;
  text.resize(characters);
  return quillmere_base::utf8::from_u32(text);
}

std::size_t distinct_characters(const std::string& utf8) {
  const auto text = quillmere_base::utf8::to_u32(utf8);
  return std::set<char32_t>(text.begin(), text.end()).size();
}

// Waits until the window has seen `count` characters, so the next run starts
// with nothing in flight.
void drain(testing::TestWindow& window, std::size_t count) { benchmark::DoNotOptimize(window.typed(count)); }

// One InsertText of 2,000 characters.
void BM_KoreanInsertText(benchmark::State& state) {
  auto& s = session();
  const std::string text = korean_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!s.injector.inject_text(text)) state.SkipWithError("typing failed");
    state.PauseTiming();
    drain(s.window, static_cast<std::size_t>(state.range(0)));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["distinct_chars"] = static_cast<double>(distinct_characters(text));
}
BENCHMARK(BM_KoreanInsertText)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// pointer_position read every 16 ms while a 500-syllable InsertText is typed:
// the time of each read, p50, p99 and the slowest.
void BM_PointerReadsWhileTyping(benchmark::State& state) {
  auto& s = session();
  const std::string text = korean_text(500);
  std::vector<double> reads_ms;
  for (auto _ : state) {
    std::atomic<bool> typing = true;
    std::thread typist([&] {
      (void)s.injector.inject_text(text);
      typing = false;
    });
    while (typing) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(s.injector.pointer_position());
      reads_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::this_thread::sleep_until(start + std::chrono::milliseconds(16));
    }
    typist.join();
    state.PauseTiming();
    drain(s.window, 500);
    state.ResumeTiming();
  }
  if (reads_ms.empty()) return;
  std::sort(reads_ms.begin(), reads_ms.end());
  auto at = [&](double share) { return reads_ms[static_cast<std::size_t>(share * (reads_ms.size() - 1))]; };
  state.counters["reads"] = static_cast<double>(reads_ms.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = reads_ms.back();
}
BENCHMARK(BM_PointerReadsWhileTyping)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
