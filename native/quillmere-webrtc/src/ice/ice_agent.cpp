/*
 * Wraps a libnice agent as one ICE stream with a single component. create() sorts the resolved
 * servers, picks local addresses, builds and configures the agent, adds the stream and relays, and
 * then connects libnice's signals and receive callback with the IceAgent itself as user data. The
 * static on_* handlers turn those signals into AgentCallbacks calls; local candidates pass through
 * from_nice and are filtered by usable(). The credential, gathering and remote-candidate methods
 * each forward to libnice for the one stream that create() made, and send() is the data path.
 */
#include "ice/ice_agent.hpp"

#include <nice/interfaces.h>

#include <cstring>

#include "quillmere_base/log.hpp"
#include "util/text.hpp"

namespace quillmere_webrtc::ice {
namespace {

const quillmere_base::log::Logger log{"quillmere_webrtc::ice"};

// Every failure raised in this file carries ErrorKind::Ice.
WebrtcError ice_error(std::string text) { return WebrtcError(ErrorKind::Ice, std::move(text)); }

// The buffer is sized by libnice's own limit for address text. The port is not part of the result;
// callers read it separately with nice_address_get_port.
std::string address_text(const NiceAddress& addr) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&addr, text);
  return text;
}

}  // namespace

Candidate from_nice(const NiceCandidate& n) {
  Candidate c;
  c.foundation = n.foundation;
  // An empty foundation becomes "0", so a formatted line still has a token in the foundation
  // position before the component.
  if (c.foundation.empty()) c.foundation = "0";
  c.component = n.component_id;
  // Any transport other than UDP, such as libnice's TCP variants, is reported as "tcp", which
  // usable() then drops.
  c.transport = n.transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  c.priority = n.priority;
  c.address = address_text(n.addr);
  c.port = static_cast<std::uint16_t>(nice_address_get_port(&n.addr));
  // The switch has no default, so a type outside these four leaves c.type at its Host default.
  switch (n.type) {
    case NICE_CANDIDATE_TYPE_HOST: c.type = CandidateType::Host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: c.type = CandidateType::ServerReflexive; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: c.type = CandidateType::PeerReflexive; break;
    case NICE_CANDIDATE_TYPE_RELAYED: c.type = CandidateType::Relay; break;
  }
  // Only non-host candidates carry a related address and port, and only when libnice filled in a
  // valid base address.
  if (c.type != CandidateType::Host && nice_address_is_valid(&n.base_addr)) {
    c.related_address = address_text(n.base_addr);
    c.related_port = static_cast<std::uint16_t>(nice_address_get_port(&n.base_addr));
  }
  return c;
}

Result<std::unique_ptr<IceAgent>> IceAgent::create(GMainContext* context, const Configuration& config,
                                                   const std::vector<ResolvedServer>& servers,
                                                   AgentCallbacks callbacks) {
  std::unique_ptr<IceAgent> self(new IceAgent());
  self->context_ = context;
  self->callbacks_ = std::move(callbacks);
  // Relay-only has three effects: STUN servers are ignored, libnice is forced to relay, and
  // usable() passes only relay candidates.
  self->relay_only_ = config.ice_transport_policy == IceTransportPolicy::Relay;

  std::optional<ResolvedServer> stun;
  std::vector<ResolvedServer> relays;
  // Servers are sorted in configured order. Every TURN kind goes to relays, the first STUN server
  // is kept unless the policy is relay-only, and later STUN servers are only logged. Example:
  // [stun A, turn B, stun C] with the policy All gives stun = A, relays = [B], and a log line for
  // C.
  for (const auto& server : servers) {
    if (server.kind != ServerKind::Stun) {
      relays.push_back(server);
    } else if (self->relay_only_) {
      continue;
    } else if (!stun) {
      stun = server;
    } else {
      // libnice asks one STUN server; the TURN servers' allocations add
      // server-reflexive candidates of their own.
      log.info("ICE server {} not used: one STUN server per connection", quillmere_base::log::peer_text(server.host));
    }
  }
  // This is checked before any agent exists, because with relay-only and no TURN server no local
  // candidate could ever pass usable().
  if (self->relay_only_ && relays.empty()) {
    return std::unexpected(ice_error("relay-only policy without a usable TURN server"));
  }

  // A configured list of local addresses takes precedence; only an empty list falls back to every
  // interface address libnice reports.
  std::vector<std::string> locals = config.local_addresses;
  if (locals.empty()) {
    // Loopback included: a viewer on this machine reaches the host over it,
    // and on a machine whose only interface is loopback it is all there is.
    GList* ips = nice_interfaces_get_local_ips(TRUE);
    for (GList* i = ips; i; i = i->next) locals.emplace_back(static_cast<char*>(i->data));
    g_list_free_full(ips, g_free);
  }

  // The agent is bound to `context`, so its signals and receive callback are dispatched there.
  self->agent_ = nice_agent_new_full(
      context, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_ICE_TRICKLE |
                                   NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!self->agent_) return std::unexpected(ice_error("ICE agent could not be created"));
  // The agent takes the controlling role, with ICE-TCP and UPnP off, matching the UDP-only filters
  // in usable() and add_remote_candidate. force-relay follows the policy.
  g_object_set(self->agent_, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, "force-relay",
               self->relay_only_ ? TRUE : FALSE, nullptr);
  // The STUN server is given as the address resolve_servers found, not the configured host name.
  if (stun) g_object_set(self->agent_, "stun-server", stun->ip.c_str(), "stun-server-port", guint{stun->port}, nullptr);

  // Counts only the addresses libnice accepted. A link-local entry is skipped without a message,
  // and an entry that does not parse is logged.
  int added = 0;
  for (const auto& local : locals) {
    if (is_link_local(local)) continue;  // link-local addresses never take part
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, local.c_str())) {
      log.warn("local address {} is not an IP address", quillmere_base::log::peer_text(local));
      continue;
    }
    if (nice_agent_add_local_address(self->agent_, &addr)) ++added;
  }
  // This also fails when the list consisted entirely of link-local entries.
  if (added == 0) return std::unexpected(ice_error("no usable local address for ICE"));

  // libnice returns 0 when it cannot add a stream, so stream_ == 0 also tells the destructor that
  // there is no stream to remove.
  self->stream_ = nice_agent_add_stream(self->agent_, 1);
  if (self->stream_ == 0) return std::unexpected(ice_error("ICE stream could not be created"));
  // Relays are added after the stream because add_relay passes stream_ to libnice. A relay that
  // fails is only logged, and the agent goes on with the rest.
  for (const auto& r : relays) {
    if (!self->add_relay(r)) {
      log.warn("TURN server {} could not be used", quillmere_base::log::peer_text(r.host));
    }
  }

  // self.get() is the user data of every handler; the destructor disconnects them by that same
  // pointer.
  g_signal_connect(self->agent_, "new-candidate-full", G_CALLBACK(&IceAgent::on_new_candidate), self.get());
  g_signal_connect(self->agent_, "candidate-gathering-done", G_CALLBACK(&IceAgent::on_gathering_done_cb), self.get());
  g_signal_connect(self->agent_, "component-state-changed", G_CALLBACK(&IceAgent::on_state_changed), self.get());
  g_signal_connect(self->agent_, "new-selected-pair-full", G_CALLBACK(&IceAgent::on_selected_pair_cb), self.get());
  nice_agent_attach_recv(self->agent_, self->stream_, 1, context, &IceAgent::on_receive, self.get());
  // A failure return above destroys self, and the destructor copes with agent_ still null or
  // stream_ still 0.
  return self;
}

IceAgent::~IceAgent() {
  if (!agent_) return;
  // Handlers are disconnected first, so no signal reaches a half-destroyed object. Then the
  // receive callback is detached, the stream is removed, and only then is the agent released.
  // tunnels_ is destroyed after this body, once no stream uses them.
  g_signal_handlers_disconnect_by_data(agent_, this);
  if (stream_) {
    nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
    nice_agent_remove_stream(agent_, stream_);
  }
  g_object_unref(agent_);
}

// Returns whether libnice accepted the relay; a STUN server is never set as a relay.
bool IceAgent::add_relay(const ResolvedServer& relay) {
  switch (relay.kind) {
    case ServerKind::TurnUdp:
    case ServerKind::TurnTcp:
      return nice_agent_set_relay_info(
          agent_, stream_, 1, relay.ip.c_str(), relay.port, relay.username.c_str(), relay.credential.c_str(),
          relay.kind == ServerKind::TurnUdp ? NICE_RELAY_TYPE_TURN_UDP : NICE_RELAY_TYPE_TURN_TCP);
    case ServerKind::TurnTls: {
      // TURN over TCP to our own TLS tunnel (see tls_tunnel.hpp for why).
      auto tunnel = TlsTunnel::start(relay);
      if (!tunnel) return false;
      const bool set =
          nice_agent_set_relay_info(agent_, stream_, 1, "127.0.0.1", (*tunnel)->port(), relay.username.c_str(),
                                    relay.credential.c_str(), NICE_RELAY_TYPE_TURN_TCP);
      // The tunnel is kept even when libnice refused the relay info, and it lives as long as the
      // agent.
      tunnels_.push_back(std::move(*tunnel));
      return set;
    }
    case ServerKind::Stun: break;
  }
  return false;
}

Result<void> IceAgent::set_local_credentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_local_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return std::unexpected(ice_error("local ICE credentials refused"));
  }
  return {};
}

Result<void> IceAgent::gather() {
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return std::unexpected(ice_error("ICE candidate gathering failed"));
  }
  return {};
}

Result<void> IceAgent::set_remote_credentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
    return std::unexpected(ice_error("remote ICE credentials refused"));
  }
  return {};
}

Result<void> IceAgent::add_remote_candidate(const Candidate& c) {
  // The checks run in this order, each with its own error: UDP only, component 1 only, an IP
  // literal (so an mDNS ".local" name is refused), and no link-local address.
  if (c.transport != "udp") return std::unexpected(ice_error("only UDP candidates are used"));
  if (c.component != 1) return std::unexpected(ice_error("only component 1 is used (rtcp-mux)"));
  if (!is_ip_literal(c.address)) return std::unexpected(ice_error("candidate address is not an IP address"));
  if (is_link_local(c.address)) return std::unexpected(ice_error("link-local candidates are not used"));

  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  switch (c.type) {
    case CandidateType::Host: type = NICE_CANDIDATE_TYPE_HOST; break;
    case CandidateType::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case CandidateType::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case CandidateType::Relay: type = NICE_CANDIDATE_TYPE_RELAYED; break;
  }
  // libnice is handed a one-element list, and the list and candidate are freed right after. The
  // returned count is how many candidates libnice took, so 0 means this one was refused.
  NiceCandidate* n = nice_candidate_new(type);
  n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  n->stream_id = stream_;
  n->component_id = 1;
  n->priority = c.priority;
  // A foundation longer than the field is cut to NICE_CANDIDATE_MAX_FOUNDATION - 1 bytes.
  std::strncpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
  nice_address_set_from_string(&n->addr, c.address.c_str());
  nice_address_set_port(&n->addr, c.port);
  GSList* list = g_slist_append(nullptr, n);
  const int count = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  if (count < 1) return std::unexpected(ice_error("remote candidate refused"));
  return {};
}

void IceAgent::remote_gathering_done() { nice_agent_peer_candidate_gathering_done(agent_, stream_); }

// Any result other than the full datagram length gives false, including libnice's negative error
// value.
bool IceAgent::send(std::span<const std::uint8_t> datagram) {
  const int sent = nice_agent_send(agent_, stream_, 1, static_cast<guint>(datagram.size()),
                                   reinterpret_cast<const gchar*>(datagram.data()));
  return sent == static_cast<int>(datagram.size());
}

// This is the single filter for local candidates. Both the trickled ones in on_new_candidate and
// the list from local_candidates() pass through it, so both report the same set.
bool IceAgent::usable(const Candidate& c) const {
  if (is_link_local(c.address)) return false;
  if (relay_only_ && c.type != CandidateType::Relay) return false;
  return c.transport == "udp";
}

// A snapshot of what libnice has gathered so far, converted and filtered; the list and its
// candidates are freed here.
std::vector<Candidate> IceAgent::local_candidates() const {
  std::vector<Candidate> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
  for (GSList* i = list; i; i = i->next) {
    Candidate c = from_nice(*static_cast<NiceCandidate*>(i->data));
    if (usable(c)) out.push_back(std::move(c));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}

void IceAgent::on_new_candidate(NiceAgent*, NiceCandidate* candidate, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  Candidate c = from_nice(*candidate);
  if (self->usable(c) && self->callbacks_.on_candidate) self->callbacks_.on_candidate(c);
}

void IceAgent::on_gathering_done_cb(NiceAgent*, guint, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  if (self->callbacks_.on_gathering_done) self->callbacks_.on_gathering_done();
}

// libnice's connected and ready states both map to Connected. Any other state is dropped without a
// callback, because derive_link_state works out disconnection from receive silence.
void IceAgent::on_state_changed(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  std::optional<ComponentState> mapped;
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING: mapped = ComponentState::Gathering; break;
    case NICE_COMPONENT_STATE_CONNECTING: mapped = ComponentState::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY: mapped = ComponentState::Connected; break;
    case NICE_COMPONENT_STATE_FAILED: mapped = ComponentState::Failed; break;
    default: break;
  }
  if (mapped && self->callbacks_.on_state) self->callbacks_.on_state(*mapped);
}

void IceAgent::on_selected_pair_cb(NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate* remote,
                                   gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  // Both ends of the selected pair are converted without the usable() filter.
  if (self->callbacks_.on_selected_pair) self->callbacks_.on_selected_pair(from_nice(*local), from_nice(*remote));
}

void IceAgent::on_receive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
  auto* self = static_cast<IceAgent*>(data);
  if (self->callbacks_.on_datagram) {
    // The span points at libnice's buffer, not a copy.
    self->callbacks_.on_datagram({reinterpret_cast<const std::uint8_t*>(buf), len});
  }
}

}  // namespace quillmere_webrtc::ice
