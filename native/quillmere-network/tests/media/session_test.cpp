// A LAN media session up to its offer, against a signalling peer of the
// test's own on 127.0.0.1 (a WebSocket client that proves the session key and
// reads what the host sends), on a session run time like the engine's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include "fake_coordinator/ws_client.hpp"
#include "quillmere_base/channel.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_test/process.hpp"

namespace quillmere_network::media {
namespace {

using namespace std::chrono_literals;
namespace sig = signaling;

class LanSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    // No sound server: the speaker mute finds no output and changes nothing.
    setenv("PULSE_SERVER", ("unix:" + (home_.path() / "no-pulse").string()).c_str(), 1);
    setenv("STUN_URLS", "", 1);
    SessionSettings settings;
    settings.local_addresses = {"127.0.0.1"};
    settings.on_listening = [listening = listening_](const std::string& address) { listening->set_value(address); };
    set_session_settings(std::move(settings));
    lan_auth::authorize_session_key(key_, 1h);
    hooks_.stop = stop_;
    hooks_.audio = std::make_shared<host_video::AudioReceiver>(std::move(audio_.second));
  }
  void TearDown() override {
    stop_->store(true);
    if (session_.joinable()) session_.join();
    set_session_settings({});
    lan_auth::revoke_session_keys();
  }

  // Serves one LAN session on the run time from a thread of its own, as the engine's LAN loop does.
  void serve(SessionExecutors executors) {
    auto body = run_media_host(hooks_, "127.0.0.1:0", frames_, 30, std::move(executors));
    session_ = std::thread([this, body = std::move(body)]() mutable {
      (void)host_video::run_until_cancelled(runtime_, stop_, std::move(body));
    });
  }

  // Connects, proves the key and returns the first offer's text (none if the session ended first).
  std::optional<std::string> offer() {
    auto listening = listening_->get_future();
    if (listening.wait_for(20s) != std::future_status::ready) return std::nullopt;
    if (!ws_.connect("ws://" + listening.get() + "/").empty()) return std::nullopt;
    auto challenge = read();
    if (!challenge || !std::holds_alternative<sig::Challenge>(*challenge)) return std::nullopt;
    const auto nonce = std::get<sig::Challenge>(*challenge).nonce;
    ws_.send_text(sig::to_json(sig::Auth{key_.id(), key_.tag(lan_auth::MacPurpose::Auth, nonce, "")}));
    while (auto message = read()) {
      if (const auto* offer = std::get_if<sig::Offer>(&*message)) return offer->sdp;
    }
    return std::nullopt;
  }

  std::optional<sig::SignalingMessage> read() {
    auto frame = ws_.read(30s);
    if (!frame) return std::nullopt;
    auto message = sig::parse_signaling_message(frame->data);
    if (!message) return std::nullopt;
    return *message;
  }

  quillmere_base::log::Capture logs_;
  quillmere_test::TempDir home_;
  lan_auth::SessionKey key_ = lan_auth::SessionKey::generate();
  std::shared_ptr<std::promise<std::string>> listening_ = std::make_shared<std::promise<std::string>>();
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::pair<quillmere_base::Sender<host_video::EncodedFrame>, quillmere_base::Receiver<host_video::EncodedFrame>>
      frame_channel_ = quillmere_base::bounded_channel<host_video::EncodedFrame>(host_video::kFrameChannelDepth);
  std::shared_ptr<host_video::FrameReceiver> frames_ =
      std::make_shared<host_video::FrameReceiver>(std::move(frame_channel_.second));
  std::pair<quillmere_base::Sender<host_video::AudioPacket>, quillmere_base::Receiver<host_video::AudioPacket>> audio_ =
      quillmere_base::bounded_channel<host_video::AudioPacket>(32);
  host_video::MediaHostHooks hooks_;
  fake_coordinator::TestWsClient ws_;
  host_video::MediaRuntime runtime_;
  std::thread session_;
};

// The audio thread is the session's only thread of its own; without it the
// session goes on, without sound.
TEST_F(LanSessionTest, AnAudioThreadThatCannotStartLeavesTheSessionWithoutAudio) {
  auto executors = runtime_.executors();
  executors.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  serve(std::move(executors));
  EXPECT_TRUE(offer()) << "the session ended before its offer";
  EXPECT_TRUE(logs_.contains("no audio for this session"));
}

}  // namespace
}  // namespace quillmere_network::media
