#pragma once
// One media session: the host's WebRTC session with one viewer, from an open
// signalling channel (the LAN WebSocket after the viewer proved its session
// key, or the coordinator relay) to its end. The host offers; the H.264 track
// and the "ctrl", "ptr" and "audio" channels carry the screen, the viewer's
// input, the cursor, host events and the system audio.
//
// Threads: every coroutine here runs on a strand of the session's run time (4
// worker threads "quillmere-media", MediaRuntime in media_spawn.hpp). That
// strand runs only control flow that does not block: every call that can
// block (X11, XTest, XKB, IBus, the clipboard, the cursor image and its PNG,
// the pointer query, PulseAudio, files, D-Bus) goes to the run time's
// executor for blocking work through call_blocking (blocking_call.hpp) and its
// result comes back to the strand, so the frame loop never waits on one. The
// input pipeline runs in order on an executor of its own (SessionExecutors::
// input), where its waits are timers. The WebRTC stack calls the candidate
// and data-channel handlers on its network thread; they only touch
// mutex-guarded or atomic state and never wait. The audio of a session is sent
// from its own thread "quillmere-audio-bridge". MediaSignaling is lent to one
// session at a time; its send() may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmere_base/clock.hpp"
#include "quillmere_capture/cursor.hpp"
#include "quillmere_network/cloud_signaling.hpp"
#include "quillmere_network/host.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/lan_auth.hpp"
#include "quillmere_network/signaling.hpp"
#include "quillmere_protocol/messages.hpp"
#include "quillmere_webrtc/peer_connection.hpp"

namespace quillmere_network::media {

using host_video::MediaHostHooks;
using signaling::SignalingMessage;

// How a media session fails.
struct MediaError {
  enum class Kind : std::uint8_t { Signaling, Webrtc, ConnectTimeout, NatTraversal, Unauthorized };
  Kind kind;
  std::string text;  // Signaling, Webrtc, Unauthorized

  static MediaError signaling(std::string text) { return {Kind::Signaling, std::move(text)}; }
  static MediaError webrtc(std::string text) { return {Kind::Webrtc, std::move(text)}; }
  static MediaError connect_timeout() { return {Kind::ConnectTimeout, {}}; }
  static MediaError nat_traversal() { return {Kind::NatTraversal, {}}; }
  static MediaError unauthorized(std::string text) { return {Kind::Unauthorized, std::move(text)}; }
  std::string to_string() const;
  bool operator==(const MediaError&) const = default;
};

// Why a live session ended.
enum class MediaSessionEnd : std::uint8_t { ViewerGone, FramesClosed, Stopped };

using MediaResult = std::expected<MediaSessionEnd, MediaError>;

// ---- Signalling handle ----

// The challenge the LAN viewer answered and the key it proved; offers are
// tagged and answers checked with them.
struct SignalingAuth {
  std::string nonce;
  lan_auth::SessionKey key;
};

// The one signalling handle of a session over either transport.
class MediaSignaling {
 public:
  explicit MediaSignaling(signaling::SignalingHost host);
  explicit MediaSignaling(cloud_signaling::CloudSignalingAdapter cloud);
  MediaSignaling(MediaSignaling&&) noexcept;
  MediaSignaling& operator=(MediaSignaling&&) noexcept;
  ~MediaSignaling();

  // Never waits, never fails: a message for a closed connection is dropped.
  void send(SignalingMessage message);
  // The next message; none once the incoming side has closed.
  boost::asio::awaitable<std::optional<SignalingMessage>> recv();
  // Without waiting: a message, none when nothing is queued (or a recv() is
  // waiting), ChannelClosed once the incoming side has closed.
  signaling::SignalingResult<std::optional<SignalingMessage>> try_recv();
  // Called, on the thread that queued it, for every message try_recv() can
  // take and when the incoming side ends: lets a poller sleep until then.
  void on_arrival(std::function<void()> arrival);

 private:
  std::variant<signaling::SignalingHost, cloud_signaling::CloudSignalingAdapter> transport_;
};

// ---- ICE trickle and routes ----

enum class MediaRoute : std::uint8_t { Lan = 0, Direct = 1, Relay = 2, Unknown = 3 };
std::string_view route_name(MediaRoute route);  // "LAN", "direct", "TURN relay", "route unknown"

// The route of a pair from its two candidates' types ("host", "srflx",
// "prflx", "relay"); no pair, or a pair with a type missing, is unknown.
MediaRoute classify_route(std::optional<std::string_view> local_type, std::optional<std::string_view> remote_type);
MediaRoute nominated_route(const quillmere_webrtc::PeerConnection& pc);

// The candidate message announcing a router-mapped address: foundation
// "qmmap<port>", type preference 100, local preference 65535.
signaling::Candidate mapped_candidate(port_map::SocketAddressV4 local, port_map::SocketAddressV4 external,
                                      std::uint16_t component);

// Sends the host's candidates to the viewer, never ahead of the offer they
// belong to: candidates found while holding wait for the next send().
class Trickle : public std::enable_shared_from_this<Trickle> {
 public:
  using Push = std::function<void(SignalingMessage)>;
  // `spawn` starts a mapping task (on the session run time).
  using Spawn = std::function<void(std::function<boost::asio::awaitable<void>()>)>;

  // Holding, without ports; registers the local-candidate handler on `pc`.
  static std::shared_ptr<Trickle> wire(quillmere_webrtc::PeerConnection& pc, Push push, Spawn spawn = {});
  explicit Trickle(Push push, Spawn spawn = {}) : push_(std::move(push)), spawn_(std::move(spawn)) {}

  void use_ports(std::shared_ptr<port_map::PortMapper> ports);
  void candidate(SignalingMessage message);
  void send(SignalingMessage message);
  void hold();
  // One local candidate from the stack, in "candidate:…" form (none: gathering ended).
  void on_local_candidate(const std::optional<std::string>& candidate);

 private:
  Push push_;
  Spawn spawn_;
  std::mutex state_mutex_;
  std::vector<SignalingMessage> held_;
  bool live_ = false;
  std::mutex ports_mutex_;
  std::shared_ptr<port_map::PortMapper> ports_;
};

// Applies the offer as the local description and returns the description text
// to send, with the candidates gathered within `gather_wait`.
boost::asio::awaitable<std::expected<std::string, MediaError>> describe(
    quillmere_webrtc::PeerConnection& pc, const quillmere_webrtc::SessionDescription& offer,
    std::chrono::milliseconds gather_wait = std::chrono::milliseconds(500));
// Adds a "candidate" message's candidate; ignores every other message and every failure.
void apply_remote_candidate(quillmere_webrtc::PeerConnection& pc, const SignalingMessage& message);

// ---- LAN admission ----

// The viewer's answer to the challenge: the proved auth, or the reason it was refused.
std::expected<SignalingAuth, std::string> judge_viewer_auth(const std::string& nonce,
                                                            const std::optional<SignalingMessage>& reply);
// Sends the challenge, reads one message within `limit` and judges it. On
// failure the viewer is sent {"type":"rejected","reason":"session key not accepted"}
// and the error is Unauthorized(reason).
boost::asio::awaitable<std::expected<SignalingAuth, MediaError>> check_viewer_key(
    signaling::SignalingHost& host, std::chrono::nanoseconds limit = std::chrono::seconds(5));

// ---- Control, pointer and audio channels ----

// Messages received on "ctrl", valid or not; the stream statistics' input rate.
std::uint64_t control_frames_received();

// Orders pointer moves from the unordered "ptr" channel against each other and
// against the mouse events of "ctrl" (viewer clock, µs).
class PointerOrder {
 public:
  void note_mouse(std::uint64_t timestamp_us);
  // True when a move stamped `timestamp_us` is to be injected.
  bool take_move(std::uint64_t timestamp_us);

 private:
  std::mutex mutex_;
  std::uint64_t newest_us_ = 0;
};

inline constexpr std::size_t kMaxClipboardBytes = 32'768;
inline constexpr std::size_t kMaxCursorPngBytes = 49'152;

// The CursorShape event for an image; the PNG only when it fits and the
// viewer does not have it yet (its hash is then recorded).
quillmere_protocol::CursorShape cursor_shape_event(const quillmere_capture::cursor::CursorImage& image,
                                                   std::vector<std::uint64_t>& sent_shapes);

// Where a session's work runs besides its strand; MediaRuntime provides them,
// tests may put in their own.
struct SessionExecutors {
  // Calls that may block, through call_blocking.
  boost::asio::any_io_executor blocking;
  // The input pipeline: the viewer's events one after another, with its waits as timers.
  boost::asio::any_io_executor input;
  // Starts a thread that the run time waits for when it goes (the audio
  // bridge); throws std::system_error when no thread can be started, as
  // std::thread does.
  std::function<void(std::function<void()>)> start_thread;
};

// What the cursor and host-events tasks read from the host; tests put in their own.
struct ChannelBackends {
  std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()> pointer_position;
  std::function<std::optional<quillmere_capture::cursor::CursorImage>(std::uint64_t last_hash)> current_cursor;
  host::PipelineEnvironment pipeline;
};
ChannelBackends host_channel_backends();

// The binding of "ctrl" and "ptr" to the input pipeline for one viewer
// session, with its cursor and host-events tasks. Dropping it (or finish())
// ends it and runs the session-end clean-up once. Nothing of the session's
// input is applied after it has gone: dropping it aborts the input pipeline at
// once (a stop by the host), finish() after its wait. The cursor and host-events
// tasks run on `executor` (the session's strand) and read the pointer, the
// cursor image and the clipboard on `executors.blocking`; the input pipeline
// runs on `executors.input`.
class ControlChannelSession {
 public:
  static std::unique_ptr<ControlChannelSession> attach(std::shared_ptr<quillmere_webrtc::DataChannel> ctrl,
                                                       std::shared_ptr<quillmere_webrtc::DataChannel> ptr,
                                                       const host::ControlHostConfig& config,
                                                       std::function<void()> on_viewer_cursor,
                                                       boost::asio::any_io_executor executor,
                                                       const SessionExecutors& executors,
                                                       ChannelBackends backends = host_channel_backends());
  ~ControlChannelSession();
  ControlChannelSession(const ControlChannelSession&) = delete;
  ControlChannelSession& operator=(const ControlChannelSession&) = delete;

  // Both channels' handlers discard every message from now on.
  void stop_receiving();
  // stop_receiving, then waits up to 2 s for the input pipeline to apply what
  // it holds; what it has not applied by then is dropped.
  static boost::asio::awaitable<void> finish(std::unique_ptr<ControlChannelSession> session);

  struct State;

 private:
  explicit ControlChannelSession(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// ---- Streaming bookkeeping ----

using Instant = quillmere_base::Clock::TimePoint;
using Duration = quillmere_base::Clock::Duration;

enum class IceState : std::uint8_t { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

struct LinkState {
  enum class Kind : std::uint8_t { Up, Down, Closed };
  Kind kind;
  std::optional<Duration> down_for;  // Up after a down period, and Down
};

// Since when the ICE link has been down.
class LinkLoss {
 public:
  LinkState check(IceState state, Instant now);

 private:
  std::optional<Instant> since_;
};

// When the last ICE restart of a down period was attempted.
class IceRestarts {
 public:
  // The first attempt after `first` down, later ones `every` apart, both in whole seconds.
  bool due(Duration down_for, Instant now, std::chrono::seconds first = std::chrono::seconds(4),
           std::chrono::seconds every = std::chrono::seconds(6)) const;
  // How long until due() holds for the same down period (zero once it does).
  Duration until_due(Duration down_for, Instant now, std::chrono::seconds first, std::chrono::seconds every) const;
  void attempted(Instant now) { last_ = now; }
  void forget() { last_.reset(); }

 private:
  std::optional<Instant> last_;
};

// One statistics period of the stream.
class StreamStats {
 public:
  StreamStats(std::shared_ptr<std::atomic<std::uint64_t>> keyframe_requests, Instant now);
  void frame(std::size_t bytes, std::uint64_t latency_us);
  // Logs "streaming …" and starts a new period once the period is 10 s old;
  // the line, when one was written.
  std::optional<std::string> maybe_log(Instant now);

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> keyframe_requests_;
  std::vector<std::uint64_t> latencies_;
  Instant started_;
  std::uint64_t bytes_ = 0;
  std::uint64_t input_at_start_ = 0;
  std::uint32_t frames_ = 0;
};

// ---- Sessions ----

// What a session waits for and where ICE may look; tests shorten the waits.
struct SessionSettings {
  std::chrono::nanoseconds key_wait = std::chrono::seconds(5);
  std::chrono::nanoseconds answer_wait = std::chrono::seconds(45);
  // The wait for the connection; none: the mode's own (15 s on the LAN, 30 s
  // through the coordinator). Its outcome is named after the mode's own
  // either way: "media connection timed out" on the LAN, "NAT traversal
  // failed" through the coordinator.
  std::optional<std::chrono::nanoseconds> connect_wait;
  std::chrono::milliseconds gather_wait{500};
  // ICE restarts: the first after this long down, later ones this far apart;
  // the session ends when the link stays down for `link_limit`. Whole seconds.
  std::chrono::seconds restart_first{4};
  std::chrono::seconds restart_every{6};
  std::chrono::seconds link_limit{25};
  // How long the streaming loop sleeps, at most, when no frame comes (a still
  // screen) before it looks at the statistics again. Frames, a stop, a closed
  // "ctrl", an ICE state change and a viewer's signal wake it at once, and
  // while the link is down it wakes for the next restart and for the limit.
  std::chrono::nanoseconds idle_wait = std::chrono::milliseconds(50);
  // Local addresses ICE may use; empty: every non-link-local address. Tests pin loopback.
  std::vector<std::string> local_addresses;
  // Called with the bound address once the LAN listener listens (tests bind port 0).
  std::function<void(const std::string&)> on_listening;
  // Called with each session's peer connection once it exists (tests impair its link).
  std::function<void(std::shared_ptr<quillmere_webrtc::PeerConnection>)> on_peer_connection;
};
// The process's session settings, read at the start of every session.
SessionSettings session_settings();
void set_session_settings(SessionSettings settings);

// LAN mode: listens on `address`, admits the first viewer that proves an
// authorised session key and serves it.
boost::asio::awaitable<MediaResult> run_media_host(MediaHostHooks hooks, std::string address,
                                                   std::shared_ptr<host_video::FrameReceiver> frames, double fps,
                                                   SessionExecutors executors);
// Coordinator mode: serves the configuration's peer device through the relay.
boost::asio::awaitable<MediaResult> run_media_host_cloud_shared(cloud_signaling::CloudSignalingConfig config,
                                                                MediaHostHooks hooks,
                                                                std::shared_ptr<host_video::FrameReceiver> frames,
                                                                double fps, SessionExecutors executors);
// Both modes: the peer connection, serve_viewer raced against the stop flag, and the close.
boost::asio::awaitable<MediaResult> run_media_host_signaling(MediaHostHooks hooks, std::optional<SignalingAuth> auth,
                                                             MediaSignaling& signaling,
                                                             std::shared_ptr<host_video::FrameReceiver> frames,
                                                             double fps, std::chrono::seconds connect_timeout,
                                                             SessionExecutors executors);

}  // namespace quillmere_network::media
