// Hosting start and stop over a fake media host: the modes and their
// defaults, the no-op second start, a failing video engine, and what a stop
// tears down; the control-address check and the query encoder.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine_fixture.hpp"
#include "quillmere_network/lan_auth.hpp"

namespace {

using namespace engine_test;
namespace host = quillmere_host_core::api::host;
namespace qb = quillmere_bridge;
using quillmere_host_core::testing::PortRecorder;
using Profile = host::NetworkProfile;

class HostEngine : public EngineFixture {
 protected:
  void SetUp() override { make_core(); }

  host::ApiResult<void> start(std::optional<std::string> control, std::optional<std::string> media_address,
                              std::optional<std::string> profile, std::optional<std::string> mode) {
    return run(core->engine.start_host_session(control, media_address, profile, mode));
  }

  bool media_called(const std::string& call) {
    return quillmere_test::wait_until([&] { return media->called(call); });
  }

  // A stop that the test does not wait for on the spot.
  std::future<host::ApiResult<void>> stop_async() {
    return boost::asio::co_spawn(boost::asio::make_strand(runtime), core->engine.stop_host_session(),
                                 boost::asio::use_future);
  }
};

TEST_F(HostEngine, DefaultsStartTheLanModeAndASecondStartChangesNothing) {
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(core->engine.is_host_running());
  EXPECT_TRUE(core->engine.lan_signaling_enabled());
  ASSERT_TRUE(media_called("spawn_lan_media 127.0.0.1:9848"));
  EXPECT_EQ(media->profiles, std::vector<Profile>{Profile::Lan});
  EXPECT_TRUE(capture.contains("LAN signaling enabled on 127.0.0.1:9848"));
  EXPECT_FALSE(capture.contains("is not loopback"));

  // Running: other arguments are ignored, also another mode.
  ASSERT_TRUE(start("10.0.0.5:9847", "0.0.0.0:9848", "cellular", "cloud"));
  EXPECT_TRUE(core->engine.lan_signaling_enabled());
  std::lock_guard lock(media->mutex);
  EXPECT_EQ(media->profiles.size(), 1u);
}

TEST_F(HostEngine, TheUisArgumentsStartTheCoordinatorModeWithoutALanSocket) {
  ASSERT_TRUE(start("127.0.0.1:9847", "0.0.0.0:9848", " Balanced ", "cloud"));
  EXPECT_FALSE(core->engine.lan_signaling_enabled());
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return capture.contains("cloud signaling mode — WebRTC starts on session approval"); }));
  EXPECT_FALSE(media->called("spawn_lan_media 0.0.0.0:9848"));
  EXPECT_EQ(media->profiles, std::vector<Profile>{Profile::Balanced});
}

TEST_F(HostEngine, AnUnknownModeIsRefusedAsWrittenAndChangesNothing) {
  for (const std::string mode : {"LAN", " lan", "relay", ""}) {
    const auto refused = start(std::nullopt, std::nullopt, std::nullopt, mode);
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error(), "unknown signaling mode: " + mode);
  }
  EXPECT_FALSE(core->engine.is_host_running());
  EXPECT_TRUE(core->engine.lan_signaling_enabled());
  std::lock_guard lock(media->mutex);
  EXPECT_TRUE(media->calls.empty());
}

TEST_F(HostEngine, AFailingVideoEngineLeavesHostingStoppedAndSaysWhy) {
  media->start_error = "capture/encode pipeline: no display";
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return !core->engine.is_host_running(); }));
  EXPECT_TRUE(capture.contains("host video engine failed: capture/encode pipeline: no display"));
  EXPECT_FALSE(media->called("spawn_lan_media 127.0.0.1:9848"));

  // The next start tries again from scratch.
  media->start_error.reset();
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  EXPECT_TRUE(media_called("spawn_lan_media 127.0.0.1:9848"));
}

TEST_F(HostEngine, StopTearsDownTheEngineRevokesKeysAndReportsADisconnect) {
  const auto port = PortRecorder::instance().open_port();
  core->viewers.add_stream(host::ViewerSink(port));
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  ASSERT_TRUE(media_called("spawn_lan_media 127.0.0.1:9848"));
  core->viewers.set_pending_peer_name("Mini");
  media->viewer(true);
  EXPECT_TRUE(core->viewers.is_viewer_connected());
  core->viewers.set_pending_peer_name("Tab");  // approved, never came
  const auto key = quillmere_network::lan_auth::SessionKey::from_hex(
      quillmere_host_core::api::session_approval::authorize_viewer_key());

  ASSERT_TRUE(run(core->engine.stop_host_session()));
  EXPECT_FALSE(core->engine.is_host_running());
  EXPECT_FALSE(core->viewers.is_viewer_connected());
  EXPECT_FALSE(quillmere_network::lan_auth::authorized_key(key->id()));
  EXPECT_TRUE(media->called("uninstall_engine"));
  EXPECT_TRUE(media->called("listener cleared"));

  // The stale name does not label the next viewer; a stop with nothing running still reports.
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  media->viewer(true);
  ASSERT_TRUE(run(core->engine.stop_host_session()));
  std::vector<qb::ViewerConnectionEventDto> events;
  for (const auto& message : PortRecorder::instance().messages(port)) {
    qb::Reader in{std::span<const std::uint8_t>(message).subspan(1)};
    qb::ViewerConnectionEventDto event;
    ASSERT_TRUE(qb::decode(in, event));
    events.push_back(event);
  }
  using E = qb::ViewerConnectionEventDto;
  // A start first clears what an earlier session left, which reports a disconnect as well.
  EXPECT_EQ(events, (std::vector<E>{{false, std::nullopt},
                                    {false, std::nullopt},
                                    {true, "Mini"},
                                    {false, std::nullopt},
                                    {false, std::nullopt},
                                    {true, std::nullopt},
                                    {false, std::nullopt}}));
}

// A quit exits as soon as the stop returns: the stop waits until the engine
// is gone, also while a closing session still holds it.
TEST_F(HostEngine, StopReturnsOnlyOnceTheEngineIsGone) {
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  ASSERT_TRUE(media_called("spawn_lan_media 127.0.0.1:9848"));
  {
    std::lock_guard lock(media->mutex);
    media->keep_closing = true;
  }
  // The stop runs on a context of the test's own: once that context has no
  // handler left to run, the stop has gone as far as it can without the
  // engine going, however slow the machine.
  boost::asio::io_context caller;
  auto stopped = boost::asio::co_spawn(caller, core->engine.stop_host_session(), boost::asio::use_future);
  caller.poll();
  ASSERT_TRUE(media->called("uninstall_engine"));
  EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the stop returned while the engine was still there";
  EXPECT_TRUE(core->engine.is_host_running());
  {
    std::lock_guard lock(media->mutex);
    media->closing.reset();  // the session has closed
  }
  caller.restart();
  caller.run_for(std::chrono::seconds(30));
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the stop never returned";
  ASSERT_TRUE(stopped.get());
  EXPECT_FALSE(core->engine.is_host_running());
}

// A stop while the video engine is still starting: the stopped hosting must
// not install that engine or serve the LAN socket once the start completes.
TEST_F(HostEngine, AStopDuringASlowEngineStartLeavesNothingRunning) {
  {
    std::lock_guard lock(media->mutex);
    media->hold_start = true;
  }
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  ASSERT_TRUE(media_called("start_engine"));
  auto stopped = stop_async();
  media->release_start();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop never returned";
  ASSERT_TRUE(stopped.get());
  // Whatever the aborted start does, it does with the engine it started.
  EXPECT_TRUE(
      quillmere_test::wait_until([&] { return media->engines->load() == 0 || media->called("install_engine"); }));
  EXPECT_FALSE(media->called("install_engine"));
  EXPECT_FALSE(media->called("spawn_lan_media 127.0.0.1:9848"));
  EXPECT_FALSE(core->engine.is_host_running());
}

// A closing session that keeps holding the engine must not hang a quit: the
// stop waits for the engine only so long, says so and goes on.
TEST_F(HostEngine, StopGivesUpWaitingForAnEngineStillHeldAfterItsLimit) {
  timing.engine_gone_limit = std::chrono::milliseconds(200);
  make_core();
  ASSERT_TRUE(start(std::nullopt, std::nullopt, std::nullopt, "lan"));
  ASSERT_TRUE(media_called("spawn_lan_media 127.0.0.1:9848"));
  {
    std::lock_guard lock(media->mutex);
    media->keep_closing = true;
  }
  auto stopped = stop_async();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the stop never returned";
  ASSERT_TRUE(stopped.get());
  EXPECT_FALSE(core->engine.is_host_running());
  EXPECT_TRUE(capture.contains("video engine still held after 0.2 s — hosting stops without waiting for it"));
  std::lock_guard lock(media->mutex);
  media->closing.reset();
}

TEST(ControlAddress, OnlyLoopbackSocketAddressesAreKept) {
  quillmere_base::log::Capture capture;
  for (const std::string kept : {"127.0.0.1:9847", "127.8.9.10:1", "[::1]:9847"}) {
    EXPECT_EQ(host::loopback_control_addr(kept), kept);
  }
  EXPECT_FALSE(capture.contains("is not loopback"));
  EXPECT_EQ(host::loopback_control_addr(std::nullopt), "127.0.0.1:9847");
  for (const std::string refused : {"10.0.0.5:9847", "localhost:9847", "127.0.0.1", "127.0.0.1:99999", "[::2]:9847"}) {
    EXPECT_EQ(host::loopback_control_addr(refused), "127.0.0.1:9847") << refused;
    EXPECT_TRUE(capture.contains("control socket " + refused + " is not loopback; using 127.0.0.1:9847")) << refused;
  }
}

TEST(UrlEncode, UnreservedStaysAndEveryOtherByteIsEscaped) {
  EXPECT_EQ(host::url_encode("a b+c/é"), "a%20b%2Bc%2F%C3%A9");
  EXPECT_EQ(host::url_encode("AZaz09-._~"), "AZaz09-._~");
}

}  // namespace
