// Data-channel throughput and round-trip time on loopback, against headless
// Chromium (which echoes every message): the figures include the peer's work,
// as a viewer session would. One connection serves every benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "quillmere_test/viewer_peer.hpp"
#include "quillmere_webrtc/peer_connection.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_webrtc;
using quillmere_test::ViewerKind;
using quillmere_test::ViewerPeer;

// Shared state for both benchmarks: the mutex guards echoes and open, which the channel handlers
// update on the network thread, and changed wakes any waiter in start() or wait_echoes().
struct Session {
  std::unique_ptr<ViewerPeer> viewer;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> ctrl;
  std::mutex mutex;
  std::condition_variable changed;
  // Counts every message received on ctrl and is never reset, so each wait asks for the current
  // count plus what it just sent.
  std::uint64_t echoes = 0;
  bool open = false;

  bool start() {
    if (!ViewerPeer::available(ViewerKind::Chromium)) return false;
    viewer = std::make_unique<ViewerPeer>(ViewerKind::Chromium);
    // The offer is sent only after the viewer reports "ready".
    if (!viewer->wait_for("ready", 30s)) return false;
    Configuration config;
    config.local_addresses = {"127.0.0.1"};
    pc = *PeerConnection::create(config);
    ctrl = *pc->create_data_channel("ctrl");
    ctrl->on_open([this] {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    });
    ctrl->on_message([this](const DataChannelMessage&) {
      std::lock_guard lock(mutex);
      ++echoes;
      changed.notify_all();
    });
    (void)pc->set_local_description(*pc->create_offer());
    std::this_thread::sleep_for(200ms);  // host candidates on loopback are ready at once
    viewer->send({{"type", "offer"}, {"sdp", pc->local_description()->sdp}});
    auto answer = viewer->wait_for("answer", 20s);
    if (!answer || !pc->set_remote_description({SdpType::Answer, (*answer)["sdp"]})) return false;
    // Applies remote candidates until none arrives within 100 ms; any that come later are never
    // added. Each is given the index 0.
    while (auto c = viewer->wait_for("candidate", 100ms)) {
      (void)pc->add_remote_candidate({(*c)["candidate"], (*c).value("sdpMid", ""), 0});
    }
    std::unique_lock lock(mutex);
    // Fails if the channel has not opened within 20 s.
    return changed.wait_for(lock, 20s, [&] { return open; });
  }

  bool wait_echoes(std::uint64_t count) {
    std::unique_lock lock(mutex);
    // The predicate makes the wait return at once if the echoes came before the call, and it
    // ignores spurious wakeups; returns false after 30 s.
    return changed.wait_for(lock, 30s, [&] { return echoes >= count; });
  }
};

Session& session() {
  // Built once on first use and never deleted, so every benchmark shares one connection. A failed
  // start is not retried: ctrl is cleared so that each benchmark skips.
  static Session* s = [] {
    auto* fresh = new Session();
    if (!fresh->start()) fresh->ctrl.reset();
    return fresh;
  }();
  return *s;
}

// Messages of 100 bytes, 1,000 in flight at a time, each echoed back.
void BM_DataChannelMessagesPerSecond(benchmark::State& state) {
  Session& s = session();
  if (!s.ctrl) {
    state.SkipWithError("no Chromium session");
    return;
  }
  // The argument is the message size, 100 or 1200 bytes.
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    std::uint64_t target;
    {
      std::lock_guard lock(s.mutex);
      // Read under the lock because the message handler increments echoes on another thread; with
      // echoes at 5000, the target is 6000.
      target = s.echoes + 1000;
    }
    // Send results are discarded; a lost send shows up only as a missing echo after 30 s.
    for (int i = 0; i < 1000; ++i) (void)s.ctrl->send(payload);
    if (!s.wait_echoes(target)) {
      state.SkipWithError("echoes missing");
      return;
    }
  }
  // Each message crosses the link twice (out and echoed back).
  state.SetItemsProcessed(state.iterations() * 2000);
  // For example, 10 iterations at 1200 bytes give 10 × 2000 × 1200 = 24,000,000 bytes.
  state.SetBytesProcessed(state.iterations() * 2000 * state.range(0));
}
BENCHMARK(BM_DataChannelMessagesPerSecond)->Arg(100)->Arg(1200)->UseRealTime()->Unit(benchmark::kMillisecond);

// One message out, its echo back, one at a time.
void BM_DataChannelRoundTrip(benchmark::State& state) {
  Session& s = session();
  if (!s.ctrl) {
    state.SkipWithError("no Chromium session");
    return;
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t target;
    {
      std::lock_guard lock(s.mutex);
      target = s.echoes + 1;
    }
    (void)s.ctrl->send("ping");
    if (!s.wait_echoes(target)) {
      state.SkipWithError("echo missing");
      return;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  // With 500 samples, p50 is index 250 and p95 is index 475.
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p95_us"] = samples[samples.size() * 95 / 100];
}
// The fixed 500 iterations give each percentile the same sample count on every run.
BENCHMARK(BM_DataChannelRoundTrip)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
