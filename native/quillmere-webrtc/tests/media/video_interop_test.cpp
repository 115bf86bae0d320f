// The H.264 track against real viewers over 127.0.0.1: frames from the
// product's encoder go through the host's packetiser, pacer chain and SRTP; the
// viewers report what they decoded. Every wait is bounded.
#include <gtest/gtest.h>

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

// Access units of a moving picture from the product's own encoder (x264
// behind quillmere_codec: constrained baseline, no B-frames, parameter sets
// before every keyframe), turned into start-code form by its one converter.
std::vector<Bytes> encode_frames(int count) {
  namespace h264 = quillmere_codec::h264;
  auto encoder = h264::X264Encoder::create(
      {.fps = kFps, .width = kWidth, .height = kHeight, .bitrate = 1'500'000, .keyframe_interval = 60});
  if (!encoder) throw std::runtime_error(encoder.error().to_string());
  Bytes pixels(std::size_t{kWidth} * kHeight * 4);
  std::vector<Bytes> frames;
  for (int i = 0; i < count; ++i) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::uint8_t* p = &pixels[(std::size_t{static_cast<std::size_t>(y)} * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(x + 4 * i);
        p[1] = static_cast<std::uint8_t>(y + 2 * i);
        p[2] = static_cast<std::uint8_t>(x + y);
      }
    }
    const h264::BgraImage image{pixels.data(), kWidth, kHeight, kWidth * 4};
    auto encoded = (*encoder)->encode_surface(image, 0, static_cast<std::uint64_t>(i), false);
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    if (!*encoded) continue;  // dropped to hold the rate
    auto annex_b = h264::to_annex_b((*encoded)->data);
    if (!annex_b) throw std::runtime_error("the encoder wrote a broken access unit");
    frames.push_back(std::move(*annex_b));
  }
  return frames;
}

const std::vector<Bytes>& frames() {
  static const std::vector<Bytes> encoded = encode_frames(300);
  return encoded;
}

// The host: a connection with the video track, the RTCP the viewer sent, and
// an io_context thread that writes frames at the frame rate.
struct VideoHost {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<VideoSender> sender;
  std::mutex mutex;
  std::condition_variable changed;
  bool gathered = false;
  bool connected = false;
  std::vector<std::vector<RtcpPacket>> rtcp;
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
            std::lock_guard lock(mutex);
            rtcp.push_back(std::move(*batch));
          }
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  // Writes frames [from, to) at the frame rate on the io thread; the future is ready once they are out.
  std::future<void> start_stream(std::size_t from, std::size_t to) {
    auto done = std::make_shared<std::promise<void>>();
    asio::co_spawn(
        io,
        [this, from, to, done]() -> asio::awaitable<void> {
          asio::steady_timer timer(io);
          auto next = std::chrono::steady_clock::now();
          for (std::size_t i = from; i < to; ++i) {
            auto written = co_await sender->write_sample(frames()[i % frames().size()], kFrameInterval);
            EXPECT_TRUE(written) << written.error().to_string();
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

