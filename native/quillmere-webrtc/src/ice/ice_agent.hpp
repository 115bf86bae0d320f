#pragma once
// ICE over libnice: one stream with one component (BUNDLE and rcp-mux), full
// ICE as the controlling agent, trickle both ways, STUN, TURN over UDP, TCP
// and TLS, consent freshness. Lives on the network thread; send() is thread-safe.
#include <nice/agent.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ice/candidate.hpp"
#include "ice/servers.hpp"
#include "ice/tls_tunnel.hpp"
#include "quillmere_webrtc/error.hpp"
#include "quillmere_webrtc/types.hpp"

namespace quillmere_webrtc::ice {

enum class ComponentState { Gathering, Checking, Connected, Failed };

struct AgentCallbacks {
  std::function<void(const Candidate&)> on_candidate;
  std::function<void()> on_gathering_done;
  std::function<void(ComponentState)> on_state;
  std::function<void(const Candidate& local, const Candidate& remote)> on_selected_pair;
  std::function<void(std::span<const std::uint8_t>)> on_datagram;
};

class IceAgent {
 public:
  // `servers` are the configuration's, already resolved (resolve_servers);
  // the agent runs on `context`.
  static Result<std::unique_ptr<IceAgent>> create(GMainContext* context, const Configuration& config,
                                                  const std::vector<ResolvedServer>& servers, AgentCallbacks callbacks);
  ~IceAgent();

  Result<void> set_local_credentials(const std::string& ufrag, const std::string& pwd);
  Result<void> gather();
  Result<void> set_remote_credentials(const std::string& ufrag, const std::string& pwd);
  Result<void> add_remote_candidate(const Candidate& candidate);
  void remote_gathering_done();

  // Thread-safe; false when there is no selected pair yet or the send failed.
  bool send(std::span<const std::uint8_t> datagram);

  std::vector<Candidate> local_candidates() const;
  bool relay_only() const { return relay_only_; }

 private:
  IceAgent() = default;
  static void on_new_candidate(NiceAgent*, NiceCandidate*, gpointer);
  static void on_gathering_done_cb(NiceAgent*, guint, gpointer);
  static void on_state_changed(NiceAgent*, guint, guint, guint, gpointer);
  static void on_selected_pair_cb(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer);
  static void on_receive(NiceAgent*, guint, guint, guint, gchar*, gpointer);
  bool usable(const Candidate& candidate) const;
  bool add_relay(const ResolvedServer& relay);

  GMainContext* context_ = nullptr;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool relay_only_ = false;
  AgentCallbacks callbacks_;
  std::vector<std::unique_ptr<TlsTunnel>> tunnels_;  // after agent_'s streams are gone
};

// libnice's candidate in our form, and back.
Candidate from_nice(const NiceCandidate& candidate);

}  // namespace quillmere_webrtc::ice
