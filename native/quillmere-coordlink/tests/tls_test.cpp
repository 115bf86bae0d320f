// The server check every coordinator connection makes, run over an in-memory
// handshake against a certificate made for one host.
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "quillmere_coordlink/tls.hpp"

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// A self-signed certificate for "coordinator.test" and 127.0.0.2 only.
struct Certificate {
  Owned<EVP_PKEY> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  Owned<X509> cert{X509_new()};
  Certificate() {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("coordinator.test"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:coordinator.test,IP:127.0.0.2");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }
};

struct Outcome {
  bool connected = false;
  long verify_result = X509_V_OK;
  std::string server_name;  // the SNI the server saw
};

// The client trusts the certificate itself; only the name can fail.
Outcome handshake(const Certificate& certificate, const std::string& host) {
  Owned<SSL_CTX> server_ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(server_ctx.get(), certificate.cert.get());
  SSL_CTX_use_PrivateKey(server_ctx.get(), certificate.key.get());
  auto client_ctx = quillmere_coordlink::client_context();
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx->native_handle()), certificate.cert.get());

  Owned<SSL> client(SSL_new(client_ctx->native_handle()));
  Owned<SSL> server(SSL_new(server_ctx.get()));
  EXPECT_FALSE(quillmere_coordlink::expect_server(client.get(), host)) << host;
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  Outcome outcome;
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    SSL_do_handshake(server.get());
    if (c == 1) {
      outcome.connected = true;
      break;
    }
    if (SSL_get_error(client.get(), c) == SSL_ERROR_SSL) break;
  }
  outcome.verify_result = SSL_get_verify_result(client.get());
  if (const char* name = SSL_get_servername(server.get(), TLSEXT_NAMETYPE_host_name)) outcome.server_name = name;
  return outcome;
}

}  // namespace

TEST(CoordinatorTls, TheCertificateMustNameTheHost) {
  const Certificate certificate;
  struct Case {
    const char* host;
    bool connects;
    long verify_result;
    const char* sni;
  };
  const Case cases[] = {
      {"coordinator.test", true, X509_V_OK, "coordinator.test"},
      {"127.0.0.2", true, X509_V_OK, ""},  // no SNI for an address
      {"localhost", false, X509_V_ERR_HOSTNAME_MISMATCH, "localhost"},
      {"other.coordinator.test", false, X509_V_ERR_HOSTNAME_MISMATCH, "other.coordinator.test"},
      {"127.0.0.1", false, X509_V_ERR_IP_ADDRESS_MISMATCH, ""},
  };
  for (const auto& c : cases) {
    auto outcome = handshake(certificate, c.host);
    EXPECT_EQ(outcome.connected, c.connects) << c.host;
    EXPECT_EQ(outcome.verify_result, c.verify_result) << c.host;
    EXPECT_EQ(outcome.server_name, c.sni) << c.host;
  }
}
