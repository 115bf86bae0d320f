#pragma once
// A host core over fakes for the engine's tests: the fake coordinator (REST,
// /presence, /signal), a signed-in session over an in-memory keychain, a
// media host and a power host that record what hosting asked of them, trust
// files in a temporary folder, scaled timings, and a run time of its own.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "bridge_recorder.hpp"
#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_host_core/host_core.hpp"
#include "quillmere_identity/sim/simulated_token_storage.hpp"
#include "quillmere_test/process.hpp"

namespace engine_test {

namespace fc = fake_coordinator;
using quillmere_host_core::HostCore;
using quillmere_host_core::HostCoreParts;
using quillmere_network::cloud_signaling::CloudSignalingConfig;

// Records every call; start_engine answers with the scripted error, if any,
// and waits while the start is held (a slow start).
class FakeMediaHost final : public quillmere_host_core::api::host::MediaHost {
 public:
  std::expected<std::shared_ptr<void>, std::string> start_engine(
      quillmere_host_core::api::host::NetworkProfile profile) override {
    std::unique_lock lock(mutex);
    profiles.push_back(profile);
    calls.push_back("start_engine");
    changed.notify_all();
    changed.wait(lock, [this] { return !hold_start; });
    if (start_error) return std::unexpected(*start_error);
    return std::make_shared<Engine>(engines);
  }
  void install_engine(std::shared_ptr<void> engine) override {
    std::lock_guard lock(mutex);
    calls.push_back("install_engine");
    installed = std::static_pointer_cast<Engine>(std::move(engine));
  }
  void release_start() {
    {
      std::lock_guard lock(mutex);
      hold_start = false;
    }
    changed.notify_all();
  }
  void spawn_lan_media(const std::string& address) override { record("spawn_lan_media " + address); }
  // The engine goes with its last reference: hosting's own and `closing`,
  // which stands for a session that is still closing when it is uninstalled.
  void uninstall_engine(std::function<void()> gone) override {
    std::shared_ptr<Engine> engine;
    {
      std::lock_guard lock(mutex);
      calls.push_back("uninstall_engine");
      engine = std::exchange(installed, nullptr);
      if (engine && keep_closing) closing = engine;
    }
    changed.notify_all();
    if (!engine) return gone();
    engine->gone = std::move(gone);
  }
  void set_viewer_state_listener(std::function<void(bool)> l) override {
    std::lock_guard lock(mutex);
    calls.push_back(l ? "listener set" : "listener cleared");
    listener = std::move(l);
  }
  std::expected<void, std::string> spawn_cloud_media_for_peer(CloudSignalingConfig config) override {
    std::lock_guard lock(mutex);
    calls.push_back("spawn_cloud_media " + config.peer_device_id.to_string());
    cloud.push_back(std::move(config));
    changed.notify_all();
    if (!engine_installed) return std::unexpected(std::string("host video engine not started"));
    return {};
  }

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  bool called(const std::string& call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // The viewer connects or disconnects, as the media side reports it.
  void viewer(bool connected) {
    std::function<void(bool)> l;
    {
      std::lock_guard lock(mutex);
      l = listener;
    }
    ASSERT_TRUE(l) << "no viewer-state listener installed";
    l(connected);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<quillmere_host_core::api::host::NetworkProfile> profiles;
  std::vector<CloudSignalingConfig> cloud;
  std::function<void(bool)> listener;
  std::optional<std::string> start_error;
  bool hold_start = false;
  std::atomic<bool> engine_installed{true};
  struct Engine {
    explicit Engine(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive)) { ++*this->alive; }
    ~Engine() {
      --*alive;
      if (gone) gone();
    }
    std::shared_ptr<std::atomic<int>> alive;
    std::function<void()> gone;
  };
  // Engines started and not yet destroyed.
  std::shared_ptr<std::atomic<int>> engines = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Engine> installed;
  bool keep_closing = false;
  std::shared_ptr<Engine> closing;
};

class FakePowerHost final : public quillmere_host_core::api::host::PowerHost {
 public:
  bool hold_awake(std::chrono::nanoseconds duration) override {
    holds.fetch_add(1);
    held_for = duration;
    return true;
  }
  bool displays_asleep() override { return displays_off.load(); }
  bool watch_system_sleep(std::function<void()> hook) override {
    std::lock_guard lock(mutex);
    on_sleep = std::move(hook);
    return watching;
  }
  // The system announces that it will sleep.
  void announce_sleep() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = on_sleep;
    }
    ASSERT_TRUE(hook);
    hook();
  }

  std::mutex mutex;
  std::function<void()> on_sleep;
  bool watching = true;
  std::atomic<bool> displays_off{false};
  std::atomic<int> holds{0};
  std::chrono::nanoseconds held_for{};
};

// Steady time is real (the engine's timers are scaled); the wall clock moves
// only when the test sets it, and every reading is counted, so a test can wait
// for the sleep watch's next tick.
class SteppedWallClock final : public quillmere_base::Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    read_.notify_all();
    return wall_;
  }
  bool sleep_until(TimePoint deadline, std::stop_token) override {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  void jump(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
  }
  // Waits for `count` more readings than there were when it was called.
  bool wait_reads(int count) const {
    std::unique_lock lock(mutex_);
    const auto target = reads_ + count;
    return read_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= target; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable read_;
  mutable long reads_ = 0;
  WallTime wall_ = WallTime(std::chrono::hours(24 * 365 * 50));
};

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr auto kExpiry = std::chrono::milliseconds(400);

  EngineFixture() {
    server.start();
    store = std::make_shared<quillmere_identity::sim::SimulatedTokenStorage>();
    session_ = std::make_unique<quillmere_identity::auth::AuthSession>(server.base_url(), store);
    quillmere_host_core::testing::PortRecorder::instance().install();
  }

  ~EngineFixture() override {
    // The run time stops before the core goes: its tasks refer to the core.
    runtime.stop();
    runtime.join();
    // The fake coordinator's server stops before its state goes: its handlers
    // refer to the identity API and the relay, which are destroyed first.
    server.stop();
  }

  // A host core over the fakes; call after adjusting timing.
  HostCore& make_core() {
    HostCoreParts parts;
    parts.session = [this](const std::optional<std::string>&) { return *session_; };
    parts.media = media;
    parts.power = power;
    parts.trust_folder = data.path() / "quillmere";
    parts.clock = clock;
    parts.timing = timing;
    parts.prompt_expiry = kExpiry;
    core.emplace(std::move(parts));
    return *core;
  }

  // Signs the session in and registers this host at the coordinator; its device id.
  std::string sign_in(const std::string& email = "Owner@Example.com") {
    const auto tokens = coordinator.issue_tokens();
    EXPECT_TRUE(store->set("access_token", tokens.access_token));
    EXPECT_TRUE(store->set("refresh_token", tokens.refresh_token));
    if (!email.empty()) {
      EXPECT_TRUE(store->set("email", email));
    }
    auto registered = run(session_->register_this_device("Host", quillmere_identity::device::kThisPlatform, "host"));
    EXPECT_TRUE(registered) << (registered ? "" : registered.error().to_string());
    return registered ? registered->id.to_string() : std::string();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // As the bridge runs an async call: on a strand of the runtime.
    return boost::asio::co_spawn(boost::asio::make_strand(runtime), std::move(task), boost::asio::use_future).get();
  }

  const quillmere_identity::auth::AuthSession& session() const { return *session_; }

  quillmere_test::TempDir data;
  boost::asio::thread_pool runtime{4};
  fc::Server server;
  fc::IdentityApi coordinator{server};
  fc::SignalRelay relay{server};
  std::shared_ptr<quillmere_identity::sim::SimulatedTokenStorage> store;
  std::unique_ptr<quillmere_identity::auth::AuthSession> session_;
  std::shared_ptr<FakeMediaHost> media = std::make_shared<FakeMediaHost>();
  std::shared_ptr<FakePowerHost> power = std::make_shared<FakePowerHost>();
  std::shared_ptr<SteppedWallClock> clock = std::make_shared<SteppedWallClock>();
  quillmere_host_core::api::host::EngineTiming timing;
  quillmere_base::log::Capture capture;
  std::optional<HostCore> core;
};

}  // namespace engine_test
