// The media session's plain values: errors, routes, the mapped candidate, the
// link and restart bookkeeping, the stream statistics, the AVCC converter,
// pointer ordering and the cursor-shape event.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "quillmere_base/log.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_protocol/latency.hpp"
#include "quillmere_webrtc/peer_connection.hpp"

namespace quillmere_network::media {
namespace {
const quillmere_base::log::Logger log{"quillmere_network::media"};
// Relaxed ordering is enough: readers take only the running total, and no other data is ordered by
// it.
std::atomic<std::uint64_t> g_control_frames{0};

// Truncates toward zero, so 9.9 s counts as 9; the ten-second log gate and the restart checks
// compare these whole seconds.
std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }
}  // namespace

namespace detail {
void count_control_frame() { g_control_frames.fetch_add(1, std::memory_order_relaxed); }
}  // namespace detail

std::uint64_t control_frames_received() { return g_control_frames.load(std::memory_order_relaxed); }

std::string MediaError::to_string() const {
  switch (kind) {
    case Kind::Signaling: return fmt::format("media signaling: {}", text);
    case Kind::Webrtc: return fmt::format("webrtc: {}", text);
    case Kind::ConnectTimeout: return "media connection timed out";
    case Kind::NatTraversal: return "NAT traversal failed — check STUN/TURN config";
    case Kind::Unauthorized: return fmt::format("signaling not authorized: {}", text);
  }
  // Reached only for a kind outside the listed enumerators, which yields an empty text.
  return {};
}

std::string_view route_name(MediaRoute route) {
  switch (route) {
    case MediaRoute::Lan: return "LAN";
    case MediaRoute::Direct: return "direct";
    case MediaRoute::Relay: return "TURN relay";
    case MediaRoute::Unknown: break;
  }
  return "route unknown";
}

MediaRoute classify_route(std::optional<std::string_view> local_type, std::optional<std::string_view> remote_type) {
  // A pair whose candidate types are not known is not taken for a LAN: that
  // would lift the relay caps on what may be a relayed link.
  if (!local_type || !remote_type) return MediaRoute::Unknown;
  // Relay on either side decides the route, so host paired with relay is Relay. Two host
  // candidates are LAN, and anything else, such as srflx with host, is Direct.
  if (*local_type == "relay" || *remote_type == "relay") return MediaRoute::Relay;
  if (*local_type == "host" && *remote_type == "host") return MediaRoute::Lan;
  return MediaRoute::Direct;
}

MediaRoute nominated_route(const quillmere_webrtc::PeerConnection& pc) {
  const auto stats = pc.stats();
  // Without a selected candidate pair, the route is Unknown.
  if (!stats.selected_pair) return MediaRoute::Unknown;
  return classify_route(quillmere_webrtc::to_string(stats.selected_pair->local.type),
                        quillmere_webrtc::to_string(stats.selected_pair->remote.type));
}

signaling::Candidate mapped_candidate(port_map::SocketAddressV4 local, port_map::SocketAddressV4 external,
                                      std::uint16_t component) {
  auto dotted = [](const port_map::Ipv4& a) { return a.to_string(); };
  // Type preference 100 sits in the top byte, local preference 65535 below it, then 256 minus the
  // component. For component 1 that is 1677721600 + 16776960 + 255 = 1694498815.
  const std::uint64_t priority = (100ULL << 24) + (65535ULL << 8) + (256 - component);
  // Advertised as server-reflexive: the external address is the candidate's own, and the local
  // address is its related address.
  return signaling::Candidate{
      fmt::format("candidate:qmmap{} {} udp {} {} {} typ srflx raddr {} rport {}", external.port, component, priority,
                  dotted(external.address), external.port, dotted(local.address), local.port),
      std::string{}, std::uint16_t{0}};
}

// since_ is set on the first down check and kept through later ones, so down_for grows from that
// moment. Coming back up reports how long the link was down and clears since_.
LinkState LinkLoss::check(IceState state, Instant now) {
  switch (state) {
    case IceState::Connected:
    case IceState::Completed: {
      std::optional<Duration> was_down;
      if (since_) was_down = now - *since_;
      since_.reset();
      return {LinkState::Kind::Up, was_down};
    }
    // Closed reports no duration and leaves since_ as it was.
    case IceState::Closed: return {LinkState::Kind::Closed, std::nullopt};
    default:
      if (!since_) since_ = now;
      // For example, first down at t=0 and checked again at t=3 s gives Down for 3 s.
      return {LinkState::Kind::Down, now - *since_};
  }
}

// Before any attempt, a restart waits for `first` whole seconds of downtime; after one, it waits
// `every` seconds from the last attempt. With first=2 s, a link down 1.9 s is not yet due.
bool IceRestarts::due(Duration down_for, Instant now, std::chrono::seconds first, std::chrono::seconds every) const {
  if (!last_) return whole_seconds(down_for) >= first.count();
  return whole_seconds(now - *last_) >= every.count();
}

// Whole seconds reach n exactly when the duration does, so the remainder is plain.
Duration IceRestarts::until_due(Duration down_for, Instant now, std::chrono::seconds first,
                                std::chrono::seconds every) const {
  // With every=5 s and the last attempt 3.2 s ago, 1.8 s remain. A negative remainder clamps to
  // zero, so a late check reads as due now.
  const Duration left = last_ ? Duration(every) - (now - *last_) : Duration(first) - down_for;
  return std::max(left, Duration::zero());
}

// The input baseline is the global control-frame count at construction, so input rates cover only
// frames from then on.
StreamStats::StreamStats(std::shared_ptr<std::atomic<std::uint64_t>> keyframe_requests, Instant now)
    : keyframe_requests_(std::move(keyframe_requests)), started_(now), input_at_start_(control_frames_received()) {}

void StreamStats::frame(std::size_t bytes, std::uint64_t latency_us) {
  ++frames_;
  bytes_ += bytes;
  latencies_.push_back(latency_us);
}

std::optional<std::string> StreamStats::maybe_log(Instant now) {
  const auto age = now - started_;
  // Nothing happens before ten whole seconds; the window's counters keep accumulating until then.
  if (whole_seconds(age) < 10) return std::nullopt;
  const auto [p50, p95] = quillmere_protocol::latency::percentiles_ms(latencies_);
  const auto input_now = control_frames_received();
  std::optional<std::string> line;
  // With Info off, no line is built and keyframe requests are not drained, but the window still
  // resets below.
  if (quillmere_base::log::enabled(quillmere_base::log::Level::Info, log.target())) {
    const double t = std::chrono::duration<double>(age).count();
    // exchange(0) takes the requests counted since the last log and restarts that count.
    const auto requests = keyframe_requests_ ? keyframe_requests_->exchange(0) : 0;
    line = fmt::format(
        "streaming {:.1f} fps, {:.0f} kbps, input {:.1f} ev/s, {} keyframe requests, capture→send p50 {:.1f} ms p95 "
        "{:.1f} ms",
        frames_ / t, static_cast<double>(bytes_) * 8 / 1000 / t, static_cast<double>(input_now - input_at_start_) / t,
        requests, p50, p95);
    log.info("{}", *line);
  }
  // The window restarts whether or not a line was logged.
  started_ = now;
  input_at_start_ = input_now;
  latencies_.clear();
  bytes_ = 0;
  frames_ = 0;
  return line;
}

void PointerOrder::note_mouse(std::uint64_t timestamp_us) {
  std::lock_guard lock(mutex_);
  // Mouse events on the ordered channel only raise the newest timestamp; nothing is rejected here.
  newest_us_ = std::max(newest_us_, timestamp_us);
}

bool PointerOrder::take_move(std::uint64_t timestamp_us) {
  std::lock_guard lock(mutex_);
  // A move more than 2 s older than the newest is read as a restarted viewer clock.
  if (timestamp_us > newest_us_ || newest_us_ - timestamp_us > 2'000'000) {
    newest_us_ = timestamp_us;
    return true;
  }
  return false;
}

quillmere_protocol::CursorShape cursor_shape_event(const quillmere_capture::cursor::CursorImage& image,
                                                   std::vector<std::uint64_t>& sent_shapes) {
  // Rounds, then clamps to 0..65535, so 31.5 becomes 32 and any negative value becomes 0.
  auto u16 = [](double v) {
    return static_cast<std::uint16_t>(std::clamp(std::round(v), 0.0, 65535.0));  // round: half away from zero
  };
  quillmere_protocol::CursorShape shape;
  shape.hash = image.hash;
  // Linear search; sent_shapes grows by one for each shape whose image is sent.
  const bool known = std::find(sent_shapes.begin(), sent_shapes.end(), image.hash) != sent_shapes.end();
  // A known shape, or one with no PNG or one too large, goes out as hash and geometry only. The
  // hash is recorded only when its PNG goes out, so an oversized shape is never remembered.
  if (image.png && image.png->size() <= kMaxCursorPngBytes && !known) {
    shape.png = *image.png;
    sent_shapes.push_back(image.hash);
  }
  shape.width = u16(image.width);
  shape.height = u16(image.height);
  shape.hot_x = u16(image.hot_x);
  shape.hot_y = u16(image.hot_y);
  return shape;
}

}  // namespace quillmere_network::media
