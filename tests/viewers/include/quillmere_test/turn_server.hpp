#pragma once
// coturn on 127.0.0.1 with long-term credentials, for relay tests. It listens
// on a free port it is told, relays between loopback peers, and is stopped
// by its pid when the TurnServer goes out of scope.
#include <cstdint>
#include <memory>
#include <string>

#include "quillmere_test/process.hpp"

namespace quillmere_test {

class TurnServer {
 public:
  // Throws std::runtime_error when coturn does not come up.
  TurnServer();
  ~TurnServer();
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  static bool available();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::string user_ = "viewer", password_ = "relay-secret";
  std::unique_ptr<Process> process_;
};

}  // namespace quillmere_test
