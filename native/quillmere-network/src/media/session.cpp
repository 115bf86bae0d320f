// One media session: set-up in either signalling mode, serving the viewer
// (offer, answer, connection, streaming, ICE restarts) and the close.
#include <map>
#include <random>
#include <system_error>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "quillmere_base/log.hpp"
#include "quillmere_base/thread_name.hpp"
#include "quillmere_capture/audio_volume.hpp"
#include "quillmere_codec/h264.hpp"
#include "quillmere_network/blocking_call.hpp"
#include "quillmere_network/frame_bell.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/rtc_config.hpp"
#include "quillmere_network/video_feedback.hpp"
#include "quillmere_protocol/audio.hpp"
#include "quillmere_protocol/latency.hpp"
#include "quillmere_webrtc/interceptor.hpp"
#include "quillmere_webrtc/pacer.hpp"

namespace quillmere_network::media {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using quillmere_webrtc::DataChannel;
using quillmere_webrtc::PeerConnection;

const quillmere_base::log::Logger log{"quillmere_network::media"};

constexpr std::size_t kAudioBacklogBytes = 16'384;
constexpr auto kCtrlCloseGrace = 150ms;
constexpr auto kStopPoll = 100ms;
// Without the engine's bell: how often the loop looks for a frame. With the
// bell, the shortest sleep (a restart due while the ICE agent still gathers).
constexpr auto kIdleSleep = 2ms;
constexpr auto kKeyframeWait = 500ms;
constexpr auto kConnectPoll = 20ms;

std::mutex g_settings_mutex;
SessionSettings g_settings;

using Slot = std::pair<std::mutex, std::shared_ptr<DataChannel>>;

asio::awaitable<void> pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> until_set(std::shared_ptr<std::atomic<bool>> flag) {
  while (!flag->load()) co_await pause(kStopPoll);
}

IceState ice_state(quillmere_webrtc::IceConnectionState s) {
  using S = quillmere_webrtc::IceConnectionState;
  switch (s) {
    case S::New: return IceState::New;
    case S::Checking: return IceState::Checking;
    case S::Connected: return IceState::Connected;
    case S::Disconnected: return IceState::Disconnected;
    case S::Failed: return IceState::Failed;
    case S::Closed: return IceState::Closed;
  }
  return IceState::New;
}

quillmere_webrtc::Configuration webrtc_configuration(const SessionSettings& settings,
                                                     std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer) {
  const auto rtc = rtc_config::rtc_configuration();
  quillmere_webrtc::Configuration config;
  for (const auto& server : rtc.ice_servers) config.ice_servers.push_back({server.urls, server.username, server.credential});
  config.ice_transport_policy = rtc.ice_transport_policy == rtc_config::IceTransportPolicy::Relay
                                    ? quillmere_webrtc::IceTransportPolicy::Relay
                                    : quillmere_webrtc::IceTransportPolicy::All;
  config.local_addresses = settings.local_addresses;
  // The chain of every session: NACK responder, the pacer when pacing, NACK
  // generator, reports, transport-wide feedback.
  auto registry = std::make_shared<quillmere_webrtc::InterceptorRegistry>();
  std::shared_ptr<quillmere_webrtc::InterceptorBuilder> pacer_builder;
  if (pacer) pacer_builder = std::make_shared<quillmere_webrtc::pacer::PacerBuilder>(pacer);
  quillmere_webrtc::register_default_interceptors(*registry, pacer_builder, quillmere_base::Clock::system());
  config.interceptors = std::move(registry);
  return config;
}

// Sends the session's audio packets on "audio", one packet per message,
// dropping what the channel cannot take now. Runs on its own thread so that it
// can block on the pipeline's receiver.
void run_audio_bridge(std::shared_ptr<host_video::AudioReceiver> audio, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<DataChannel> channel) {
  quillmere_base::set_thread_name("quillmere-audio-bridge");
  while (audio->try_recv()) {
  }  // packets captured before the session are never sent
  std::uint64_t sent = 0;
  while (!stop->load() && !done->load()) {
    auto packet = audio->recv_for(100ms);
    if (!packet) {
      if (packet.error() == quillmere_base::RecvError::Closed) return;
      continue;
    }
    if (stop->load() || done->load()) return;
    if (channel->state() != quillmere_webrtc::DataChannelState::Open) continue;
    if (channel->buffered_amount() > kAudioBacklogBytes) continue;
    const auto bytes = quillmere_protocol::audio::encode(*packet);
    if (!channel->send_binary(bytes)) continue;
    if (sent++ % 100 == 0)
      log.info("[Audio DC] Sent {} audio packets over DataChannel (len={})", sent, bytes.size());
  }
}

struct SessionDoneGuard {
  std::shared_ptr<std::atomic<bool>> done;
  ~SessionDoneGuard() { done->store(true); }
};

// The streaming loop sleeps on the engine's bell, which the forwarder rings
// for every frame and the engine for a stop. While live, an ICE state change
// and a viewer's signal ring it too, so that the loop acts on them at once on
// a still screen (a closed "ctrl" rings it from its own handler). A still
// screen brings no frame: waking every 2 ms to look was most of what a
// connected viewer cost (0.03 of 0.06 cores).
class LoopWakes {
 public:
  LoopWakes(PeerConnection& pc, MediaSignaling& signaling, std::shared_ptr<host_video::FrameBell> bell)
      : pc_(pc), signaling_(signaling) {
    if (!bell) return;
    pc_.on_ice_connection_state([bell](quillmere_webrtc::IceConnectionState) { bell->ring(); });
    signaling_.on_arrival([bell] { bell->ring(); });
  }
  ~LoopWakes() {
    pc_.on_ice_connection_state(nullptr);
    signaling_.on_arrival(nullptr);
  }
  LoopWakes(const LoopWakes&) = delete;
  LoopWakes& operator=(const LoopWakes&) = delete;

 private:
  PeerConnection& pc_;
  MediaSignaling& signaling_;
};

// How long the loop may sleep without a ring: while the link is down, until
// the next ICE restart is due or the link's time is up.
std::chrono::nanoseconds idle_limit(const SessionSettings& timings, const LinkState& link, const IceRestarts& restarts,
                                    Instant now) {
  if (link.kind != LinkState::Kind::Down) return timings.idle_wait;
  const auto down_for = *link.down_for;
  const auto left = std::min(restarts.until_due(down_for, now, timings.restart_first, timings.restart_every),
                             Duration(timings.link_limit) - down_for);
  return std::clamp<std::chrono::nanoseconds>(left, kIdleSleep, timings.idle_wait);
}

struct ServeInputs {
  MediaHostHooks hooks;
  std::optional<SignalingAuth> auth;
  std::shared_ptr<PeerConnection> pc;
  MediaSignaling* signaling = nullptr;
  std::shared_ptr<host_video::FrameReceiver> frames;
  std::shared_ptr<Slot> ctrl_slot;
  double fps = 30;
  std::chrono::seconds connect_timeout{15};
  std::shared_ptr<port_map::PortMapper> ports;
  std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer;
  SessionSettings settings;
  SessionExecutors executors;
};

using MuteGuard = std::optional<quillmere_capture::audio_volume::HostAudioMuteGuard>;

std::optional<std::string> offer_tag(const std::optional<SignalingAuth>& auth, const std::string& sdp) {
  if (!auth) return std::nullopt;
  return auth->key.tag(lan_auth::MacPurpose::Offer, auth->nonce, sdp);
}

bool answer_signed(const std::optional<SignalingAuth>& auth, const signaling::Answer& answer) {
  if (!auth) return true;
  return answer.auth && auth->key.verify(lan_auth::MacPurpose::Answer, auth->nonce, answer.sdp, *answer.auth);
}

// Creates, describes, tags and sends an offer (a restart offer when `restart`).
asio::awaitable<std::expected<void, MediaError>> send_offer(ServeInputs& in, Trickle& trickle, bool restart,
                                                            std::chrono::milliseconds gather_wait) {
  auto offer = in.pc->create_offer(quillmere_webrtc::OfferOptions{restart});
  if (!offer) co_return std::unexpected(MediaError::webrtc(offer.error().to_string()));
  auto text = co_await describe(*in.pc, *offer, gather_wait);
  if (!text) co_return std::unexpected(text.error());
  auto tag = offer_tag(in.auth, *text);
  trickle.send(signaling::Offer{std::move(*text), std::move(tag)});
  co_return std::expected<void, MediaError>{};
}

// A wait as the log and error texts write it: "45s", or "300ms" when scaled.
std::string duration_text(std::chrono::nanoseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero())
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The answer to the first offer. Candidates that overtake it go to the peer
// connection at once, which holds them until the answer is applied.
asio::awaitable<std::expected<void, MediaError>> wait_answer(ServeInputs& in, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(deadline);
    auto next = in.signaling->recv();
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto got = co_await (std::move(next) || std::move(expiry));
    if (got.index() == 1)
      co_return std::unexpected(MediaError::signaling("viewer sent no answer within " + duration_text(limit)));
    auto& message = std::get<0>(got);
    if (!message) co_return std::unexpected(MediaError::signaling("client disconnected"));
    if (auto* answer = std::get_if<signaling::Answer>(&*message)) {
      if (!answer_signed(in.auth, *answer))
        co_return std::unexpected(MediaError::unauthorized("answer not signed with the session key"));
      auto applied = in.pc->set_remote_description({quillmere_webrtc::SdpType::Answer, answer->sdp});
      if (!applied) co_return std::unexpected(MediaError::webrtc(applied.error().to_string()));
      co_return std::expected<void, MediaError>{};
    }
    apply_remote_candidate(*in.pc, *message);
  }
}

// Waits until the connection is "connected", applying the viewer's candidates
// meanwhile. Polled: the state handler runs on the stack's thread.
asio::awaitable<std::expected<void, MediaError>> wait_connected_with_ice(ServeInputs& in) {
  const auto deadline = std::chrono::steady_clock::now() + in.settings.connect_wait.value_or(in.connect_timeout);
  bool signaling_open = true;
  while (in.pc->connection_state() != quillmere_webrtc::PeerConnectionState::Connected) {
    if (std::chrono::steady_clock::now() >= deadline) {
      if (in.connect_timeout >= 30s) co_return std::unexpected(MediaError::nat_traversal());
      co_return std::unexpected(MediaError::connect_timeout());
    }
    while (signaling_open) {
      auto message = in.signaling->try_recv();
      if (!message) {
        signaling_open = false;
      } else if (!*message) {
        break;
      } else {
        apply_remote_candidate(*in.pc, **message);
      }
    }
    co_await pause(kConnectPoll);
  }
  co_return std::expected<void, MediaError>{};
}

void on_viewer_signal(ServeInputs& in, const SignalingMessage& message) {
  const auto* answer = std::get_if<signaling::Answer>(&message);
  if (!answer) {
    apply_remote_candidate(*in.pc, message);
    return;
  }
  if (in.pc->signaling_state() != quillmere_webrtc::SignalingState::HaveLocalOffer) {
    log.debug("ignoring an answer with no offer pending");
    return;
  }
  if (!answer_signed(in.auth, *answer)) {
    log.warn("restart answer not signed with the session key");
    return;
  }
  if (auto applied = in.pc->set_remote_description({quillmere_webrtc::SdpType::Answer, answer->sdp}); !applied)
    log.warn("restart answer rejected: {}", applied.error().to_string());
}

// Tells the engine the session's route (the stream fit's caps, the viewer
// connected, the system audio captured): PulseAudio and logind calls, made on
// the blocking executor.
asio::awaitable<void> report_route(const ServeInputs& in, bool relayed) {
  if (!in.hooks.on_route) co_return;
  auto route = [on_route = in.hooks.on_route, relayed] { on_route(relayed); };
  co_await call_blocking(in.executors.blocking, std::move(route));
}

// The session from the offer to its end; the speakers are muted meanwhile (serve_viewer).
asio::awaitable<MediaResult> serve_muted(ServeInputs in) {
  auto executor = co_await asio::this_coro::executor;
  auto trickle = Trickle::wire(
      *in.pc, [signaling = in.signaling](SignalingMessage m) { signaling->send(std::move(m)); },
      [executor](std::function<asio::awaitable<void>()> task) {
        asio::co_spawn(executor, [task = std::move(task)]() { return task(); }, asio::detached);
      });
  trickle->use_ports(in.ports);

  auto sender = in.pc->add_video_track();
  if (!sender) co_return std::unexpected(MediaError::webrtc(sender.error().to_string()));
  auto keyframe_requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<rate_control::RateLoop> rate;
  if (in.hooks.rate) rate = rate_control::RateLoop::create(*in.hooks.rate, in.pacer);
  in.pacer.reset();
  asio::co_spawn(executor, read_video_feedback(*sender, in.hooks.keyframe_requested, keyframe_requests, rate),
                 asio::detached);

  auto ctrl = in.pc->create_data_channel("ctrl");
  if (!ctrl) co_return std::unexpected(MediaError::webrtc(ctrl.error().to_string()));
  {
    std::lock_guard lock(in.ctrl_slot->first);
    in.ctrl_slot->second = *ctrl;
  }
  quillmere_webrtc::DataChannelInit lossy;
  lossy.ordered = false;
  lossy.max_packet_life_time = 40;
  auto ptr = in.pc->create_data_channel("ptr", lossy);
  if (!ptr) co_return std::unexpected(MediaError::webrtc(ptr.error().to_string()));
  auto ctrl_closed = std::make_shared<std::atomic<bool>>(false);
  (*ctrl)->on_close([ctrl_closed, bell = in.hooks.frame_bell] {
    ctrl_closed->store(true);
    if (bell) bell->ring();
  });
  std::unique_ptr<ControlChannelSession> control;
  if (in.hooks.control)
    control = ControlChannelSession::attach(*ctrl, *ptr, *in.hooks.control, in.hooks.on_viewer_cursor, executor,
                                            in.executors);
  lossy.max_packet_life_time = 50;
  auto audio_channel = in.pc->create_data_channel("audio", lossy);
  if (!audio_channel) co_return std::unexpected(MediaError::webrtc(audio_channel.error().to_string()));
  (*audio_channel)->on_open([] { log.info("[Audio DC Host] Audio DataChannel is now OPEN!"); });
  (*audio_channel)->on_error([](const std::string& e) { log.warn("[Audio DC Host] Audio DataChannel error: {}", e); });

  SessionDoneGuard done{std::make_shared<std::atomic<bool>>(false)};
  if (in.hooks.audio) {
    try {
      in.executors.start_thread([audio = in.hooks.audio, stop = in.hooks.stop, done = done.done,
                                 channel = *audio_channel] { run_audio_bridge(audio, stop, done, channel); });
    } catch (const std::system_error& e) {
      log.warn("audio bridge thread not started ({}) — no audio for this session", e.what());
    }
  }

  if (auto sent = co_await send_offer(in, *trickle, false, in.settings.gather_wait); !sent)
    co_return std::unexpected(sent.error());
  if (auto answered = co_await wait_answer(in, in.settings.answer_wait); !answered)
    co_return std::unexpected(answered.error());
  if (auto connected = co_await wait_connected_with_ice(in); !connected) co_return std::unexpected(connected.error());

  // Live.
  auto route = nominated_route(*in.pc);
  bool relayed = route == MediaRoute::Relay;
  log.info("WebRTC media host connected ({}) — streaming H.264", route_name(route));
  const std::uint64_t live_since_us = quillmere_protocol::latency::now_us();
  co_await report_route(in, relayed);
  if (rate) rate->start(route == MediaRoute::Lan);
  // Frames captured before the connection went live are never sent. The
  // capture resumes for the viewer as the route is reported, and that first
  // frame is a keyframe: it goes out first instead of waiting for another.
  std::optional<host_video::EncodedFrame> first;
  while (auto queued = in.frames->try_recv()) {
    if (queued->captured_at_us >= live_since_us) {
      first = std::move(*queued);
      break;
    }
  }
  if (in.hooks.keyframe_requested && !(first && first->keyframe)) in.hooks.keyframe_requested->store(true);

  using Clock = std::chrono::steady_clock;
  auto keyframe_wait_since = std::optional<Clock::time_point>(Clock::now());
  bool signaling_open = true;
  LinkLoss link;
  IceRestarts restarts;
  const double fps = std::max(in.fps, 1.0);
  const auto sample_duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / fps));
  StreamStats stats(keyframe_requests, Clock::now());
  std::optional<std::uint64_t> last_mark;
  std::optional<std::uint64_t> last_captured_us;  // the RTP clock follows the frames' capture times
  const auto& timings = in.settings;

  LoopWakes wakes(*in.pc, *in.signaling, in.hooks.frame_bell);
  std::optional<MediaResult> result;
  while (!result) {
    // Read before any check: a ring from here on ends the wait below at once.
    const auto rung = in.hooks.frame_bell ? in.hooks.frame_bell->rings() : 0;
    if (in.hooks.stop->load()) {
      result = MediaSessionEnd::Stopped;
      break;
    }
    if (ctrl_closed->load()) {
      log.info("viewer closed the connection");
      result = MediaSessionEnd::ViewerGone;
      break;
    }
    while (signaling_open) {
      auto message = in.signaling->try_recv();
      if (!message) {
        log.info("signaling channel closed — keeping live WebRTC session active");
        signaling_open = false;
      } else if (!*message) {
        break;
      } else {
        on_viewer_signal(in, **message);
      }
    }

    const auto now = Clock::now();
    const auto state = link.check(ice_state(in.pc->ice_connection_state()), now);
    if (state.kind == LinkState::Kind::Up && state.down_for) {
      restarts.forget();
      route = nominated_route(*in.pc);
      log.info("viewer link back after {:.1f} s ({})", std::chrono::duration<double>(*state.down_for).count(),
               route_name(route));
      if (in.hooks.keyframe_requested) in.hooks.keyframe_requested->store(true);
      keyframe_wait_since = now;
      if ((route == MediaRoute::Relay) != relayed) {
        relayed = route == MediaRoute::Relay;
        co_await report_route(in, relayed);
      }
      if (rate) rate->start(route == MediaRoute::Lan);
    } else if (state.kind == LinkState::Kind::Closed) {
      result = MediaSessionEnd::ViewerGone;
      break;
    } else if (state.kind == LinkState::Kind::Down) {
      if (std::chrono::floor<std::chrono::seconds>(*state.down_for) >= timings.link_limit) {
        log.info("viewer link not back after {}s — ending", timings.link_limit.count());
        result = MediaSessionEnd::ViewerGone;
        break;
      }
      if (restarts.due(*state.down_for, now, timings.restart_first, timings.restart_every) &&
          in.pc->ice_gathering_state() != quillmere_webrtc::IceGatheringState::Gathering) {
        log.info("viewer link down for {:.1f} s — ICE restart", std::chrono::duration<double>(*state.down_for).count());
        trickle->hold();
        if (auto sent = co_await send_offer(in, *trickle, true, timings.gather_wait); !sent)
          log.warn("ICE restart offer failed: {}", sent.error().to_string());
        restarts.attempted(now);
      }
    }

    stats.maybe_log(Clock::now());

    auto frame = first ? quillmere_base::Result<host_video::EncodedFrame, quillmere_base::RecvError>(std::move(*first))
                       : in.frames->try_recv();
    first.reset();
    if (!frame) {
      if (frame.error() == quillmere_base::RecvError::Closed) {
        log.info("encoded frame channel closed — stopping media host");
        result = MediaSessionEnd::FramesClosed;
        break;
      }
      // Until the next ring: a frame, or an event the loop acts on.
      if (in.hooks.frame_bell) {
        co_await in.hooks.frame_bell->wait(rung, idle_limit(timings, state, restarts, now));
      } else {
        co_await pause(kIdleSleep);
      }
      continue;
    }
    if (keyframe_wait_since) {
      if (!frame->keyframe && Clock::now() - *keyframe_wait_since < kKeyframeWait) continue;
      keyframe_wait_since.reset();
    }
    auto converted = quillmere_codec::h264::to_annex_b(frame->data);
    if (!converted) {
      log.warn("encoded frame is not whole length-prefixed NAL units — dropped");
      continue;
    }
    auto bytes = std::move(*converted);
    const auto now_us = quillmere_protocol::latency::now_us();
    if (frame->input_mark && frame->input_mark->viewer_us != last_mark) {
      last_mark = frame->input_mark->viewer_us;
      const auto delay = now_us > frame->input_mark->applied_us ? now_us - frame->input_mark->applied_us : 0;
      const auto sei = quillmere_protocol::latency::latency_sei_nal(
          {frame->input_mark->viewer_us, static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, 0xFFFFFFFFu))});
      quillmere_protocol::latency::insert_before_first_slice(bytes, sei);
    }
    stats.frame(bytes.size(), now_us > frame->captured_at_us ? now_us - frame->captured_at_us : 0);
    const auto since_last =
        last_captured_us && frame->captured_at_us > *last_captured_us
            ? std::chrono::nanoseconds(std::chrono::microseconds(frame->captured_at_us - *last_captured_us))
            : sample_duration;
    last_captured_us = frame->captured_at_us;
    auto written = co_await (*sender)->write_sample(bytes, since_last);
    if (!written) log.debug("write_sample failed: {}", written.error().to_string());
  }

  done.done->store(true);
  if (rate) rate->stop();
  // A viewer's last input gets its 2 s; a stop by the host (a local unlock,
  // hosting stopped) applies nothing more of it.
  if (*result == MediaSessionEnd::Stopped) {
    control.reset();
  } else if (control) {
    co_await ControlChannelSession::finish(std::move(control));
  }
  co_return *result;
}

// Mutes the host's speakers for the session and puts them back after it, both
// on the blocking executor. A session dropped before its end puts them back
// where it is destroyed, which is no longer a strand serving a stream.
asio::awaitable<MediaResult> serve_viewer(ServeInputs in) {
  const auto blocking = in.executors.blocking;
  // The screen capture gets ready while the viewer connects (the stream
  // fit's transitions are serialised, so this may wait for a reset).
  if (in.hooks.on_viewer_arriving) {
    auto arriving = in.hooks.on_viewer_arriving;
    co_await call_blocking(blocking, std::move(arriving));
  }
  auto enter = [] { return MuteGuard(quillmere_capture::audio_volume::HostAudioMuteGuard::enter()); };
  auto mute = co_await call_blocking(blocking, enter);
  auto result = co_await serve_muted(std::move(in));
  auto restore = [mute = std::move(mute)]() mutable { mute.reset(); };
  co_await call_blocking(blocking, std::move(restore));
  co_return result;
}

asio::awaitable<void> close_session(std::shared_ptr<PeerConnection> pc, std::shared_ptr<Slot> ctrl_slot,
                                    std::shared_ptr<port_map::PortMapper> ports) {
  std::shared_ptr<DataChannel> ctrl;
  {
    std::lock_guard lock(ctrl_slot->first);
    ctrl.swap(ctrl_slot->second);
  }
  if (ctrl && ctrl->state() == quillmere_webrtc::DataChannelState::Open) {
    ctrl->close();
    co_await pause(kCtrlCloseGrace);
  }
  ctrl.reset();
  pc->close();
  if (ports) co_await ports->close();
}

}  // namespace

SessionSettings session_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void set_session_settings(SessionSettings settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = std::move(settings);
}

asio::awaitable<MediaResult> run_media_host_signaling(MediaHostHooks hooks, std::optional<SignalingAuth> auth,
                                                      MediaSignaling& signaling,
                                                      std::shared_ptr<host_video::FrameReceiver> frames, double fps,
                                                      std::chrono::seconds connect_timeout,
                                                      SessionExecutors executors) {
  const auto settings = session_settings();
  std::shared_ptr<quillmere_webrtc::pacer::Pacer> pacer;
  if (hooks.rate && hooks.rate->pacing) pacer = quillmere_webrtc::pacer::Pacer::create();
  auto pc = PeerConnection::create(webrtc_configuration(settings, pacer));
  if (!pc) co_return std::unexpected(MediaError::webrtc(pc.error().to_string()));
  if (settings.on_peer_connection) settings.on_peer_connection(*pc);
  auto ctrl_slot = std::make_shared<Slot>();
  std::shared_ptr<port_map::PortMapper> ports;
  if (hooks.port_mapper) ports = port_map::PortMapper::create(*hooks.port_mapper);

  auto stop = hooks.stop;
  ServeInputs in{std::move(hooks),
                 std::move(auth),
                 *pc,
                 &signaling,
                 std::move(frames),
                 ctrl_slot,
                 fps,
                 connect_timeout,
                 ports,
                 std::move(pacer),
                 settings,
                 std::move(executors)};
  auto serving = serve_viewer(std::move(in));
  auto stopped = until_set(stop);
  auto raced = co_await (std::move(serving) || std::move(stopped));
  MediaResult result = raced.index() == 0 ? std::move(std::get<0>(raced)) : MediaResult(MediaSessionEnd::Stopped);
  co_await close_session(*pc, ctrl_slot, ports);
  co_return result;
}

asio::awaitable<MediaResult> run_media_host(MediaHostHooks hooks, std::string address,
                                            std::shared_ptr<host_video::FrameReceiver> frames, double fps,
                                            SessionExecutors executors) {
  const auto settings = session_settings();
  // Every viewer whose key checks out leaves its proof here, by connection;
  // the listener admits the first of them, and the others are closed.
  auto proofs = std::make_shared<std::pair<std::mutex, std::map<std::uint64_t, SignalingAuth>>>();
  signaling::LanListenOptions options;
  options.on_listening = settings.on_listening;
  options.admit = [proofs, limit = settings.key_wait](signaling::SignalingHost& candidate) -> asio::awaitable<bool> {
    auto auth = co_await check_viewer_key(candidate, limit);
    if (!auth) {
      // A check whose connection the listener closed refused nobody; the
      // listener has said why it closed it.
      if (!candidate.closed_by_listener()) log.warn("rejected LAN viewer: {}", auth.error().text);
      co_return false;
    }
    std::lock_guard lock(proofs->first);
    proofs->second.insert_or_assign(candidate.id(), std::move(*auth));
    co_return true;
  };
  // A stop while listening ends the listener, the handshakes and the key
  // checks at once rather than when the engine gives up waiting on the session.
  auto bind = [](std::string address, signaling::LanListenOptions options)
      -> asio::awaitable<std::optional<signaling::SignalingResult<signaling::SignalingHost>>> {
    co_return co_await signaling::SignalingHost::bind(std::move(address), std::move(options));
  };
  auto binding = bind(address, std::move(options));
  auto stopped = until_set(hooks.stop);
  auto listened = co_await (std::move(binding) || std::move(stopped));
  if (listened.index() == 1) co_return MediaSessionEnd::Stopped;
  auto& host = *std::get<0>(listened);
  if (!host) co_return std::unexpected(MediaError::signaling(host.error().to_string()));
  std::optional<SignalingAuth> auth;
  {
    std::lock_guard lock(proofs->first);
    if (auto proof = proofs->second.find(host->id()); proof != proofs->second.end()) auth = std::move(proof->second);
  }
  // Only a proved viewer is admitted; without its proof the session would
  // take unsigned answers as in the coordinator mode.
  if (!auth) {
    log.warn("rejected LAN viewer: viewer did not answer the challenge");
    co_return std::unexpected(MediaError::unauthorized("viewer did not answer the challenge"));
  }
  MediaSignaling handle(std::move(*host));
  auto result = co_await run_media_host_signaling(std::move(hooks), std::move(auth), handle, std::move(frames), fps,
                                                  15s, std::move(executors));
  // An admitted viewer whose answer fails the key check is rejected here.
  if (!result && result.error().kind == MediaError::Kind::Unauthorized) {
    log.warn("rejected LAN viewer: {}", result.error().text);
  }
  co_return result;
}

asio::awaitable<MediaResult> run_media_host_cloud_shared(cloud_signaling::CloudSignalingConfig config,
                                                         MediaHostHooks hooks,
                                                         std::shared_ptr<host_video::FrameReceiver> frames, double fps,
                                                         SessionExecutors executors) {
  auto adapter = co_await cloud_signaling::CloudSignalingAdapter::connect(std::move(config));
  if (!adapter) co_return std::unexpected(MediaError::signaling(adapter.error().to_string()));
  MediaSignaling handle(std::move(*adapter));
  co_return co_await run_media_host_signaling(std::move(hooks), std::nullopt, handle, std::move(frames), fps, 30s,
                                              std::move(executors));
}

}  // namespace quillmere_network::media
