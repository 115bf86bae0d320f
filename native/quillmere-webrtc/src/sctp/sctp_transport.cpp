/*
 * Runs one SCTP association through usrsctp with no kernel socket underneath. Outgoing packets
 * leave through on_conn_output to send_packet, and incoming ones enter through receive. usrsctp
 * callbacks never call the owner directly: they only append Events to events_. deliver drains that
 * queue into SctpCallbacks and runs at the end of connect, receive, tick, send and reset_stream. A
 * registry maps the numeric id, which stands in as the usrsctp address, back to the transport.
 * Incoming fragments collect per stream in partial_ until the end of record.
 */
#include "sctp/sctp_transport.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quillmere_base/log.hpp"

namespace quillmere_webrtc {
namespace {

const quillmere_base::log::Logger log{"quillmere_webrtc::sctp"};

// usrsctp knows an association by an opaque address; ours is a number that
// maps to the transport, so a late callback for a closed one finds nothing.
std::mutex g_registry_mutex;
std::map<std::uintptr_t, SctpTransport*> g_registry;
// Ids start at 1 and only increase, so a destroyed transport's id is not handed to a later one.
std::uintptr_t g_next_id = 1;

// Every usrsctp callback resolves its transport here first and gets null once the transport has
// been destroyed.
SctpTransport* lookup(void* addr) {
  std::lock_guard lock(g_registry_mutex);
  auto it = g_registry.find(reinterpret_cast<std::uintptr_t>(addr));
  return it == g_registry.end() ? nullptr : it->second;
}

// Room for an SCTP packet inside one DTLS record of at most 1200 bytes
// (record header, explicit nonce and tag, or CBC padding and MAC).
constexpr std::uint32_t kSctpMtu = 1200 - 80;
// Used both as SO_SNDBUF and as the total on_send_space subtracts free space from to get the bytes
// usrsctp holds.
constexpr int kBufferBytes = 1024 * 1024;
// A per-stream limit on reassembled size, checked in on_receive as fragments arrive.
constexpr std::size_t kMaxIncomingMessage = 262144;  // the offer's max-message-size
// Used as a ppid value in partial_ to mark a message that is being dropped until its end of
// record.
constexpr std::uint32_t kDiscard = 0xffffffff;

template <class T>
bool set_option(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

}  // namespace

// Runs once per process, on the first create. The sysctl defaults set here apply to sockets
// created afterwards.
void SctpTransport::init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, &SctpTransport::on_conn_output, nullptr);
    // Partial reliability is needed for the max-retransmits and lifetime send options. Stream
    // reconfiguration is needed for reset_stream.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    // Real-time data: short retransmission timers, a quick SACK, and a
    // heartbeat every second so a quiet link still shows it is alive.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(1000);
    // The session's link-loss rule (ICE restarts, then the end at 25 s of
    // silence) decides when a viewer is gone. SCTP's own limit, ten
    // unanswered retransmissions or heartbeats (some 22 s with the timers
    // above), would close the association first, ending as "viewer closed the
    // connection" a session whose link could still come back; so it is set to
    // the largest value SCTP takes.
    usrsctp_sysctl_set_sctp_assoc_rtx_max_default(65535);
    // 1024 streams each way, matching the SCTP_INITMSG that create sets per socket.
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
    usrsctp_sysctl_set_sctp_nr_incoming_streams_default(1024);
  });
}

Result<std::unique_ptr<SctpTransport>> SctpTransport::create(std::uint16_t local_port, std::uint16_t remote_port,
                                                             SctpCallbacks callbacks) {
  // Reads errno, so it must be called directly after the usrsctp call that failed.
  auto fail = [](const char* what) {
    return std::unexpected(WebrtcError(ErrorKind::Sctp, std::string("SCTP setup: ") + what + ": " + std::strerror(errno)));
  };
  init_library();
  std::unique_ptr<SctpTransport> self(new SctpTransport());
  self->callbacks_ = std::move(callbacks);
  self->remote_port_ = remote_port;
  {
    std::lock_guard lock(g_registry_mutex);
    self->id_ = g_next_id++;
    // Registered before usrsctp first sees the address, so a callback from any later call finds
    // the transport.
    g_registry[self->id_] = self.get();
  }
  void* addr = reinterpret_cast<void*>(self->id_);
  usrsctp_register_address(addr);

  // The send callback with threshold 0 runs at every acknowledgement with the
  // send buffer's free space: what usrsctp still holds of our messages.
  self->sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpTransport::on_receive,
                               &SctpTransport::on_send_space, 0, addr);
  // On an early return self is destroyed, and the destructor removes the registry entry and
  // deregisters the address. A null sock_ skips usrsctp_close.
  if (!self->sock_) return fail("socket");
  // The ulp info is the same numeric address, which is how on_receive and on_send_space find the
  // transport.
  usrsctp_set_ulpinfo(self->sock_, addr);
  if (usrsctp_set_non_blocking(self->sock_, 1) != 0) return fail("non-blocking");

  // linger on with timeout 0 makes usrsctp_close abort the association rather than shut it down
  // gracefully.
  linger lg{1, 0};  // closing aborts the association at once
  set_option(self->sock_, SOL_SOCKET, SO_LINGER, lg);
  set_option(self->sock_, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
  set_option(self->sock_, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
  int on = 1;
  set_option(self->sock_, IPPROTO_SCTP, SCTP_NODELAY, on);
  // Makes on_receive get sctp_rcvinfo, which carries the stream id and PPID of each fragment.
  set_option(self->sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_ALL_ASSOC;
  // Permits stream reset requests and requests to add streams, on every association of the socket.
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  set_option(self->sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  sctp_initmsg init{};
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  set_option(self->sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  // SCTP_REMOTE_ERROR is subscribed, but on_notification handles it through its default case,
  // which does nothing.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_REMOTE_ERROR,
                             SCTP_SHUTDOWN_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    set_option(self->sock_, IPPROTO_SCTP, SCTP_EVENT, event);
  }
  sctp_paddrparams params{};
  // PMTU discovery is off and the MTU is fixed at kSctpMtu, so each packet fits one DTLS record.
  // Heartbeats go every 1000 ms.
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = kSctpMtu;
  params.spp_hbinterval = 1000;
  set_option(self->sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = addr;
  // Local and remote sockaddr_conn use the same address pointer; only the ports tell the two ends
  // apart.
  if (usrsctp_bind(self->sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");
  return self;
}

// The registry entry goes first, so callbacks that usrsctp_close raises during its abort find no
// transport.
SctpTransport::~SctpTransport() {
  {
    std::lock_guard lock(g_registry_mutex);
    g_registry.erase(id_);
  }
  if (sock_) usrsctp_close(sock_);
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
}

// The socket is non-blocking, so EINPROGRESS is the normal result and COMM_UP later arrives as
// Connected. Any other error queues Closed, which deliver reports only as a warning because
// connected_ is still false.
void SctpTransport::connect() {
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port_);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    log.warn("SCTP connect failed: {}", std::strerror(errno));
    events_.emplace_back(Closed{});
  }
  deliver();
}

// Drops the packet when the transport is gone or has no send_packet, and always returns 0.
int SctpTransport::on_conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  SctpTransport* self = lookup(addr);
  if (self && self->callbacks_.send_packet) {
    self->callbacks_.send_packet({static_cast<const std::uint8_t*>(buffer), length});
  }
  return 0;
}

// Example: 1,000,000 bytes free of 1,048,576 gives Held{48,576}. Free space at or above the limit
// gives 0.
int SctpTransport::on_send_space(struct socket*, std::uint32_t free, void* ulp_info) {
  if (SctpTransport* self = lookup(ulp_info)) {
    constexpr auto limit = static_cast<std::uint32_t>(kBufferBytes);
    self->events_.emplace_back(Held{free >= limit ? 0 : limit - free});
  }
  return 0;
}

// Every path frees data and returns 1, so this callback owns and releases each buffer it is
// handed.
int SctpTransport::on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t len,
                              struct sctp_rcvinfo info, int flags, void* ulp_info) {
  SctpTransport* self = lookup(ulp_info);
  if (!self || !data) {
    std::free(data);
    return 1;
  }
  if (flags & MSG_NOTIFICATION) {
    self->on_notification(static_cast<const std::uint8_t*>(data), len);
  } else {
    // operator[] creates the stream's entry on its first fragment, and MSG_EOR erases it.
    SctpMessage& partial = self->partial_[info.rcv_sid];
    partial.stream = info.rcv_sid;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A message larger than we announced is dropped, not collected without end.
    if (partial.ppid != kDiscard) {
      partial.ppid = ntohl(info.rcv_ppid);
      if (partial.data.size() + len > kMaxIncomingMessage) {
        partial.ppid = kDiscard;
        partial.data.clear();
        partial.data.shrink_to_fit();
        log.warn("SCTP message over {} bytes dropped", kMaxIncomingMessage);
      } else {
        partial.data.insert(partial.data.end(), bytes, bytes + len);
      }
    }
    if (flags & MSG_EOR) {
      if (partial.ppid != kDiscard) self->events_.emplace_back(std::move(partial));
      self->partial_.erase(info.rcv_sid);
    }
  }
  std::free(data);
  return 1;
}

void SctpTransport::on_notification(const std::uint8_t* data, std::size_t len) {
  if (len < sizeof(sctp_notification::sn_header)) return;
  sctp_notification n;
  std::memcpy(&n, data, std::min(len, sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          events_.emplace_back(Connected{});
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          events_.emplace_back(Closed{});
          break;
        default:
          break;
      }
      break;
    case SCTP_SHUTDOWN_EVENT:
      events_.emplace_back(Closed{});
      break;
    // Sender dry means usrsctp's send queue is empty, so the held bytes are reported as 0 before
    // Writable.
    case SCTP_SENDER_DRY_EVENT:
      events_.emplace_back(Held{0});
      events_.emplace_back(Writable{});
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n.sn_strreset_event;
      // Only successful resets of incoming streams are passed on. Denied or failed resets, and
      // outgoing-only ones, are dropped.
      if ((e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) ||
          !(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) {
        break;
      }
      // The stream list follows the fixed event struct, and the count is taken from
      // strreset_length capped at len. Example: a length of the struct plus 4 gives 2 streams.
      const std::size_t count = (std::min<std::size_t>(e.strreset_length, len) - sizeof(sctp_stream_reset_event)) /
                                sizeof(std::uint16_t);
      Reset reset;
      const auto* list = reinterpret_cast<const std::uint8_t*>(data) + sizeof(sctp_stream_reset_event);
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t stream;
        // memcpy reads each entry, since the list may be unaligned.
        std::memcpy(&stream, list + i * sizeof stream, sizeof stream);
        reset.streams.push_back(stream);
      }
      events_.emplace_back(std::move(reset));
      break;
    }
    default:
      break;
  }
}

void SctpTransport::deliver() {
  // A handler that calls back into usrsctp queues events that the loop already running picks up.
  if (delivering_) return;  // a handler's own usrsctp call: the outer loop delivers
  delivering_ = true;
  while (!events_.empty()) {
    Event event = std::move(events_.front());
    events_.pop_front();
    if (std::holds_alternative<Connected>(event)) {
      // Connected is reported once; it is reported again only after a Closed has cleared
      // connected_.
      if (!connected_) {
        connected_ = true;
        if (callbacks_.on_connected) callbacks_.on_connected();
      }
    } else if (std::holds_alternative<Closed>(event)) {
      // on_closed fires only for an association that had come up. A failed setup only logs a
      // warning.
      const bool was = connected_;
      connected_ = false;
      if (callbacks_.on_closed && was) callbacks_.on_closed();
      if (!was) log.warn("SCTP association could not be established");
    } else if (auto* reset = std::get_if<Reset>(&event)) {
      if (callbacks_.on_incoming_reset) callbacks_.on_incoming_reset(reset->streams);
    } else if (auto* held = std::get_if<Held>(&event)) {
      if (callbacks_.on_held) callbacks_.on_held(held->bytes);
    } else if (std::holds_alternative<Writable>(event)) {
      if (callbacks_.on_writable) callbacks_.on_writable();
    } else if (auto* message = std::get_if<SctpMessage>(&event)) {
      if (callbacks_.on_message) callbacks_.on_message(std::move(*message));
    }
  }
  delivering_ = false;
}

void SctpTransport::receive(std::span<const std::uint8_t> packet) {
  // usrsctp_conninput may queue any kind of event while it runs; deliver passes them on before
  // returning.
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  deliver();
}

void SctpTransport::tick() { deliver(); }

SctpSendStatus SctpTransport::send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data,
                                   const SctpSendOptions& options) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // SCTP_EOR makes each call send one complete message.
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (options.unordered ? SCTP_UNORDERED : 0);
  // As in dcep::open_for, a lifetime takes precedence over a retransmit count.
  if (options.max_packet_life_time) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *options.max_packet_life_time;
  } else if (options.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *options.max_retransmits;
  }
  static const std::uint8_t kEmpty = 0;  // an empty message travels as one byte (PPID 56/57)
  const void* bytes = data.empty() ? &kEmpty : data.data();
  const std::size_t len = data.empty() ? 1 : data.size();
  const ssize_t sent = usrsctp_sendv(sock_, bytes, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  SctpSendStatus status = SctpSendStatus::Sent;
  // A full send buffer gives WouldBlock; any other error gives Failed.
  if (sent < 0) {
    status = (errno == EWOULDBLOCK || errno == EAGAIN) ? SctpSendStatus::WouldBlock : SctpSendStatus::Failed;
  }
  deliver();
  return status;
}

bool SctpTransport::reset_stream(std::uint16_t stream) {
  // sctp_reset_streams ends in a stream list, so the buffer holds the struct plus room for one
  // stream id.
  std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* reset = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  // Resets only our outgoing direction of the stream.
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  const bool ok = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                                     static_cast<socklen_t>(buffer.size())) == 0;
  deliver();
  return ok;
}

}  // namespace quillmere_webrtc
