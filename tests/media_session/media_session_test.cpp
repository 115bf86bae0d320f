// The media session end to end over 127.0.0.1: the host video engine (X11
// capture of a private Xvfb, x264) serves real viewers, headless Chromium and
// aiortc, through the LAN listener or the fake coordinator's relay. Link loss
// and impairment come from the WebRTC stack's test hook on the host's peer
// connection. Every wait is on an event (a log line, a viewer report) with a
// generous deadline.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../native/quillmere-capture/tests/x11_painter.hpp"
#include "fake_coordinator/server.hpp"
#include "fake_coordinator/signal_relay.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/utf8.hpp"
#include "quillmere_capture/system_audio.hpp"
#include "quillmere_input/clipboard.hpp"
#include "quillmere_input/ime.hpp"
#include "quillmere_network/cloud_signaling.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_protocol/audio.hpp"
#include "quillmere_protocol/latency.hpp"
#include "quillmere_test/own_process.hpp"
#include "quillmere_test/ports.hpp"
#include "quillmere_test/services.hpp"
#include "viewer_link.hpp"
#include "x11_fixture.hpp"

// The engine's media and forwarder threads are detached by design and may
// still hold their OpenSSL state when the test process exits.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace media_session_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quillmere_test::ViewerKind;
using quillmere_test::ViewerPeer;
namespace hv = quillmere_network::host_video;
namespace media = quillmere_network::media;
namespace lan_auth = quillmere_network::lan_auth;
namespace cloud = quillmere_network::cloud_signaling;
namespace proto = quillmere_protocol;
namespace sys_audio = quillmere_capture::system_audio;

// The number right after `prefix` when the message starts with it.
std::optional<double> number_after(const std::string& message, std::string_view prefix) {
  if (!message.starts_with(prefix)) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(message.c_str() + prefix.size(), &end);
  if (end == message.c_str() + prefix.size()) return std::nullopt;
  return value;
}

// 10 ms blocks of quiet stereo PCM while recording is on: the pipeline turns
// them into audio packets for the session's "audio" channel.
class ToneSource : public sys_audio::SystemAudioSource {
 public:
  explicit ToneSource(std::shared_ptr<std::atomic<std::uint64_t>> blocks) : blocks_(std::move(blocks)) {}
  ~ToneSource() override { stop(); }
  quillmere_base::Result<void, sys_audio::AudioError> start(std::shared_ptr<sys_audio::AudioQueue> queue) override {
    stop();
    running_ = true;
    thread_ = std::thread([this, queue] {
      auto next = std::chrono::steady_clock::now();
      while (running_) {
        sys_audio::CapturedAudioFrame block;
        block.data.assign(480 * 4, 1);
        block.captured_at_us = proto::latency::now_us();
        queue->push(std::move(block));
        ++*blocks_;
        next += 10ms;
        std::this_thread::sleep_until(next);  // the audio device's own pace
      }
    });
    return {};
  }
  void stop() override {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  bool is_running() const override { return running_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> blocks_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// The host's clipboard as the test sets it.
class ScriptedClipboard : public quillmere_input::ClipboardBackend {
 public:
  void reset_baseline() override {
    std::lock_guard lock(mutex_);
    change_.reset();
  }
  std::optional<std::string> take_change() override {
    std::lock_guard lock(mutex_);
    return std::exchange(change_, std::nullopt);
  }
  void set_text(const std::string&) override {}
  void copy_on_host(std::string text) {
    std::lock_guard lock(mutex_);
    change_ = std::move(text);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> change_;
};

// The peer connections the sessions of this process made, newest last.
struct Connections {
  std::mutex mutex;
  std::vector<std::shared_ptr<quillmere_webrtc::PeerConnection>> list;
  std::shared_ptr<quillmere_webrtc::PeerConnection> newest() {
    std::lock_guard lock(mutex);
    return list.empty() ? nullptr : list.back();
  }
};

class MediaSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<quillmere_test::XvfbServer>(1280, 720);
    // The host sends frames only when its screen changes.
    picture_ = std::make_unique<quillmere_capture::testing::MovingPicture>(xvfb_->display(), 0, 0, 1280, 720, 33'333us);
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("HOME", home_.path().c_str(), 1);
    setenv("STUN_URLS", "", 1);  // no public STUN server: loopback only
    setenv("QUILLMERE_PORT_MAPPING", "0", 1);
    setenv("QUILLMERE_VIRTUAL_DISPLAY", "0", 1);
    setenv("PULSE_SERVER", ("unix:" + (home_.path() / "no-pulse").string()).c_str(), 1);

    media::SessionSettings settings;
    settings.local_addresses = {"127.0.0.1"};
    settings.on_peer_connection = [connections = connections_](std::shared_ptr<quillmere_webrtc::PeerConnection> pc) {
      std::lock_guard lock(connections->mutex);
      connections->list.push_back(std::move(pc));
    };
    media::set_session_settings(settings);

    auto backends = hv::linux_engine_backends();
    backends.pipeline.make_audio_source = [blocks = audio_blocks_] { return std::make_unique<ToneSource>(blocks); };
    auto engine = hv::HostVideoEngine::start(quillmere_codec::profile::NetworkProfile::Lan, std::move(backends));
    ASSERT_TRUE(engine) << engine.error();
    engine_ = *engine;
    engine_->enable_control_channel(quillmere_network::host::ControlHostConfig::default_loopback().with_clipboard(clipboard_));
    key_ = lan_auth::SessionKey::generate();
    lan_auth::authorize_session_key(key_, 1h);
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& record : logs_.records()) std::cerr << record.target << ": " << record.message.substr(0, 300) << "\n";
    }
    if (engine_) engine_->stop_media();
    hv::uninstall_engine();
    // The session closes within its grace; its run time ends with it.
    quillmere_test::wait_until([&] { return logs_.contains("WebRTC media session ended") || !spawned_; }, 10s);
    engine_.reset();
    lan_auth::revoke_session_keys();
  }

  void start_lan() {
    port_ = quillmere_test::free_port();
    address_ = "127.0.0.1:" + std::to_string(port_);
    spawned_ = true;
    hv::spawn_lan_media(engine_, address_);
    ASSERT_TRUE(quillmere_test::wait_until(
        [&] { return logs_.contains("signaling host listening on " + address_); }, 20s));
  }

  // A viewer admitted on the LAN and decoding video.
  std::unique_ptr<ViewerLink> connected_lan_viewer(ViewerKind kind) {
    auto link = std::make_unique<ViewerLink>(kind);
    EXPECT_EQ(link->connect_lan(port_, key_), "");
    EXPECT_TRUE(link->wait_decoded(10, 90s)) << link->viewer().log_tail();
    EXPECT_FALSE(link->offers().empty());
    EXPECT_EQ(link->unsigned_offers(), 0);
    return link;
  }

  bool wait_log(ViewerLink& link, const std::string& text, std::chrono::milliseconds limit) {
    return link.pump_until([&] { return logs_.contains(text); }, limit);
  }

  std::size_t count_logs(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& record : logs_.records()) n += record.message.find(text) != std::string::npos;
    return n;
  }
  // The stream statistics lines so far.
  std::size_t statistics_lines() const {
    std::size_t n = 0;
    for (const auto& record : logs_.records()) n += record.message.starts_with("streaming ");
    return n;
  }

  quillmere_base::log::Capture logs_;
  quillmere_test::TempDir home_;
  std::unique_ptr<quillmere_test::XvfbServer> xvfb_;
  std::unique_ptr<quillmere_capture::testing::MovingPicture> picture_;
  std::shared_ptr<Connections> connections_ = std::make_shared<Connections>();
  std::shared_ptr<ScriptedClipboard> clipboard_ = std::make_shared<ScriptedClipboard>();
  std::shared_ptr<std::atomic<std::uint64_t>> audio_blocks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<hv::HostVideoEngine> engine_;
  lan_auth::SessionKey key_ = lan_auth::SessionKey::generate();
  std::uint16_t port_ = 0;
  std::string address_;
  bool spawned_ = false;
};

#define QM_SKIP_WITHOUT(kind)                    \
  if (!ViewerPeer::available(kind)) {            \
    GTEST_SKIP() << "viewer not installed";      \
  }

// ---- LAN mode ---------------------------------------------------------------------

class LanViewer : public MediaSessionTest, public ::testing::WithParamInterface<ViewerKind> {};

TEST_P(LanViewer, DecodesTheStreamSeesItsInputMarkedAndIsFollowedByTheNextViewer) {
  QM_SKIP_WITHOUT(GetParam());
  start_lan();
  auto link = connected_lan_viewer(GetParam());
  ASSERT_TRUE(link);

  // At least 90 % of the frames sent over a 10 s stretch are decoded.
  ASSERT_TRUE(link->pump_until([&] { return statistics_lines() >= 1; }, 40s));
  const auto first_line = statistics_lines();
  const auto t0 = Clock::now();
  const auto decoded0 = link->frames_decoded();
  ASSERT_TRUE(link->pump_until([&] { return statistics_lines() > first_line; }, 30s));
  const auto decoded1 = link->frames_decoded();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double fps = 0;
  for (const auto& record : logs_.records()) {
    if (auto value = number_after(record.message, "streaming ")) fps = *value;
  }
  ASSERT_GT(fps, 0);
  EXPECT_GE(static_cast<double>(decoded1 - decoded0), 0.9 * fps * seconds)
      << "decoded " << decoded1 - decoded0 << " of about " << fps * seconds;

  // An input event reaches the input pipeline, and the next frames carry its mark.
  const std::uint64_t stamp = 7'000'000'123;
  proto::input::MouseEvent move;
  move.x = 30000;
  move.y = 20000;
  move.timestamp_us = stamp;
  link->send_input("ctrl", move);
  bool marked = false;
  const auto deadline = Clock::now() + 30s;
  while (!marked && Clock::now() < deadline) {
    auto frame = link->next_sei_frame(deadline - Clock::now() > 0s
                                          ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                                          : 0ms);
    if (!frame) break;
    auto mark = proto::latency::find_latency_sei(*frame);
    marked = mark && mark->viewer_us == stamp;
  }
  EXPECT_TRUE(marked);

  // Closing "ctrl" ends the session; the listener takes the next viewer.
  const auto listens = count_logs("signaling host listening on " + address_);
  link->close_channel("ctrl");
  ASSERT_TRUE(wait_log(*link, "LAN viewer left — listening on " + address_ + " again", 30s));
  link.reset();
  ASSERT_TRUE(quillmere_test::wait_until(
      [&] { return count_logs("signaling host listening on " + address_) > listens; }, 20s));
  auto next = connected_lan_viewer(GetParam());
  EXPECT_TRUE(next);
}

INSTANTIATE_TEST_SUITE_P(Viewers, LanViewer, ::testing::Values(ViewerKind::Aiortc, ViewerKind::Chromium),
                         [](const auto& info) { return info.param == ViewerKind::Chromium ? "Chromium" : "Aiortc"; });

TEST_F(MediaSessionTest, AViewerWithoutAnAuthorisedKeyIsRejectedAndTheListenerGoesOn) {
  start_lan();
  fake_coordinator::TestWsClient ws;
  ASSERT_EQ(ws.connect("ws://" + address_ + "/", std::nullopt, 20s), "");
  ASSERT_TRUE(ws.read(10s));  // the challenge
  ASSERT_TRUE(ws.send_text(R"({"type":"auth","key_id":"0011223344556677","tag":"00"})"));
  auto rejected = ws.read(10s);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->data, R"({"type":"rejected","reason":"session key not accepted"})");
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return logs_.contains("rejected LAN viewer: unknown session key 0011223344556677"); }, 10s));
  ws.close();
  // A viewer with the key is admitted afterwards.
  if (ViewerPeer::available(ViewerKind::Aiortc)) {
    EXPECT_TRUE(connected_lan_viewer(ViewerKind::Aiortc));
  }
}

// A connection that fails (the answer names a DTLS fingerprint the viewer
// does not have) is reported only when the connection wait ends, as
// "media connection timed out" on the LAN; the listener then goes on.
TEST_F(MediaSessionTest, AFailedConnectionIsReportedOnlyWhenTheConnectionWaitEnds) {
  QM_SKIP_WITHOUT(ViewerKind::Aiortc);
  auto settings = media::session_settings();
  settings.connect_wait = 10s;
  media::set_session_settings(settings);
  start_lan();
  ViewerLink link(ViewerKind::Aiortc);
  link.edit_answer = [](std::string sdp) {
    const std::string attribute = "a=fingerprint:sha-256 ";
    for (auto at = sdp.find(attribute); at != std::string::npos; at = sdp.find(attribute, at + 1)) {
      char& digit = sdp[at + attribute.size()];
      digit = digit == 'A' ? 'B' : 'A';
    }
    return sdp;
  };
  ASSERT_EQ(link.connect_lan(port_, key_), "");
  ASSERT_TRUE(link.pump_until(
      [&] {
        auto pc = connections_->newest();
        return pc && pc->connection_state() == quillmere_webrtc::PeerConnectionState::Failed;
      },
      60s))
      << link.viewer().log_tail();
  EXPECT_FALSE(logs_.contains("media connection timed out")) << "reported before the wait ended";
  const std::string error = "LAN media session error: media connection timed out; listening again in 1s";
  ASSERT_TRUE(wait_log(link, error, 60s));
  EXPECT_TRUE(
      quillmere_test::wait_until([&] { return count_logs("signaling host listening on " + address_) >= 2; }, 20s));
}

// Whole sessions one after another (connection, channels, the viewer's keys
// and mouse, the cursor, audio, rate control) leave no thread or descriptor
// behind in the host.
TEST_F(MediaSessionTest, RepeatedSessionsLeaveNoThreadOrDescriptorBehind) {
  QM_SKIP_WITHOUT(ViewerKind::Aiortc);
  auto settings = media::session_settings();
  settings.on_peer_connection = nullptr;  // the fixture's list would keep every connection
  media::set_session_settings(settings);
  start_lan();
  auto listens = [&] { return count_logs("signaling host listening on " + address_); };
  auto session = [&] {
    const auto before = listens();
    ViewerLink link(ViewerKind::Aiortc);
    ASSERT_EQ(link.connect_lan(port_, key_), "");
    ASSERT_TRUE(link.pump_until(
        [&] {
          return link.viewer().wait_for("channel", 0ms, [](const json& c) { return c["label"] == "ptr"; }).has_value();
        },
        90s))
        << link.viewer().log_tail();
    link.send_input("ctrl", proto::input_event::ViewerDrawsCursor{});
    proto::input::MouseEvent move;
    move.x = 1000;
    move.y = 2000;
    link.send_input("ctrl", move);
    link.send_input("ctrl", proto::input::ScanCodeEvent{0x1E, proto::input::KeyDirection::Press});
    link.send_input("ctrl", proto::input::ScanCodeEvent{0x1E, proto::input::KeyDirection::Release});
    ASSERT_TRUE(link.next_host_event(
        "ptr", 30s, [](const proto::HostEvent& e) { return std::holds_alternative<proto::CursorPosition>(e); }));
    link.close_channel("ctrl");
    ASSERT_TRUE(link.pump_until([&] { return listens() > before; }, 60s));
  };
  // Two first sessions set up what lives for the process: OpenSSL, GLib and
  // usrsctp, and the input's and cursor's X connections, which a session
  // (re)opens to this test's display when it first uses them.
  for (int i = 0; i < 2; ++i) {
    session();
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(quillmere_test::wait_until([] { return !quillmere_test::has_thread_named("qm-webrtc-net"); }, 30s));
  const std::size_t threads = quillmere_test::thread_count(), fds = quillmere_test::descriptor_count();
  const auto open_before = quillmere_test::open_descriptors();
  for (int i = 0; i < 8; ++i) {
    session();
    ASSERT_FALSE(HasFatalFailure()) << "session " << i;
  }
  EXPECT_TRUE(quillmere_test::wait_until(
      [&] { return quillmere_test::thread_count() == threads && quillmere_test::descriptor_count() == fds; }, 30s))
      << "threads " << quillmere_test::thread_count() << " (was " << threads << "), descriptors now "
      << quillmere_test::open_descriptors() << "before " << open_before;
}

// ---- the data channels ------------------------------------------------------------

TEST_F(MediaSessionTest, ControlPointerAndAudioChannelsCarryWhatTheViewerNeeds) {
  QM_SKIP_WITHOUT(ViewerKind::Aiortc);
  start_lan();
  auto link = connected_lan_viewer(ViewerKind::Aiortc);
  ASSERT_TRUE(link);
  link->listen("audio");

  // Ping → Pong with the same value.
  link->send_input("ctrl", proto::input_event::Ping{12345});
  auto pong = link->next_host_event("ctrl", 10s, [](const proto::HostEvent& e) {
    return std::holds_alternative<proto::host_event::Pong>(e);
  });
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<proto::host_event::Pong>(*pong).timestamp, 12345u);

  // Host clipboard text: up to 32,768 bytes goes to the viewer, more does not.
  auto next_clipboard = [&] {
    return link->next_host_event("ctrl", 10s, [](const proto::HostEvent& e) {
      return std::holds_alternative<proto::host_event::Clipboard>(e);
    });
  };
  clipboard_->copy_on_host(std::string(32'769, 'x'));
  ASSERT_TRUE(wait_log(*link, "host clipboard too large (32769 bytes)", 10s));
  clipboard_->copy_on_host(std::string(32'768, 'y'));
  auto copied = next_clipboard();
  ASSERT_TRUE(copied);  // "ctrl" is ordered: the larger text would have come first
  EXPECT_EQ(std::get<proto::host_event::Clipboard>(*copied).text, std::string(32'768, 'y'));

  // Nothing of the cursor until the viewer draws it; then its shape and position.
  link->send_input("ctrl", proto::input_event::ViewerDrawsCursor{});
  auto shape = link->next_host_event("ctrl", 10s, [](const proto::HostEvent& e) {
    return std::holds_alternative<proto::CursorShape>(e);
  });
  ASSERT_TRUE(shape);
  const auto& cursor = std::get<proto::CursorShape>(*shape);
  ASSERT_TRUE(cursor.png);
  EXPECT_LE(cursor.png->size(), media::kMaxCursorPngBytes);
  // The pointer is read through the process's injector, whose X connection an
  // earlier test of this process may have left to a display now gone: the
  // first read then finds it lost (not visible) and the next opens this one.
  auto position = link->next_host_event("ptr", 10s, [](const proto::HostEvent& e) {
    const auto* position = std::get_if<proto::CursorPosition>(&e);
    return position && position->visible;
  });
  ASSERT_TRUE(position);
  // A resting pointer is sent again every 250 ms; its shape is not.
  int positions = 0;
  link->pump_until([&] {
    positions += link->next_host_event("ptr", 1s, [](const proto::HostEvent& e) {
      return std::holds_alternative<proto::CursorPosition>(e);
    }).has_value();
    return positions >= 3;
  }, 10s);
  EXPECT_GE(positions, 3);
  // ...and the shape went out once: "ctrl" is ordered, so none may come before this pong.
  link->send_input("ctrl", proto::input_event::Ping{678});
  auto after = link->next_host_event("ctrl", 10s, [](const proto::HostEvent& e) {
    return std::holds_alternative<proto::CursorShape>(e) || std::holds_alternative<proto::host_event::Pong>(e);
  });
  ASSERT_TRUE(after);
  EXPECT_TRUE(std::holds_alternative<proto::host_event::Pong>(*after)) << "the unchanged cursor shape was sent again";

  // Audio: one whole packet per message.
  for (int i = 0; i < 5; ++i) {
    auto message = link->next_message("audio", 10s);
    ASSERT_TRUE(message);
    auto packet = proto::audio::decode_audio_packet(*message);
    ASSERT_TRUE(packet);
    EXPECT_EQ(proto::audio::encode(*packet), *message);
  }
  // A link that takes nothing: audio stops once 16,384 bytes wait on the
  // channel, instead of piling up every packet captured meanwhile.
  auto pc = connections_->newest();
  ASSERT_TRUE(pc);
  pc->set_link_impairment({.drop_outgoing = 1.0});
  const auto sent0 = pc->stats().messages_sent;
  const auto blocks0 = audio_blocks_->load();
  ASSERT_TRUE(quillmere_test::wait_until([&] { return audio_blocks_->load() >= blocks0 + 300; }, 30s));
  // About 9 audio packets fill the backlog; the rest are the pointer's refreshes.
  EXPECT_LT(pc->stats().messages_sent - sent0, 60u);
}

// ---- the end of a session ----------------------------------------------------------

// How a session ends while the viewer's text is still being typed.
enum class SessionEnding { ViewerEndsAndCloses, ViewerVanishes, HostStopsTheSession, HostingStops };

class EndedSessionInput : public MediaSessionTest, public ::testing::WithParamInterface<SessionEnding> {};

// `count` Hangul syllables, each one a different character from `first` on,
// so that every one of them is typed through a re-mapped key (25 ms each):
// far more typing than the 2 s a finishing session waits for.
std::string hangul_text(std::size_t first, std::size_t count) {
  std::u32string text;
  for (std::size_t i = 0; i < count; ++i) text.push_back(static_cast<char32_t>(0xAC00 + (first + i) % 11'172));
  return quillmere_base::utf8::from_u32(text);
}

// Once a session has ended, nothing more of its input reaches the desktop: a
// viewer's end leaves its last input the 2 s the session waits for it, a stop
// by the host none; either way no key stays down and the clean-up runs once.
TEST_P(EndedSessionInput, NothingOfItIsTypedAfterTheSessionAndItsCleanUpRunsOnce) {
  QM_SKIP_WITHOUT(ViewerKind::Aiortc);
  const auto ending = GetParam();
  if (ending == SessionEnding::ViewerVanishes) {
    auto settings = media::session_settings();
    settings.link_limit = 2s;
    media::set_session_settings(settings);
  }
  auto clean_ups = std::make_shared<std::atomic<int>>(0);
  engine_->enable_control_channel(quillmere_network::host::ControlHostConfig::default_loopback()
                                      .with_clipboard(clipboard_)
                                      .with_session_end_handler([clean_ups] {
                                        ++*clean_ups;
                                        quillmere_input::handle_session_end();
                                      }));
  if (ending == SessionEnding::HostingStops) hv::install_engine(engine_);
  start_lan();
  auto link = connected_lan_viewer(ViewerKind::Aiortc);
  ASSERT_TRUE(link);
  quillmere_input::testing::TestWindow window(xvfb_->display(), QM_INPUT_TEST_WINDOW);

  // The window's key presses, as they arrive.
  std::mutex keys_mutex;
  std::vector<Clock::time_point> keys;
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      auto line = window.next(100ms);
      if (!line || !line->starts_with("key ")) continue;
      std::lock_guard lock(keys_mutex);
      keys.push_back(Clock::now());
    }
  });
  auto key_count = [&] {
    std::lock_guard lock(keys_mutex);
    return keys.size();
  };

  // A key held, then five texts of 10,000 syllables (most of the input queue's 1 MiB).
  link->send_input("ctrl", proto::input::ScanCodeEvent{0x1E, proto::input::KeyDirection::Press});
  for (std::size_t i = 0; i < 5; ++i) {
    link->send_input("ctrl", proto::input_event::InsertText{hangul_text(i * 10'000, 10'000)});
  }
  EXPECT_TRUE(link->pump_until([&] { return key_count() >= 20; }, 30s)) << "the text is typed";

  Clock::time_point ended;
  std::chrono::seconds last_input_allowed{0};
  switch (ending) {
    case SessionEnding::ViewerEndsAndCloses:
      link->send_input("ctrl", proto::input_event::SessionEnd{});
      link->close_channel("ctrl");
      ASSERT_TRUE(wait_log(*link, "viewer closed the connection", 10s));
      ended = Clock::now();
      last_input_allowed = 2s;
      break;
    case SessionEnding::ViewerVanishes:
      connections_->newest()->set_link_impairment({1.0, 1.0});
      ASSERT_TRUE(wait_log(*link, "viewer link not back after 2s — ending", 30s));
      ended = Clock::now();
      last_input_allowed = 2s;
      break;
    case SessionEnding::HostStopsTheSession:
      ended = Clock::now();
      engine_->stop_media();
      break;
    case SessionEnding::HostingStops:
      ended = Clock::now();
      hv::uninstall_engine();
      break;
  }
  // The window may lag behind the X server on a loaded machine: a margin of
  // 3 s, against typing that would go on for minutes.
  const auto deadline = ended + last_input_allowed + 3s;
  std::this_thread::sleep_until(deadline + 3s);
  reading = false;
  reader.join();
  std::size_t late = 0;
  for (const auto at : keys) late += at > deadline;
  EXPECT_EQ(late, 0u) << "keys typed after the session ended";
  EXPECT_EQ(clean_ups->load(), 1);
  EXPECT_EQ(quillmere_input::testing::keys_down(xvfb_->display()), std::vector<unsigned>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, EndedSessionInput,
                         ::testing::Values(SessionEnding::ViewerEndsAndCloses, SessionEnding::ViewerVanishes,
                                           SessionEnding::HostStopsTheSession, SessionEnding::HostingStops),
                         [](const auto& info) {
                           switch (info.param) {
                             case SessionEnding::ViewerEndsAndCloses: return "ViewerEndsAndCloses";
                             case SessionEnding::ViewerVanishes: return "ViewerVanishes";
                             case SessionEnding::HostStopsTheSession: return "HostStopsTheSession";
                             case SessionEnding::HostingStops: return "HostingStops";
                           }
                           return "";
                         });

// ---- the streaming loop on a still screen ----------------------------------------

// Every event the loop acts on wakes it: with its idle sleep a minute long,
// each is still acted on at once on a screen where nothing moves.
TEST_F(MediaSessionTest, OnAStillScreenTheLoopActsOnEachEventAtOnce) {
  QM_SKIP_WITHOUT(ViewerKind::Aiortc);
  auto settings = media::session_settings();
  settings.idle_wait = 1min;
  media::set_session_settings(settings);
  start_lan();
  auto link = connected_lan_viewer(ViewerKind::Aiortc);
  ASSERT_TRUE(link);
  picture_.reset();  // from here on nothing changes on the screen
  // The picture's last frames go out first, and those of the capture's
  // retries to find the host's own windows (three, 2 s apart): still, the
  // viewer decodes nothing for 3 s.
  bool still = false;
  for (int i = 0; i < 10 && !still; ++i) {
    const auto before = link->frames_decoded();
    link->pump_until([] { return false; }, 3s);
    still = link->frames_decoded() == before;
  }
  ASSERT_TRUE(still);
  auto pc = connections_->newest();
  ASSERT_TRUE(pc);

  struct Step {
    const char* event;
    std::function<void()> cause;
    std::string acted_on;
  };
  const Step steps[] = {
      {"a viewer's signal",
       [&] { link->to_host(quillmere_network::signaling::Answer{"v=0\r\n", link->answer_tag("v=0\r\n")}); },
       "ignoring an answer with no offer pending"},
      {"the link going down", [&] { pc->set_link_impairment({1.0, 1.0}); }, "ICE connection state disconnected"},
      {"the link coming back", [&] { pc->set_link_impairment({}); }, "viewer link back after "},
      {"a closed \"ctrl\"", [&] { link->close_channel("ctrl"); }, "viewer closed the connection"},
  };
  for (const auto& step : steps) {
    step.cause();
    EXPECT_TRUE(wait_log(*link, step.acted_on, 20s)) << step.event;
  }
}

// ---- link loss and impairment -----------------------------------------------------

std::string ice_ufrag(const std::string& sdp) {
  const std::string attribute = "a=ice-ufrag:";
  const auto at = sdp.find(attribute);
  if (at == std::string::npos) return {};
  const auto begin = at + attribute.size();
  return sdp.substr(begin, sdp.find_first_of("\r\n", begin) - begin);
}

TEST_F(MediaSessionTest, ALostLinkIsRestartedAndVideoResumesOnTheNewIceGeneration) {
  QM_SKIP_WITHOUT(ViewerKind::Chromium);
  start_lan();
  auto link = connected_lan_viewer(ViewerKind::Chromium);
  ASSERT_TRUE(link);
  auto pc = connections_->newest();
  ASSERT_TRUE(pc);
  // An answer while no restart offer waits is dropped.
  link->to_host(quillmere_network::signaling::Answer{"v=0\r\n", link->answer_tag("v=0\r\n")});
  ASSERT_TRUE(wait_log(*link, "ignoring an answer with no offer pending", 10s));

  // While the first restart offer waits, two answers that are not the
  // viewer's go before the viewer's own (and its new candidates, which come
  // ahead of it): both are dropped with their reasons, the viewer's is taken.
  link->hold_answers();
  pc->set_link_impairment({1.0, 1.0});
  ASSERT_TRUE(link->pump_until([&] { return link->offers().size() >= 2; }, 40s));
  link->to_host(quillmere_network::signaling::Answer{"v=0\r\n", std::nullopt});
  link->to_host(quillmere_network::signaling::Answer{"v=0\r\n", link->answer_tag("v=0\r\n")});
  ASSERT_TRUE(wait_log(*link, "restart answer not signed with the session key", 10s));
  ASSERT_TRUE(wait_log(*link, "restart answer rejected: invalid answer: no origin line", 10s));
  ASSERT_LT(link->offers().size(), 3u) << "the answers came after the next restart";
  link->release_answers();
  ASSERT_TRUE(link->pump_until([&] { return link->offers().size() >= 3; }, 40s));
  const auto& offers = link->offers();
  EXPECT_GE(offers[2].first - offers[1].first, 5900ms);  // the link's down time is counted in whole seconds
  ASSERT_TRUE(wait_log(*link, "viewer link down for 4.", 1s)) << "the first restart comes at 4 s down";
  pc->set_link_impairment({});

  ASSERT_TRUE(wait_log(*link, "viewer link back after ", 30s));
  bool matched = false;
  for (const auto& record : logs_.records()) {
    // "viewer link back after 12.3 s (LAN)": the down time with one decimal, then the route.
    const auto seconds = number_after(record.message, "viewer link back after ");
    matched = matched || (seconds && (record.message.ends_with(" s (LAN)") || record.message.ends_with(" s (direct)")) &&
                          record.message.find('.') != std::string::npos);
  }
  EXPECT_TRUE(matched);
  // From the viewer's own stats: frames decoded again, on a pair of the newest generation.
  const auto before = link->frames_decoded();
  EXPECT_TRUE(link->wait_decoded(before + 30, 30s));
  const auto stats = link->stats();
  EXPECT_EQ(stats["pair"].value("remoteUfrag", ""), ice_ufrag(link->offers().back().second)) << stats.dump();
}

TEST_F(MediaSessionTest, ALinkThatStaysDownEndsTheSessionAfter25Seconds) {
  QM_SKIP_WITHOUT(ViewerKind::Chromium);
  start_lan();
  auto link = connected_lan_viewer(ViewerKind::Chromium);
  ASSERT_TRUE(link);
  auto pc = connections_->newest();
  ASSERT_TRUE(pc);
  const auto cut = Clock::now();
  pc->set_link_impairment({1.0, 1.0});
  ASSERT_TRUE(wait_log(*link, "viewer link not back after 25s — ending", 60s));
  EXPECT_GE(Clock::now() - cut, 25s);
  EXPECT_TRUE(wait_log(*link, "LAN viewer left — listening on " + address_ + " again", 10s));
  // Restarts every 6 s or more while down: at 4, 10, 16 and 22 s.
  EXPECT_GE(link->offers().size(), 4u);
  for (std::size_t i = 2; i < link->offers().size(); ++i)
    EXPECT_GE(link->offers()[i].first - link->offers()[i - 1].first, 5900ms);
}

TEST_F(MediaSessionTest, UnderLossAndDelayTheBitrateComesDownAndTheSessionStaysUp) {
  QM_SKIP_WITHOUT(ViewerKind::Chromium);
  start_lan();
  auto link = connected_lan_viewer(ViewerKind::Chromium);
  ASSERT_TRUE(link);
  auto pc = connections_->newest();
  ASSERT_TRUE(pc);
  ASSERT_TRUE(wait_log(*link, "video bitrate starts at ", 10s));
  std::uint64_t start_kbps = 0;
  for (const auto& record : logs_.records()) {
    if (auto kbps = number_after(record.message, "video bitrate starts at ")) start_kbps = static_cast<std::uint64_t>(*kbps);
  }
  // A first statistics period on the clean link: the rate loop has by then
  // seen the loopback's round trip, against which the added delay shows.
  ASSERT_TRUE(link->pump_until([&] { return statistics_lines() >= 1; }, 40s));
  const auto lines_before = statistics_lines();

  pc->set_link_impairment({0.05, 0.05, 80ms, 80ms});
  std::uint64_t lowered = 0;
  link->pump_until([&] {
    for (const auto& record : logs_.records()) {
      if (record.message.find(" kbps (loss ") == std::string::npos) continue;
      if (auto kbps = number_after(record.message, "video bitrate "); kbps && *kbps < start_kbps)
        lowered = static_cast<std::uint64_t>(*kbps);
    }
    return lowered > 0;
  }, 60s);
  EXPECT_GT(lowered, 0u) << "started at " << start_kbps << " kbps";
  // The statistics line goes on every 10 s and the viewer keeps decoding.
  EXPECT_TRUE(link->pump_until([&] { return statistics_lines() >= lines_before + 2; }, 40s));
  const auto decoded = link->frames_decoded();
  EXPECT_TRUE(link->wait_decoded(decoded + 30, 30s));
  EXPECT_FALSE(logs_.contains("LAN viewer left"));
}

// ---- coordinator mode -------------------------------------------------------------

class CloudViewer : public MediaSessionTest, public ::testing::WithParamInterface<ViewerKind> {};

TEST_P(CloudViewer, IsServedThroughTheRelayOnceTheEngineIsInstalled) {
  QM_SKIP_WITHOUT(GetParam());
  const std::string host_id = "11111111-2222-4333-8444-555555555555";
  const std::string viewer_id = "66666666-7777-4888-9999-aaaaaaaaaaaa";
  fake_coordinator::Server server;
  fake_coordinator::SignalRelay relay(server);
  server.start();
  cloud::CloudSignalingConfig config;
  config.coordinator_base_url = "http://127.0.0.1:" + std::to_string(server.port());
  config.token = "host-token";
  config.local_device_id = *cloud::Uuid::parse(host_id);
  config.peer_device_id = *cloud::Uuid::parse(viewer_id);

  hv::uninstall_engine();
  auto refused = hv::spawn_cloud_media_for_peer(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "host video engine not started");

  ViewerLink link(GetParam());
  ASSERT_EQ(link.connect_cloud(cloud::ws_signal_url(config.coordinator_base_url, "viewer-token"), viewer_id, host_id),
            "");
  hv::install_engine(engine_);
  spawned_ = true;
  ASSERT_TRUE(hv::spawn_cloud_media_for_peer(config));
  EXPECT_TRUE(link.wait_decoded(10, 90s)) << link.viewer().log_tail();
  EXPECT_TRUE(logs_.contains("starting cloud WebRTC media to peer " + viewer_id));
  link.listen("ctrl");
  link.send_input("ctrl", proto::input_event::Ping{77});
  auto pong = link.next_host_event("ctrl", 10s, [](const proto::HostEvent& e) {
    return std::holds_alternative<proto::host_event::Pong>(e);
  });
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<proto::host_event::Pong>(*pong).timestamp, 77u);
}

INSTANTIATE_TEST_SUITE_P(Viewers, CloudViewer, ::testing::Values(ViewerKind::Aiortc, ViewerKind::Chromium),
                         [](const auto& info) { return info.param == ViewerKind::Chromium ? "Chromium" : "Aiortc"; });

}  // namespace
}  // namespace media_session_test
