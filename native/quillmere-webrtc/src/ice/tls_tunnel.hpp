#pragma once
// TURN over TLS ("turns:"). libnice's TLS relay type speaks TLS only in its
// Google and Office Communicator modes; in RFC 5245 mode it would send TURN in
// plain TCP to the TLS port. So the agent talks TURN over TCP to this tunnel on
// 127.0.0.1, and the tunnel carries each of its connections to the server
// inside a TLS 1.2+ session that checks the server's certificate chain
// against the system's trust store (OpenSSL's default paths: SSL_CERT_FILE
// and SSL_CERT_DIR apply) and the server's name (SNI and host-name check).
#include <cstdint>
#include <memory>
#include <thread>

#include "ice/servers.hpp"
#include "quillmere_webrtc/error.hpp"

namespace quillmere_webrtc::ice {

class TlsTunnel {
 public:
  // Listens on 127.0.0.1 at once; the server is reached when the agent connects.
  static Result<std::unique_ptr<TlsTunnel>> start(const ResolvedServer& server);
  ~TlsTunnel();  // closes every connection and joins the thread
  TlsTunnel(const TlsTunnel&) = delete;
  TlsTunnel& operator=(const TlsTunnel&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Pipe;
  explicit TlsTunnel(ResolvedServer server) : server_(std::move(server)) {}
  void run();
  std::unique_ptr<Pipe> open_pipe(int local) const;

  ResolvedServer server_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: the destructor asks the thread to stop
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quillmere_webrtc::ice
