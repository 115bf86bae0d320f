// The H.264 track against real viewers over 127.0.0.1: frames from the
// product's encoder go through the host's packetiser, pacer chain and SRTP; the
// viewers report what they decoded. Every wait is bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quillmere_codec/h264.hpp"
#include "quillmere_test/viewer_peer.hpp"
#include "quillmere_webrtc/peer_connection.hpp"

namespace quillmere_webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using quillmere_test::ViewerKind;
using quillmere_test::ViewerPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
constexpr std::chrono::microseconds kFrameInterval{1'000'000 / kFps};

// The product's encoder (x264 behind quillmere_codec: constrained baseline,
// no B-frames, parameter sets before every keyframe) on a moving picture,
// encoding each frame as it is sent. As in the host's encode loop, keyframes
// come every ten seconds and whenever the viewer asks for one. A shorter
// interval costs frames on a loaded machine: Chromium, once behind, skips
// ahead to a keyframe it holds and drops every frame queued before it.
class LiveEncoder {
 public:
  LiveEncoder() : pixels_(std::size_t{kWidth} * kHeight * 4) {
    auto made = quillmere_codec::h264::X264Encoder::create(
        {.fps = kFps, .width = kWidth, .height = kHeight, .bitrate = 1'500'000, .keyframe_interval = 10 * kFps});
    if (!made) throw std::runtime_error(made.error().to_string());
    encoder_ = std::move(*made);
  }

  // Picture `index` as an access unit in start-code form (the product's one
  // converter); nothing when the encoder dropped it to hold its rate or failed
  // (a test failure: this runs in the streaming coroutine, which must go on).
  std::optional<Bytes> encode(std::size_t index, bool keyframe) {
    namespace h264 = quillmere_codec::h264;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &pixels_[(static_cast<std::size_t>(y) * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + 4 * index);
        p[1] = static_cast<std::uint8_t>(y + 2 * index);
        p[2] = static_cast<std::uint8_t>(x + y);
      }
    }
    const h264::BgraImage image{pixels_.data(), kWidth, kHeight, kWidth * 4};
    auto encoded = encoder_->encode_surface(image, 0, index, keyframe);
    if (!encoded) {
      ADD_FAILURE() << encoded.error().to_string();
      return std::nullopt;
    }
    if (!*encoded) return std::nullopt;
    auto annex_b = h264::to_annex_b((*encoded)->data);
    if (!annex_b) ADD_FAILURE() << "the encoder wrote a broken access unit";
    return annex_b;
  }

 private:
  std::unique_ptr<quillmere_codec::h264::X264Encoder> encoder_;
  Bytes pixels_;
};

bool asks_for_keyframe(const RtcpPacket& packet) {
  return std::holds_alternative<PictureLossIndication>(packet) || std::holds_alternative<FullIntraRequest>(packet);
}

// The host: a connection with the video track, the RTCP the viewer sent, and
// an io_context thread that encodes and writes frames at the frame rate. A
// viewer that cannot decode on asks for a keyframe with a PLI or FIR and drops
// every frame until it gets one: the next frame is one.
struct VideoHost {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoSender> sender;
  std::mutex mutex;
  std::condition_variable changed;
  bool gathered = false;
  bool connected = false;
  std::vector<std::vector<RtcpPacket>> rtcp;
  LiveEncoder encoder;          // used on the io thread only
  bool keyframe_asked = false;  // likewise
  asio::io_context io;
  std::thread thread;

  VideoHost() {
    Configuration config;
    config.local_addresses = {"127.0.0.1"};
    pc = *PeerConnection::create(std::move(config));
    pc->on_local_candidate([this](const std::optional<IceCandidate>& c) {
      std::lock_guard lock(mutex);
      if (!c) gathered = true;
      changed.notify_all();
    });
    pc->on_connection_state([this](PeerConnectionState s) {
      std::lock_guard lock(mutex);
      if (s == PeerConnectionState::Connected) connected = true;
      changed.notify_all();
    });
    sender = *pc->add_video_track();
    (void)pc->create_data_channel("ctrl");
  }
  ~VideoHost() {
    sender->stop();  // ends the RTCP reader
    if (thread.joinable()) thread.join();
    pc->close();
  }

  template <class P>
  bool wait(P predicate, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, predicate);
  }

  // Offers (a restart when asked), applies the answer and the viewer's candidates.
  void negotiate(ViewerPeer& viewer, bool restart = false) {
    auto offer = pc->create_offer({.ice_restart = restart});
    ASSERT_TRUE(offer) << offer.error().to_string();
    {
      std::lock_guard lock(mutex);
      gathered = false;
    }
    ASSERT_TRUE(pc->set_local_description(*offer));
    wait([&] { return gathered; }, 5s);
    viewer.send({{"type", "offer"}, {"sdp", pc->local_description()->sdp}});
    auto answer = viewer.wait_for("answer", 20s);
    ASSERT_TRUE(answer) << viewer.log_tail();
    auto applied = pc->set_remote_description({SdpType::Answer, (*answer)["sdp"]});
    ASSERT_TRUE(applied) << applied.error().to_string();
    while (auto c = viewer.wait_for("candidate", 100ms)) {
      (void)pc->add_remote_candidate({(*c)["candidate"], (*c).value("sdpMid", ""), (*c).value("sdpMLineIndex", 0)});
    }
  }

  void connect(ViewerPeer& viewer) {
    negotiate(viewer);
    ASSERT_TRUE(wait([&] { return connected; }, 20s)) << to_string(pc->connection_state()) << viewer.log_tail();
    // Reads the viewer's RTCP until the sender stops.
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto batch = co_await sender->read_rtcp();
            if (!batch) co_return;
            if (std::ranges::any_of(*batch, asks_for_keyframe)) keyframe_asked = true;
            std::lock_guard lock(mutex);
            rtcp.push_back(std::move(*batch));
          }
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Encodes and writes frames [from, to) at the frame rate on the io thread; the future is ready once they are out.
  std::future<void> start_stream(std::size_t from, std::size_t to) {
    auto done = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        io,
        [this, from, to, done]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          auto next = std::chrono::steady_clock::now();
          for (std::size_t i = from; i < to; ++i) {
            if (auto frame = encoder.encode(i, std::exchange(keyframe_asked, false))) {
              auto written = co_await sender->write_sample(*frame, kFrameInterval);
              EXPECT_TRUE(written) << written.error().to_string();
            }
            next += kFrameInterval;
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
          }
          done->set_value();
        },
        asio::detached);
    return done->get_future();
  }
  void stream(std::size_t from, std::size_t to) { start_stream(from, to).wait(); }

  template <class T>
  std::vector<T> received() {
    std::lock_guard lock(mutex);
    std::vector<T> out;
    for (const auto& batch : rtcp) {
      for (const auto& p : batch) {
        if (auto* t = std::get_if<T>(&p)) out.push_back(*t);
      }
    }
    return out;
  }
};

// The viewer's video statistics, once `accept` holds for them (or the last ones
// seen). The bound is generous: on a loaded machine a viewer decodes late.
json video_stats(ViewerPeer& viewer, const std::function<bool(const json&)>& accept,
                 std::chrono::seconds limit = 60s) {
  json last;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    viewer.send({{"type", "stats"}});
    auto report = viewer.wait_for("stats", 5s);
    if (report && report->contains("video")) {
      last = (*report)["video"];
      if (accept(last)) break;
    }
    std::this_thread::sleep_for(200ms);  // between polls of a remote peer
  }
  return last;
}

int decoded(const json& video) { return video.value("framesDecoded", 0); }

// Streams more frames, 30 at a time from `sent` on, until the viewer reports
// `wanted` decoded frames or a generous bound passes; the last statistics. A
// software viewer on a loaded machine skips late frames, so the test asks for a
// count of decoded frames rather than a share of the frames sent.
json stream_until_decoded(VideoHost& host, ViewerPeer& viewer, std::size_t& sent, int wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  json video = video_stats(viewer, [&](const json& v) { return decoded(v) >= wanted; }, 5s);
  while (decoded(video) < wanted && std::chrono::steady_clock::now() < deadline) {
    host.stream(sent, sent + 30);
    sent += 30;
    video = video_stats(viewer, [&](const json& v) { return decoded(v) >= wanted; }, 5s);
  }
  return video;
}

class VideoInterop : public ::testing::TestWithParam<ViewerKind> {
 protected:
  void SetUp() override {
    if (!ViewerPeer::available(GetParam())) GTEST_SKIP() << "viewer not installed";
  }
};

TEST_P(VideoInterop, ViewerDecodesTheHostsH264AtItsSize) {
  ViewerPeer viewer(GetParam());
  VideoHost host;
  host.connect(viewer);
  std::size_t sent = 60;
  host.stream(0, sent);
  const json video = stream_until_decoded(host, viewer, sent, 60);
  EXPECT_GE(decoded(video), 60) << video.dump();
  EXPECT_EQ(video.value("frameWidth", 0), kWidth);
  EXPECT_EQ(video.value("frameHeight", 0), kHeight);
  if (GetParam() != ViewerKind::Chromium) return;

  // Sender reports go out about once a second; Chromium's receiver reports
  // then carry their LSR and DLSR back, through the sender's RTCP reader.
  auto echoed = [&] {
    return std::ranges::any_of(host.received<ReceiverReport>(), [&](const ReceiverReport& rr) {
      return std::ranges::any_of(rr.reports, [&](const ReceptionReport& r) {
        return r.ssrc == host.sender->ssrc() && r.last_sender_report != 0 && r.delay != 0;
      });
    });
  };
  for (int chunk = 0; chunk < 5 && !echoed(); ++chunk, sent += 30) host.stream(sent, sent + 30);
  EXPECT_TRUE(echoed()) << host.received<ReceiverReport>().size() << " receiver reports";
}

INSTANTIATE_TEST_SUITE_P(Viewers, VideoInterop, ::testing::Values(ViewerKind::Chromium, ViewerKind::Aiortc),
                         [](const auto& info) { return info.param == ViewerKind::Chromium ? "Chromium" : "Aiortc"; });

class ChromiumVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ViewerPeer::available(ViewerKind::Chromium)) GTEST_SKIP() << "chromium not installed";
  }
};

TEST_F(ChromiumVideo, DecodesNineInTenOfTheEncodersFrames) {
  ViewerPeer viewer(ViewerKind::Chromium);
  VideoHost host;
  host.connect(viewer);
  const std::size_t sent = 150;
  host.stream(0, sent);
  const int wanted = static_cast<int>(sent * 9 / 10);
  const json video = video_stats(viewer, [&](const json& v) { return decoded(v) >= wanted; });
  EXPECT_GE(decoded(video), wanted) << video.dump();
  EXPECT_EQ(video.value("frameWidth", 0), kWidth);
}

TEST_F(ChromiumVideo, NacksRecoverFivePercentLoss) {
  ViewerPeer viewer(ViewerKind::Chromium);
  VideoHost host;
  host.connect(viewer);
  host.sender->drop_outgoing(0.05);
  std::size_t sent = 120;
  host.stream(0, sent);
  host.sender->drop_outgoing(0);
  host.stream(sent, sent + 15);  // a tail after the loss, for the last NACKs to be answered
  sent += 15;
  const json video = stream_until_decoded(host, viewer, sent, 90);
  EXPECT_GT(video.value("nackCount", 0), 0) << video.dump();
  const int received = video.value("packetsReceived", 0);
  EXPECT_LE(video.value("packetsLost", 0), received / 100) << video.dump();  // near zero
  EXPECT_GE(decoded(video), 90) << video.dump();
  EXPECT_FALSE(host.received<TransportLayerNack>().empty());
}

TEST_F(ChromiumVideo, KeepsDecodingAfterAHostInitiatedIceRestart) {
  ViewerPeer viewer(ViewerKind::Chromium);
  VideoHost host;
  host.connect(viewer);
  // Frames keep flowing while the host restarts ICE, as in a live session.
  std::size_t sent = 150;
  auto streamed = host.start_stream(0, sent);
  const int before = decoded(video_stats(viewer, [](const json& v) { return decoded(v) >= 20; }));
  ASSERT_GE(before, 20);
  const std::string offer_before = host.pc->local_description()->sdp;
  host.negotiate(viewer, /*restart=*/true);
  EXPECT_NE(host.pc->local_description()->sdp, offer_before);
  ASSERT_EQ(streamed.wait_for(120s), std::future_status::ready);
  // Frames sent after the restart are decoded too.
  const json after = stream_until_decoded(host, viewer, sent, before + 60);
  EXPECT_GE(decoded(after), before + 60) << after.dump();
}

}  // namespace
}  // namespace quillmere_webrtc

