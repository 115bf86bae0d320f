// Framing throughput of viewer input and host events on the "ctrl"/"ptr" channels.
#include <benchmark/benchmark.h>

#include "quillmere_network/wire.hpp"

using namespace quillmere_protocol;

namespace {

// Built once outside the timed loops, so each benchmark measures only framing, not event
// construction.
const InputEvent kMouse = input::MouseEvent{input::MouseKind::Move, 31000, 22000, input::MouseButton::Left, 0, 0, 1'700'000'000'000};
const InputEvent kKey = input::ScanCodeEvent{0xE048, input::KeyDirection::Press, 1, 1'700'000'000'000};

void BM_EncodeInputFrame(benchmark::State& state) {
  // DoNotOptimize keeps each encoded result observable, so the encode call cannot be optimized
  // away.
  for (auto _ : state) benchmark::DoNotOptimize(quillmere_network::wire::encode_input_event(kMouse));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeInputFrame);

void BM_DecodeInputFrame(benchmark::State& state) {
  // The frame is encoded once before timing, so only decoding is measured; the dereference assumes
  // that encoding succeeds.
  const Bytes frame = *quillmere_network::wire::encode_input_event(kKey);
  for (auto _ : state) benchmark::DoNotOptimize(quillmere_network::wire::decode_input_event(frame));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeInputFrame);

void BM_EncodeCursorShape(benchmark::State& state) {
  const HostEvent shape = CursorShape{0xDEADBEEF, Bytes(4096, 0x5A), 32, 32, 4, 4};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = quillmere_network::wire::encode_host_event(shape);
    bytes += frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeCursorShape);

}  // namespace
