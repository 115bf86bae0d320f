// ICE trickle: the host's candidates follow the offer they belong to, router-
// mapped candidates are added for IPv4 UDP host candidates, and the viewer's
// candidates are handed to the stack.
#include <charconv>
#include <sstream>

#include <boost/asio.hpp>

#include "quillmere_network/media.hpp"
#include "quillmere_webrtc/peer_connection.hpp"

namespace quillmere_network::media {
namespace {
namespace asio = boost::asio;

struct HostCandidate {
  port_map::SocketAddressV4 local;
  std::uint16_t component = 1;
};

// An IPv4 UDP host candidate ("candidate:<foundation> <component> udp <priority>
// <address> <port> typ host …"); none for anything else.
std::optional<HostCandidate> ipv4_udp_host(const std::string& line) {
  std::istringstream in(line);
  std::string foundation, component, protocol, priority, address, port, typ, type;
  if (!(in >> foundation >> component >> protocol >> priority >> address >> port >> typ >> type)) return std::nullopt;
  if (typ != "typ" || type != "host") return std::nullopt;
  if (protocol != "udp" && protocol != "UDP") return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return std::nullopt;
  HostCandidate out;
  out.local.address = ip;
  if (std::from_chars(port.data(), port.data() + port.size(), out.local.port).ec != std::errc{}) return std::nullopt;
  if (std::from_chars(component.data(), component.data() + component.size(), out.component).ec != std::errc{})
    return std::nullopt;
  return out;
}
}  // namespace

std::shared_ptr<Trickle> Trickle::wire(quillmere_webrtc::PeerConnection& pc, Push push, Spawn spawn) {
  auto trickle = std::make_shared<Trickle>(std::move(push), std::move(spawn));
  pc.on_local_candidate([weak = std::weak_ptr<Trickle>(trickle)](const std::optional<quillmere_webrtc::IceCandidate>& c) {
    auto self = weak.lock();
    if (!self) return;
    self->on_local_candidate(c ? std::optional<std::string>(c->candidate) : std::nullopt);
  });
  return trickle;
}

void Trickle::use_ports(std::shared_ptr<port_map::PortMapper> ports) {
  std::lock_guard lock(ports_mutex_);
  ports_ = std::move(ports);
}

void Trickle::candidate(SignalingMessage message) {
  std::lock_guard lock(state_mutex_);
  if (live_) {
    push_(std::move(message));
  } else {
    held_.push_back(std::move(message));
  }
}

void Trickle::send(SignalingMessage message) {
  // Under one lock, so that no candidate gets between the offer and the held ones.
  std::lock_guard lock(state_mutex_);
  push_(std::move(message));
  for (auto& held : held_) push_(std::move(held));
  held_.clear();
  live_ = true;
}

void Trickle::hold() {
  std::lock_guard lock(state_mutex_);
  live_ = false;
}

void Trickle::on_local_candidate(const std::optional<std::string>& candidate) {
  if (!candidate) return;  // gathering ended: no end-of-candidates message
  std::shared_ptr<port_map::PortMapper> ports;
  {
    std::lock_guard lock(ports_mutex_);
    ports = ports_;
  }
  const std::string_view prefix = "candidate:";
  if (!candidate->starts_with(prefix)) return;
  if (ports && spawn_) {
    if (auto host = ipv4_udp_host(candidate->substr(prefix.size()))) {
      spawn_([ports, self = shared_from_this(), host = *host]() -> asio::awaitable<void> {
        auto external = co_await ports->map(host.local);
        if (external) self->candidate(mapped_candidate(host.local, *external, host.component));
      });
    }
  }
  this->candidate(signaling::Candidate{*candidate, std::string{}, std::uint16_t{0}});
}

asio::awaitable<std::expected<std::string, MediaError>> describe(quillmere_webrtc::PeerConnection& pc,
                                                                 const quillmere_webrtc::SessionDescription& offer,
                                                                 std::chrono::milliseconds gather_wait) {
  if (auto applied = pc.set_local_description(offer); !applied)
    co_return std::unexpected(MediaError::webrtc(applied.error().to_string()));
  // Gathering is polled rather than awaited through the state handler: the
  // handler runs on the stack's thread and this wait is short and bounded.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + gather_wait;
  while (pc.ice_gathering_state() != quillmere_webrtc::IceGatheringState::Complete &&
         std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto local = pc.local_description();
  if (!local) co_return std::unexpected(MediaError::webrtc("missing local SDP"));
  co_return std::move(local->sdp);
}

void apply_remote_candidate(quillmere_webrtc::PeerConnection& pc, const SignalingMessage& message) {
  const auto* candidate = std::get_if<signaling::Candidate>(&message);
  if (!candidate) return;
  quillmere_webrtc::IceCandidate init;
  init.candidate = candidate->candidate;
  init.sdp_mid = candidate->sdp_mid.value_or("");
  init.sdp_mline_index = candidate->sdp_mline_index.value_or(0);
  (void)pc.add_remote_candidate(init);  // refused candidates are dropped without a trace
}

}  // namespace quillmere_network::media
