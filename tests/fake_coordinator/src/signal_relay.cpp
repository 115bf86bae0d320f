/*
 * Implements a signalling relay on one Server WebSocket path: a client registers a device id and
 * sends relay messages, which are forwarded as from_device_id/message envelopes to the target
 * device's open sessions or to its local inbox. State is shared through a shared_ptr while the
 * endpoint callbacks keep weak pointers, so they do nothing once the relay is destroyed. One mutex
 * guards all state, and changes notify a condition variable that the wait_* methods block on.
 * Tests can also script register replies, force offline replies, inject messages and drop, silence
 * or close a device's sessions.
 */
#include "fake_coordinator/signal_relay.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

namespace fake_coordinator {

using json = nlohmann::ordered_json;

struct SignalRelay::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // The device string stays empty until a register message succeeds.
  std::map<std::uint64_t, std::pair<WsSessionPtr, std::string>> sessions;  // id -> (session, device or "")
  // Successful registrations per device across all sessions; never decremented when sessions
  // close.
  std::map<std::string, std::size_t> registrations;
  // Devices simulated in-process: having a key makes the device reachable without any session, and
  // the inbox holds relayed payloads as JSON text.
  std::map<std::string, std::vector<std::string>> local_inboxes;
  // Pending forced "target device offline" replies per target device.
  std::map<std::string, int> bounces;
  // FIFO of overrides, each replacing the reply frames of one register message and deciding
  // whether it registers.
  std::deque<std::pair<std::vector<std::string>, bool>> register_scripts;
  // The token query parameter of each opened session in open order, empty when absent.
  std::vector<std::string> tokens;
  // Raw text of every relay message, including those later rejected.
  std::vector<std::string> relay_frames;

  static std::string error(const std::string& message) {
    return json{{"type", "error"}, {"message", message}}.dump();
  }

  // Caller must hold the mutex; open() is checked because closed sessions stay listed until
  // on_close runs.
  std::vector<WsSessionPtr> sessions_of(const std::string& device) const {
    std::vector<WsSessionPtr> out;
    for (const auto& [id, entry] : sessions) {
      if (entry.second == device && entry.first->open()) out.push_back(entry.first);
    }
    return out;
  }

  // Holds the mutex while evaluating pred and returns its last result, so false means the limit
  // passed first.
  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, pred);
  }

  // Runs on the server thread under the mutex; send_text only posts, so replies never re-enter the
  // relay.
  void on_text(const WsSessionPtr& session, const std::string& text) {
    std::lock_guard lock(mutex);
    // Parses without exceptions: malformed text yields a discarded value that is answered with an
    // error.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
        !message["type"].is_string()) {
      session->send_text(error("invalid message"));
      return;
    }
    const std::string type = message["type"];
    // operator[] creates the entry if on_open's is missing and refreshes the stored session.
    auto& entry = sessions[session->id()];
    entry.first = session;
    if (type == "register") {
      if (!message.contains("device_id") || !message["device_id"].is_string()) {
        session->send_text(error("invalid message"));
        return;
      }
      std::string device = message["device_id"];
      bool registers = true;
      std::vector<std::string> frames{json{{"type", "registered"}}.dump()};
      if (!register_scripts.empty()) {
        // A script with registers false still sends its frames but leaves the session's device
        // unchanged.
        std::tie(frames, registers) = std::move(register_scripts.front());
        register_scripts.pop_front();
      }
      if (registers) {
        // Re-registering on the same session moves it to the new device.
        entry.second = device;
        ++registrations[device];
      }
      for (auto& frame : frames) session->send_text(frame);
    } else if (type == "relay") {
      relay_frames.push_back(text);
      if (entry.second.empty()) {
        session->send_text(error("not registered"));
      } else if (!message.contains("to_device_id") || !message["to_device_id"].is_string() ||
                 !message.contains("payload") || !message["payload"].is_object()) {
        session->send_text(error("invalid message"));
      } else {
        const std::string to = message["to_device_id"];
        auto targets = sessions_of(to);
        auto local = local_inboxes.find(to);
        int& bounce = bounces[to];
        // Bounces win even over a reachable target, one per relay: after bounce_offline("b", 2)
        // the first two relays to b get the offline error and the third is delivered.
        if (bounce > 0 || (targets.empty() && local == local_inboxes.end())) {
          if (bounce > 0) --bounce;
          session->send_text(error("target device offline"));
        } else {
          std::string envelope = json{{"from_device_id", entry.second}, {"message", message["payload"]}}.dump();
          for (auto& target : targets) target->send_text(envelope);
          // The local inbox gets only the payload, without the envelope.
          if (local != local_inboxes.end()) local->second.push_back(message["payload"].dump());
          // Sent once delivery is done, even if only a local inbox received the message.
          session->send_text(json{{"type", "relayed"}}.dump());
        }
      }
    } else {
      session->send_text(error("invalid message"));
    }
    changed.notify_all();
  }
};

// Installs the endpoint at path on server; a later endpoint on the same path replaces it.
SignalRelay::SignalRelay(Server& server, const std::string& path) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  WsEndpoint endpoint;
  endpoint.on_open = [weak](const WsSessionPtr& session) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->sessions[session->id()] = {session, ""};
      auto token = session->request().query.find("token");
      s->tokens.push_back(token == session->request().query.end() ? "" : token->second);
      s->changed.notify_all();
    }
  };
  endpoint.on_text = [weak](const WsSessionPtr& session, const std::string& text) {
    if (auto s = weak.lock()) s->on_text(session, text);
  };
  endpoint.on_close = [weak](const WsSessionPtr& session) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->sessions.erase(session->id());
      s->changed.notify_all();
    }
  };
  server.websocket(path, std::move(endpoint));
}

SignalRelay::~SignalRelay() = default;

// Queued overrides are used in order, one per register message from any session.
void SignalRelay::script_register(std::vector<std::string> frames, bool registers) {
  std::lock_guard lock(state_->mutex);
  state_->register_scripts.emplace_back(std::move(frames), registers);
}

// Adds to any bounces still pending for the device.
void SignalRelay::bounce_offline(const std::string& device_id, int count) {
  std::lock_guard lock(state_->mutex);
  state_->bounces[device_id] += count;
}

// operator[] creates an empty inbox and keeps an existing one with its messages.
void SignalRelay::add_local_device(const std::string& device_id) {
  std::lock_guard lock(state_->mutex);
  state_->local_inboxes[device_id];
}

void SignalRelay::remove_local_device(const std::string& device_id) {
  std::lock_guard lock(state_->mutex);
  state_->local_inboxes.erase(device_id);
}

std::vector<std::string> SignalRelay::inbox(const std::string& device_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->local_inboxes.find(device_id);
  return it == state_->local_inboxes.end() ? std::vector<std::string>{} : it->second;
}

bool SignalRelay::wait_inbox(const std::string& device_id, std::size_t count,
                             std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    auto it = state_->local_inboxes.find(device_id);
    return it != state_->local_inboxes.end() && it->second.size() >= count;
  });
}

// Bypasses registration, bounces and local inboxes; returns whether any open session was targeted,
// not whether it received the message.
bool SignalRelay::send_from(const std::string& from, const std::string& to, const std::string& payload_json) {
  std::lock_guard lock(state_->mutex);
  auto targets = state_->sessions_of(to);
  json payload = json::parse(payload_json, nullptr, false);
  std::string envelope = json{{"from_device_id", from}, {"message", payload}}.dump();
  for (auto& target : targets) target->send_text(envelope);
  return !targets.empty();
}

std::size_t SignalRelay::connections(const std::string& device_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions_of(device_id).size();
}

bool SignalRelay::wait_connections(const std::string& device_id, std::size_t count,
                                   std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] { return state_->sessions_of(device_id).size() >= count; });
}

std::size_t SignalRelay::registrations(const std::string& device_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->registrations.find(device_id);
  return it == state_->registrations.end() ? 0 : it->second;
}

bool SignalRelay::wait_registrations(const std::string& device_id, std::size_t count,
                                     std::chrono::milliseconds limit) const {
  return state_->wait(limit, [&] {
    auto it = state_->registrations.find(device_id);
    return it != state_->registrations.end() && it->second >= count;
  });
}

// drop, silence and close are posted to the server thread, so they take effect after the call
// returns.
void SignalRelay::drop(const std::string& device_id) {
  std::lock_guard lock(state_->mutex);
  for (auto& s : state_->sessions_of(device_id)) s->drop();
}

void SignalRelay::silence(const std::string& device_id) {
  std::lock_guard lock(state_->mutex);
  for (auto& s : state_->sessions_of(device_id)) s->go_silent();
}

void SignalRelay::close(const std::string& device_id) {
  std::lock_guard lock(state_->mutex);
  for (auto& s : state_->sessions_of(device_id)) s->close();
}

std::vector<std::string> SignalRelay::tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens;
}

std::vector<std::string> SignalRelay::relay_frames() const {
  std::lock_guard lock(state_->mutex);
  return state_->relay_frames;
}

}  // namespace fake_coordinator
