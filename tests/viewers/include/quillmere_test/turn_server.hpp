#pragma once
// coturn on 127.0.0.1 with long-term credentials, for relay tests. It listens
// for TURN over UDP and TCP on one free port and over TLS on another (a fresh
// self-signed certificate for "localhost" and 127.0.0.1, which ca_file()
// holds for the client's trust store), relays between loopback peers, and is
// stopped by its pid when the TurnServer goes out of scope.
#include <cstdint>
#include <filesystem>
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
  std::string tcp_url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=tcp"; }
  // By name: the client checks the certificate against it.
  std::string tls_url() const { return "turns:localhost:" + std::to_string(tls_port_) + "?transport=tcp"; }
  std::filesystem::path ca_file() const { return dir_.path() / "cert.pem"; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  static bool available();

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::string user_ = "viewer", password_ = "relay-secret";
  std::unique_ptr<Process> process_;
};

}  // namespace quillmere_test
