#pragma once
// The coordinator's signalling relay on a fake_coordinator::Server.
//
//   SignalRelay relay(server);            // serves "/signal" (query "?token=…")
//
// Frames, one JSON object per text frame:
//   client  {"type":"register","device_id":ID}
//           {"type":"relay","to_device_id":ID,"payload":{…}}
//   server  {"type":"registered"}  {"type":"relayed"}  {"type":"error","message":TEXT}
//           {"from_device_id":ID,"message":{…}}   (an envelope, to every connection of the target)
// Errors: "invalid message" (not JSON, unknown type, missing member), "not registered"
// (a relay before the register), "target device offline" (no connection registered
// as the target device and no in-process device of that id).
//
// Tests script it and look inside; every method is safe from any thread:
//   relay.script_register({R"({"type":"error","message":"nope"})"}, false);
//   relay.bounce_offline(viewer, 3);        // the next 3 relays to viewer: "target device offline"
//   relay.add_local_device(viewer);         // an in-process device: envelopes go to its inbox
//   relay.wait_inbox(viewer, 2, 5s);  relay.inbox(viewer);
//   relay.send_from(viewer, host, payload); // an envelope to the host's connections
//   relay.drop(host); relay.silence(host); relay.close(host);  // its open connections
//   relay.tokens();                          // the token of every /signal upgrade, in order
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "fake_coordinator/server.hpp"

namespace fake_coordinator {

class SignalRelay {
 public:
  explicit SignalRelay(Server& server, const std::string& path = "/signal");
  ~SignalRelay();
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

  // The next register is answered with these frames instead of {"type":"registered"};
  // the device counts as registered only when `registers` is true.
  void script_register(std::vector<std::string> frames, bool registers);
  // The next `count` relays addressed to the device are refused with "target device offline".
  void bounce_offline(const std::string& device_id, int count);

  void add_local_device(const std::string& device_id);
  void remove_local_device(const std::string& device_id);
  // The payloads ("message" members) that reached an in-process device, oldest first.
  std::vector<std::string> inbox(const std::string& device_id) const;
  bool wait_inbox(const std::string& device_id, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends an envelope from `from` with `payload_json` as its message to every open
  // connection registered as `to`; false when there is none.
  bool send_from(const std::string& from, const std::string& to, const std::string& payload_json);

  // Open connections registered as the device.
  std::size_t connections(const std::string& device_id) const;
  bool wait_connections(const std::string& device_id, std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Every register accepted so far, counted per device.
  std::size_t registrations(const std::string& device_id) const;
  bool wait_registrations(const std::string& device_id, std::size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void drop(const std::string& device_id);
  void silence(const std::string& device_id);
  void close(const std::string& device_id);
  // The "token" query value of every upgrade to the endpoint, in order.
  std::vector<std::string> tokens() const;
  // Every "relay" frame received (as sent), in order, whatever became of it.
  std::vector<std::string> relay_frames() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fake_coordinator
