/*
 * Runs a DTLS 1.2 session without a socket. receive writes each datagram into a memory BIO and
 * calls advance, which steps the handshake and then passes decrypted records to on_data. OpenSSL's
 * outgoing records reach send_datagram through a custom BIO write. The client opens with start,
 * and tick drives retransmission until the session connects. Once the handshake is done,
 * verify_peer checks the peer against the SDP fingerprints, on_connected fires, and send and
 * srtp_keys become usable. The failed_ and closed_ flags stop further processing once set.
 */
#include "dtls/dtls_transport.hpp"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <mutex>

#include "quillmere_base/log.hpp"

namespace quillmere_webrtc::dtls {

namespace {
const quillmere_base::log::Logger log{"quillmere_webrtc::dtls"};

// ERR_get_error pops the oldest queued error and the rest are cleared, so a later message cannot
// pick up stale entries.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Writes go straight out, so a flush always succeeds; the MTU query answers kMtu, and any other
// control is reported as unsupported (0).
long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    default:
      return 0;
  }
}

// Marks the BIO as initialised so OpenSSL will write to it; its only state is the data pointer set
// in create.
int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* out_method();

}  // namespace

// One call, one datagram: DTLS writes whole records that fit the MTU.
int bio_write(BIO* bio, const char* data, int len) {
  // The data pointer is the owning transport and is cleared in the destructor, so a write after
  // that sends nothing. The full length is reported even when nothing is sent, so OpenSSL does not
  // retry.
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (self && self->callbacks_.send_datagram && len > 0) {
    self->callbacks_.send_datagram({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
  }
  return len;
}

namespace {
BIO_METHOD* out_method() {
  // Built once on first use and shared by every transport; BIO_get_new_index supplies a type
  // number of its own.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quillmere ice datagram");
    BIO_meth_set_write(m, &bio_write);
    BIO_meth_set_ctrl(m, &bio_ctrl);
    BIO_meth_set_create(m, &bio_create);
    return m;
  }();
  return method;
}

// Returning 1 lets OpenSSL accept any chain, including a self-signed one.
// SSL_VERIFY_FAIL_IF_NO_PEER_CERT still requires a certificate, and verify_peer decides after the
// handshake.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }  // checked against the SDP fingerprint instead
}  // namespace

Result<std::unique_ptr<DtlsTransport>> DtlsTransport::create(std::shared_ptr<Certificate> certificate, bool client,
                                                             std::vector<sdp::Fingerprint> remote,
                                                             DtlsCallbacks callbacks) {
  auto fail = [](const std::string& what) {
    return std::unexpected(WebrtcError(ErrorKind::Dtls, "DTLS setup: " + what + ": " + openssl_error()));
  };
  // The object lives on the heap, so its address, stored in the out BIO, stays valid while the
  // unique_ptr moves. On a failed step the destructor frees what was made.
  std::unique_ptr<DtlsTransport> self(new DtlsTransport());
  self->certificate_ = std::move(certificate);
  self->remote_ = std::move(remote);
  self->callbacks_ = std::move(callbacks);
  self->client_ = client;

  self->ctx_ = SSL_CTX_new(DTLS_method());
  if (!self->ctx_) return fail("context");
  // Pinning both bounds to 1.2 allows no other DTLS version.
  SSL_CTX_set_min_proto_version(self->ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(self->ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(self->ctx_, self->certificate_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(self->ctx_, self->certificate_->key()) != 1) {
    return fail("certificate");
  }
  SSL_CTX_set_verify(self->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &accept_any_certificate);
  SSL_CTX_set_cipher_list(self->ctx_,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                          "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
  SSL_CTX_set1_groups_list(self->ctx_, "X25519:P-256:P-384");
  // 0 means success for this call.
  if (SSL_CTX_set_tlsext_use_srtp(self->ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    return fail("SRTP profiles");
  }
  SSL_CTX_set_read_ahead(self->ctx_, 1);

  self->ssl_ = SSL_new(self->ctx_);
  if (!self->ssl_) return fail("session");
  // With an EOF return of -1, an empty input BIO makes OpenSSL report WANT_READ rather than end of
  // stream, so advance waits for the next datagram.
  self->in_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(self->in_, -1);
  BIO* out = BIO_new(out_method());
  BIO_set_data(out, self.get());
  // The SSL takes ownership of both BIOs; in_ is kept only so that receive can write to it.
  SSL_set_bio(self->ssl_, self->in_, out);
  // Disabling the MTU query and setting the link MTU fixes record size at kMtu (1200) instead of
  // probing.
  SSL_set_options(self->ssl_, SSL_OP_NO_QUERY_MTU);
  DTLS_set_link_mtu(self->ssl_, kMtu);
  // The client sends the ClientHello on start; the server's handshake starts from its first
  // receive.
  if (client) SSL_set_connect_state(self->ssl_);
  else SSL_set_accept_state(self->ssl_);
  return self;
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) {
    // Detaching the transport from the out BIO before SSL_free keeps bio_write from calling back
    // into a dying object.
    BIO_set_data(SSL_get_wbio(ssl_), nullptr);
    SSL_free(ssl_);
  }
  SSL_CTX_free(ctx_);
}

void DtlsTransport::start() {
  if (client_) advance();
}

// Only the first failure is logged and reported, so on_failed fires at most once.
void DtlsTransport::fail(const std::string& text) {
  if (failed_) return;
  failed_ = true;
  log.warn("{}", text);
  if (callbacks_.on_failed) callbacks_.on_failed(text);
}

// The check needs at least one fingerprint with a known algorithm, and every known one must match.
// For example, a sha-256 match with a sha-1 mismatch fails, and a list holding only unknown
// algorithms fails as unsupported. SSL_get1 adds a reference, which X509_free releases.
bool DtlsTransport::verify_peer() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    fail("DTLS peer sent no certificate");
    return false;
  }
  bool checked = false, ok = true;
  for (const auto& expected : remote_) {
    auto actual = fingerprint_of(peer, expected.algorithm);
    if (!actual) continue;  // an algorithm we do not know neither confirms nor refutes
    checked = true;
    if (actual->digest != expected.digest) ok = false;
    if (expected.algorithm == "sha-256") remote_fingerprint_ = sdp::format_fingerprint(*actual);
  }
  X509_free(peer);
  if (!checked || !ok) {
    fail(checked ? "DTLS fingerprint mismatch" : "DTLS fingerprint algorithm not supported");
    return false;
  }
  return true;
}

// Before connecting, each call steps the handshake; WANT_READ or WANT_WRITE just means more
// datagrams are needed. Once connected, it falls through to drain any application records that
// came with the final flight.
void DtlsTransport::advance() {
  if (failed_ || closed_) return;
  if (!connected_) {
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        fail("DTLS handshake failed: " + openssl_error());
      }
      return;
    }
    // On a failed check, close_notify is sent and connected_ stays false, so send keeps refusing.
    if (!verify_peer()) {
      SSL_shutdown(ssl_);
      return;
    }
    connected_ = true;
    if (callbacks_.on_connected) callbacks_.on_connected();
  }
  // 16384 bytes is the largest TLS record plaintext, so one read takes one whole record; the loop
  // drains every record buffered.
  std::uint8_t buffer[16384];
  while (!failed_ && !closed_) {
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n > 0) {
      if (callbacks_.on_data) callbacks_.on_data({buffer, static_cast<std::size_t>(n)});
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    // A zero return with ZERO_RETURN means the peer sent close_notify.
    if (err == SSL_ERROR_ZERO_RETURN) {
      closed_ = true;
      if (callbacks_.on_closed) callbacks_.on_closed();
    } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // A record that fails to decrypt is dropped; DTLS survives it.
      ERR_clear_error();
    }
    return;
  }
}

// After a failure or close, datagrams are dropped without touching OpenSSL.
void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  if (failed_ || closed_) return;
  BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
  advance();
}

Result<void> DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (!connected_ || failed_ || closed_) return std::unexpected(WebrtcError(ErrorKind::Closed, "DTLS is not connected"));
  // The whole buffer must go out in one SSL_write; a partial write counts as a failure.
  const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n != static_cast<int>(data.size())) {
    return std::unexpected(WebrtcError(ErrorKind::Dtls, "DTLS write failed: " + openssl_error()));
  }
  return {};
}

// Only the handshake is retransmitted. DTLSv1_handle_timeout resends the last flight once its
// timer expires, and a negative result fails the transport.
void DtlsTransport::tick() {
  if (connected_ || failed_ || closed_) return;
  if (DTLSv1_handle_timeout(ssl_) < 0) fail("DTLS handshake timed out");
}

void DtlsTransport::close() {
  // close_notify goes out only on a live session, but closed_ is set in every case so that later
  // receive calls are ignored.
  if (connected_ && !failed_ && !closed_) SSL_shutdown(ssl_);
  closed_ = true;
}

// Key and salt lengths follow the negotiated profile, and the exporter yields 2×(key+salt) bytes.
// For example, AES128_CM_SHA1_80 gives 16+14, so 60 bytes: client key at 0, server key at 16,
// client salt at 32 and server salt at 46. The client's local keys are the client halves, and the
// server's are the server halves.
std::optional<SrtpKeys> DtlsTransport::srtp_keys() const {
  if (!connected_) return std::nullopt;
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile) return std::nullopt;
  std::size_t key_len = 16, salt_len = 14;
  switch (profile->id) {
    case SRTP_AES128_CM_SHA1_80:
    case SRTP_AES128_CM_SHA1_32: key_len = 16; salt_len = 14; break;
    case SRTP_AEAD_AES_128_GCM: key_len = 16; salt_len = 12; break;
    case SRTP_AEAD_AES_256_GCM: key_len = 32; salt_len = 12; break;
    default: return std::nullopt;
  }
  std::vector<std::uint8_t> material(2 * (key_len + salt_len));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  // sizeof kLabel - 1 drops the terminating NUL, and no context value is used.
  if (SSL_export_keying_material(ssl_, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    return std::nullopt;
  }
  // client key | server key | client salt | server salt
  auto at = [&](std::size_t offset, std::size_t len) {
    return std::vector<std::uint8_t>(material.begin() + static_cast<long>(offset),
                                     material.begin() + static_cast<long>(offset + len));
  };
  const auto client_key = at(0, key_len), server_key = at(key_len, key_len);
  const auto client_salt = at(2 * key_len, salt_len), server_salt = at(2 * key_len + salt_len, salt_len);
  SrtpKeys keys;
  keys.profile = static_cast<std::uint16_t>(profile->id);
  keys.local_key = client_ ? client_key : server_key;
  keys.local_salt = client_ ? client_salt : server_salt;
  keys.remote_key = client_ ? server_key : client_key;
  keys.remote_salt = client_ ? server_salt : client_salt;
  return keys;
}

}  // namespace quillmere_webrtc::dtls
