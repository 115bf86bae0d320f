// The background mesh against the fake coordinator in scaled time:
// registration with its one forced refresh, the three tasks and their
// replacement, presence and the signalling listener, sleep notices, wakes
// read from the wall clock, and dark-wake checks.
#include <gtest/gtest.h>

#include "api/signaling_listener.hpp"
#include "engine_fixture.hpp"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
namespace host = quillmere_host_core::api::host;
namespace qb = quillmere_bridge;
using quillmere_host_core::testing::PortRecorder;

const std::string kViewer = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kRequest = "11111111-2222-4333-8444-555555555555";

// Each case measures its gap from the construction time, and the table fixes the threshold. 9990ms
// is no wake, while exactly 10s is one, so the bound is inclusive. A negative gap, a clock set
// back, is never a wake. The second check in each case adds 2s after the first tick and must be
// false, because woke() takes the time it was given as its new reference, including after a wake.
TEST(SleepWatch, AWakeIsAWallClockGapOfTenSecondsOrMore) {
  // Starting 1000h after the epoch leaves room for the -30s case to land before start without
  // going below the epoch.
  const auto start = std::chrono::system_clock::time_point{} + 1000h;
  struct Case {
    std::chrono::milliseconds gap;
    bool wake;
  };
  for (const auto& [gap, wake] : {Case{2s, false}, Case{9990ms, false}, Case{10s, true}, Case{3600s, true},
                                  Case{-30s, false}}) {
    // Each case gets a fresh watch, so its first woke() compares against start alone and earlier
    // cases have no effect.
    host::SleepWatch watch(start);
    EXPECT_EQ(watch.woke(start + gap), wake) << gap.count();
    EXPECT_FALSE(watch.woke(start + gap + 2s)) << "the tick is the new reference";
  }
}

// The decoder reads its fields from the nested "message" object. The top-level from_device_id "x"
// and the unknown "extra" key do not stop decoding. For from_platform, both a missing field and
// JSON null give nullopt, and only a string is kept.
TEST(SignalEnvelope, OnlyWellFormedSessionRequestsDecode) {
  // This is a shared fragment of request_id and from_device_id, spliced into every envelope below
  // so that only the field under test varies.
  const std::string request = R"("request_id":")" + kRequest + R"(","from_device_id":")" + kViewer + R"(")";
  auto decoded = host::decode_session_request(
      R"({"from_device_id":"x","message":{"type":"session_request",)" + request +
      R"(,"from_display_name":"Mini","extra":1}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->request_id.to_string(), kRequest);
  EXPECT_EQ(decoded->from_display_name, "Mini");
  EXPECT_EQ(decoded->from_platform, std::nullopt);
  decoded = host::decode_session_request(R"({"message":{"type":"session_request",)" + request +
                                         R"(,"from_display_name":"Mini","from_platform":null}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->from_platform, std::nullopt);
  decoded = host::decode_session_request(R"({"message":{"type":"session_request",)" + request +
                                         R"(,"from_display_name":"Mini","from_platform":"macos"}})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->from_platform, "macos");

  // Each envelope must decode to nothing. The cases are: a non-request message type, a missing
  // display name, a request_id that does not parse as a UUID, a non-string from_platform, a
  // request that is not nested under "message", a top-level array, and truncated JSON.
  for (const std::string& ignored : {
           std::string(R"({"message":{"type":"offer","sdp":"v=0"}})"),
           std::string(R"({"message":{"type":"session_request",)") + request + "}}",  // no display name
           std::string(R"({"message":{"type":"session_request","request_id":"7","from_device_id":")") + kViewer +
               R"(","from_display_name":"Mini"}})",
           std::string(R"({"message":{"type":"session_request",)") + request +
               R"(,"from_display_name":"Mini","from_platform":3}})",
           std::string(R"({"type":"session_request"})"), std::string("[1,2]"), std::string("{"),
       }) {
    EXPECT_FALSE(host::decode_session_request(ignored)) << ignored;
  }
  // The registration text is compared byte for byte, so the key order (device_id, then type) and
  // the absence of spaces are part of what the coordinator receives.
  EXPECT_EQ(host::register_message(*quillmere_identity::Uuid::parse(kViewer)),
            R"({"device_id":")" + kViewer + R"(","type":"register"})");
}

// The fixture shrinks every mesh timing to milliseconds, so back-offs, heartbeats and silence
// limits play out inside a test. A 100ms heartbeat against a 2s silence limit means a live
// connection is never taken for a silent one. The 400ms awake_limit is what reopens the mesh after
// a sleep notice.
class Mesh : public EngineFixture {
 protected:
  Mesh() {
    timing.sleep_tick = 20ms;
    timing.dark_wake_check = 300ms;
    timing.awake_limit = 400ms;
    timing.presence_backoff = 100ms;
    timing.signaling_backoff = 100ms;
    timing.presence = {.heartbeat_period = 100ms, .silence_limit = 2s};
    timing.listener_ping = 100ms;
    timing.listener_silence = 2s;
  }

  // This passes the name "Workstation", which the replacement test later reads back through
  // device_name().
  host::ApiResult<std::string> start_mesh() {
    return run(core->engine.start_mesh_background(std::nullopt, std::string("Workstation")));
  }

  // This counts only the sessions still open. Closed sessions stay in the coordinator's list, so
  // the list size counts every presence connection ever made.
  std::size_t open_presence() {
    std::size_t open = 0;
    for (const auto& session : coordinator.presence_sessions()) open += session->open() ? 1 : 0;
    return open;
  }

  // Both connections of the mesh are up exactly once at the coordinator.
  bool connected_once(const std::string& device) {
    // Tasks from a replaced start that failed to close their connections would leave a count of 2
    // here, and the wait would time out.
    return quillmere_test::wait_until([&] { return open_presence() == 1 && relay.connections(device) == 1; });
  }
  bool disconnected(const std::string& device) {
    return quillmere_test::wait_until([&] { return open_presence() == 0 && relay.connections(device) == 0; });
  }
  bool logged(const std::string& line) {
    return quillmere_test::wait_until([&] { return capture.contains(line); });
  }
  // This is an exact match on the whole message, unlike capture.contains, which also accepts a
  // substring. It lets a test prove that a line was written exactly once.
  std::size_t count(const std::string& line) {
    std::size_t n = 0;
    for (const auto& record : capture.records()) n += record.message == line ? 1 : 0;
    return n;
  }
  // This counts requests by exact path across all methods. The counts are cumulative for the whole
  // fixture, so callers subtract an earlier reading.
  std::size_t requests(const std::string& path) {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.path == path ? 1 : 0;
    return n;
  }
};

// The core is built without sign_in, so there is no session, and the start fails before any task
// runs.
TEST_F(Mesh, SignedOutTheMeshDoesNotStart) {
  make_core();
  const auto refused = start_mesh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not logged in");
  EXPECT_EQ(core->engine.mesh_tasks_running(), 0);
}

// The first start tries the device listing, gets 401, refreshes once, lists again, gets the second
// scripted 401, and returns that error. The second start sees only one 401, so the listing after
// its refresh succeeds. The refresh total rises from 1 to 2, which shows that each start forces at
// most one refresh.
TEST_F(Mesh, ARefusedRegistrationIsRetriedOnceAfterOneForcedRefresh) {
  sign_in();  // registered: a registration checks the coordinator's device list first
  make_core();
  // sign_in already listed the devices once, so the count is taken from here.
  const auto listed_before = requests("/devices");
  server.script("GET", "/devices", {.status = 401, .body = R"({"error":"unauthorized"})"}, 2);
  const auto refused = start_mesh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(API error (401): {"error":"unauthorized"})");
  EXPECT_EQ(requests("/devices") - listed_before, 2u);
  EXPECT_EQ(requests("/auth/refresh"), 1u);
  EXPECT_EQ(core->engine.mesh_tasks_running(), 0);

  server.script("GET", "/devices", {.status = 401, .body = R"({"error":"unauthorized"})"}, 1);
  EXPECT_TRUE(start_mesh());
  EXPECT_EQ(requests("/auth/refresh"), 2u);
}

TEST_F(Mesh, ASecondStartReplacesTheTasksAndOnlinePassesThroughTheFirstAcknowledgement) {
  const auto device = sign_in();
  make_core();
  // With acknowledgements withheld, heartbeats still flow. This shows is_mesh_online follows the
  // coordinator's acknowledgement, not the open connection.
  coordinator.set_presence_ack(false);
  const auto first = start_mesh();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, device);
  ASSERT_TRUE(connected_once(device));
  ASSERT_TRUE(coordinator.wait_heartbeats(2));
  EXPECT_FALSE(core->engine.is_mesh_online());  // heard, never acknowledged

  coordinator.set_presence_ack(true);
  // A second start returns the same device id. The three tasks and single connections checked
  // after it show that the first start's tasks were replaced rather than joined.
  const auto second = start_mesh();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.is_mesh_online(); }));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.mesh_tasks_running() == 3; }));
  EXPECT_TRUE(connected_once(device));
  EXPECT_EQ(core->engine.device_name(), "Workstation");

  // The coordinator ends presence: offline at once, back after the back-off and the next acknowledgement.
  coordinator.presence_sessions().back()->close();
  EXPECT_TRUE(logged("presence closed by the coordinator; reconnecting in 5s"));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.is_mesh_online(); }));

  // Stopping the host session also takes the mesh down. Online is false as soon as the stop
  // returns, while the connections and tasks go away shortly after, hence the waits.
  ASSERT_TRUE(run(core->engine.stop_host_session()));
  EXPECT_FALSE(core->engine.is_mesh_online());
  EXPECT_TRUE(disconnected(device));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.mesh_tasks_running() == 0; }));
}

TEST_F(Mesh, ASleepNoticeClosesBothConnectionsUntilTheAwakeLimitReopensThem) {
  const auto device = sign_in();
  make_core();
  ASSERT_TRUE(start_mesh());
  ASSERT_TRUE(connected_once(device));
  ASSERT_TRUE(quillmere_test::wait_until([&] { return core->engine.is_mesh_online(); }));
  // A pointer to the pre-sleep session is kept, because after the reopen the list's last entry is
  // a different session.
  const auto first_presence = coordinator.presence_sessions().back();
  // The registration count before the notice lets the reopened signalling connection be told apart
  // by a count one higher.
  const auto registered_before = relay.registrations(device);

  // The asleep flag is set by the time announce_sleep returns; the check on the next line does not
  // wait.
  power->announce_sleep();
  EXPECT_TRUE(core->engine.asleep());
  // Closed at the coordinator (a closed session stays closed, so this holds
  // also when the awake limit reopened the mesh before the test looked).
  ASSERT_TRUE(quillmere_test::wait_until([&] { return !first_presence->open(); }));
  // The machine did not sleep after all: both come back by themselves, each
  // with a new connection, and no wake was involved.
  ASSERT_TRUE(relay.wait_registrations(device, registered_before + 1));
  EXPECT_TRUE(connected_once(device));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.is_mesh_online(); }));
  EXPECT_FALSE(core->engine.asleep());
  // A reopen driven by the awake limit leaves the wake counter at zero, so it is not treated as a
  // wake.
  EXPECT_EQ(core->engine.wake_generation(), 0u);
  EXPECT_EQ(count("Mac is going to sleep — presence closed"), 1u);
}

TEST_F(Mesh, AWallClockJumpOfTenSecondsIsAWakeThatReconnectsAtOnce) {
  const auto device = sign_in();
  make_core();
  ASSERT_TRUE(start_mesh());
  ASSERT_TRUE(connected_once(device));
  const auto presence_before = coordinator.presence_sessions().size();

  // A 9s jump is below the 10s threshold.
  clock->jump(9s);
  ASSERT_TRUE(clock->wait_reads(2));  // the next tick has seen it
  // Without waiting for the clock reads, a zero here could simply mean the tick had not yet run.
  EXPECT_EQ(core->engine.wake_generation(), 0u);

  // The watch measures from the last tick's reading, so this jump alone must reach the threshold.
  // The earlier 9s does not add to it.
  clock->jump(10s);
  EXPECT_TRUE(logged("Mac woke from sleep — staying awake 60s to reconnect (hold=true)"));
  // The wake is counted just after that line is written.
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.wake_generation() == 1; }));
  // The power hold is taken for the 60s that the wake log line announces.
  EXPECT_EQ(power->held_for, std::chrono::seconds(60));
  EXPECT_TRUE(logged("Mac woke from sleep — reconnecting presence now"));
  EXPECT_TRUE(logged("Mac woke from sleep — reconnecting signaling now"));
  // Reconnected without a back-off: a new presence connection, and the old one is gone.
  ASSERT_TRUE(quillmere_test::wait_until([&] { return coordinator.presence_sessions().size() > presence_before; }));
  EXPECT_TRUE(connected_once(device));
}

TEST_F(Mesh, ADarkWakeClosesTheConnectionsUnlessAViewerIsConnectedOrALaterWakeCame) {
  timing.dark_wake_check = 1s;  // the second of two quick wakes must come first
  timing.awake_limit = 60s;     // stays closed for the test's look
  const auto device = sign_in();
  make_core();
  // With the displays reported off, only a connected viewer can make the dark-wake check keep the
  // connections open.
  power->displays_off = true;
  ASSERT_TRUE(start_mesh());
  ASSERT_TRUE(connected_once(device));

  // The viewer connects before the first jump, so wake 1's check finds it and leaves the mesh
  // awake.
  core->viewers.on_viewer_state_changed(true);
  clock->jump(30s);
  EXPECT_TRUE(logged("dark-wake check of wake 1: a viewer is connected or a display is on"));
  EXPECT_FALSE(core->engine.asleep());

  // Two wakes: the first one's check is stale when it fires.
  core->viewers.on_viewer_state_changed(false);
  clock->jump(30s);
  ASSERT_TRUE(quillmere_test::wait_until([&] { return core->engine.wake_generation() == 2; }));
  clock->jump(30s);
  EXPECT_TRUE(logged("dark-wake check of wake 2: superseded by a later wake or mesh"));
  EXPECT_TRUE(logged("dark wake ending with no viewer — closing presence before the Mac sleeps again"));
  // Only the newest wake's check closes the connections; the superseded check closes nothing.
  EXPECT_EQ(count("dark wake ending with no viewer — closing presence before the Mac sleeps again"), 1u);
  EXPECT_TRUE(quillmere_test::wait_until([&] { return core->engine.asleep(); }));  // marked just after the line
  EXPECT_TRUE(disconnected(device));
}

// A check armed during wake 1 fires only after a stop and a fresh start. It reports itself
// superseded and leaves the new mesh awake and connected.
TEST_F(Mesh, ADarkWakeCheckFromBeforeAStopLeavesTheNextMeshAlone) {
  timing.dark_wake_check = 3s;  // the stop must come first, also on a loaded machine
  const auto device = sign_in();
  make_core();
  power->displays_off = true;
  ASSERT_TRUE(start_mesh());
  ASSERT_TRUE(connected_once(device));
  clock->jump(30s);
  ASSERT_TRUE(logged("Mac woke from sleep — staying awake 60s to reconnect (hold=true)"));

  ASSERT_TRUE(run(core->engine.stop_host_session()));
  ASSERT_TRUE(start_mesh());
  EXPECT_TRUE(logged("dark-wake check of wake 1: superseded by a later wake or mesh"));
  EXPECT_FALSE(core->engine.asleep());
  EXPECT_TRUE(connected_once(device));
}

TEST_F(Mesh, ARelayedSessionRequestIsShownAndItsApprovalAnswersAndStartsCoordinatorMedia) {
  const auto device = sign_in();
  make_core();
  // The request id is registered with the fake coordinator before the request is sent.
  coordinator.expect_answer(kRequest);
  // The host session is started in "cloud" mode before the mesh, so an approval leads to
  // spawn_cloud_media rather than a LAN-only answer.
  ASSERT_TRUE(run(core->engine.start_host_session(std::nullopt, std::nullopt, std::nullopt, "cloud")));
  ASSERT_TRUE(start_mesh());
  ASSERT_TRUE(connected_once(device));
  const auto port = PortRecorder::instance().open_port();
  // Shown requests reach the recorder port through this sink on the approvals hub.
  core->approvals.hub.add_stream(quillmere_host_core::api::session_approval::RequestSink(port));

  // An offer goes first. The listener must pass it by and keep reading, which the single relay
  // connection checked at the end confirms.
  relay.send_from(kViewer, device, R"({"type":"offer","sdp":"v=0"})");  // not for the listener
  relay.send_from(kViewer, device,
                  R"({"type":"session_request","request_id":")" + kRequest + R"(","from_device_id":")" + kViewer +
                      R"(","from_display_name":"Mini","from_platform":"macos"})");
  const auto item = PortRecorder::instance().wait_for(port);
  ASSERT_TRUE(item);
  // The first byte of the recorded item is skipped before the SessionRequestEventDto is decoded
  // from the rest.
  qb::Reader in{std::span<const std::uint8_t>(*item).subspan(1)};
  qb::SessionRequestEventDto event;
  ASSERT_TRUE(qb::decode(in, event));
  EXPECT_EQ(event, (qb::SessionRequestEventDto{kRequest, kViewer, "Mini", "macos"}));
  EXPECT_TRUE(capture.contains("session request " + kRequest + " from Mini — awaiting host approval"));

  // Approving the request posts one answer, which the fake coordinator verifies, and spawns cloud
  // media for the viewer's device id.
  ASSERT_TRUE(run(core->approvals.respond_session_request(kRequest, true, std::nullopt)));
  ASSERT_TRUE(quillmere_test::wait_until([&] { return coordinator.answers().size() == 1; }));
  EXPECT_TRUE(coordinator.answers()[0].verified);
  EXPECT_TRUE(media->called("spawn_cloud_media " + kViewer));

  // The device is trusted now: its next request is approved without a prompt.
  const std::string again = "22222222-3333-4444-8555-666666666666";
  coordinator.expect_answer(again);
  relay.send_from(kViewer, device,
                  R"({"type":"session_request","request_id":")" + again + R"(","from_device_id":")" + kViewer +
                      R"(","from_display_name":"Mini"})");
  ASSERT_TRUE(quillmere_test::wait_until([&] { return coordinator.answers().size() == 2; }));
  // The port still holds only the first event: the trusted device's second request was answered
  // without being shown.
  EXPECT_EQ(PortRecorder::instance().messages(port).size(), 1u);
  EXPECT_EQ(relay.connections(device), 1u);  // the listener read on throughout
}

// Shrinking listener_silence to 300ms makes the silenced relay end the listener quickly. A second
// registration from the same device proves it reconnected.
TEST_F(Mesh, ASilentCoordinatorEndsTheListenerWhichReconnectsAfterItsBackOff) {
  timing.listener_silence = 300ms;
  const auto device = sign_in();
  make_core();
  ASSERT_TRUE(start_mesh());
  ASSERT_TRUE(relay.wait_registrations(device, 1));
  relay.silence(device);
  EXPECT_TRUE(logged("signaling error: no reply from the coordinator for 45s; reconnecting in 3s"));
  EXPECT_TRUE(relay.wait_registrations(device, 2));
}

}  // namespace
