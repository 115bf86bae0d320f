#pragma once
// DTLS 1.2 over the ICE component (OpenSSL 3). Datagrams go out through a
// custom BIO (one datagram per write, MTU 1200) and come in through a memory
// BIO. After the handshake the peer's certificate is checked against every
// fingerprint of the answer; a mismatch fails the transport.
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dtls/certificate.hpp"
#include "quillmere_webrtc/error.hpp"
#include "quillmere_webrtc/types.hpp"
#include "sdp/sdp.hpp"

namespace quillmere_webrtc::dtls {

inline constexpr int kMtu = 1200;

struct DtlsCallbacks {
  std::function<void(std::span<const std::uint8_t>)> send_datagram;
  std::function<void()> on_connected;  // handshake done and the fingerprint verified
  std::function<void(const std::string&)> on_failed;
  std::function<void()> on_closed;     // the peer sent close_notify
  std::function<void(std::span<const std::uint8_t>)> on_data;
};

class DtlsTransport {
 public:
  static Result<std::unique_ptr<DtlsTransport>> create(std::shared_ptr<Certificate> certificate, bool client,
                                                       std::vector<sdp::Fingerprint> remote, DtlsCallbacks callbacks);
  ~DtlsTransport();

  void start();  // the client sends its ClientHello
  void receive(std::span<const std::uint8_t> datagram);
  Result<void> send(std::span<const std::uint8_t> data);
  void tick();   // retransmission timers
  void close();  // sends close_notify

  bool connected() const { return connected_; }
  bool client() const { return client_; }
  std::optional<SrtpKeys> srtp_keys() const;
  const std::string& remote_fingerprint() const { return remote_fingerprint_; }

 private:
  DtlsTransport() = default;
  friend int bio_write(BIO*, const char*, int);
  void advance();
  void fail(const std::string& text);
  bool verify_peer();

  std::shared_ptr<Certificate> certificate_;
  std::vector<sdp::Fingerprint> remote_;
  DtlsCallbacks callbacks_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // owned by ssl_
  bool client_ = false;
  bool connected_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::string remote_fingerprint_;
};

}  // namespace quillmere_webrtc::dtls
