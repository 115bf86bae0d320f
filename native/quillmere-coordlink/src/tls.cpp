/*
 * Builds the TLS client context shared by coordinator connections and, per connection, prepares
 * the SSL object so that the handshake checks the server's identity. client_context() makes a new
 * context on every call, so keeping one is up to the caller. expect_server() must run before the
 * handshake, because OpenSSL uses the SNI name and the verify parameters at that point. Its errors
 * are taken from OpenSSL's error queue and put in Asio's SSL category.
 */
#include "quillmere_coordlink/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quillmere_coordlink {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> client_context() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Turning off TLS 1.0 and 1.1 along with SSL 2 and 3 leaves TLS 1.2 and later.
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ignored;
  context->set_default_verify_paths(ignored);  // without a CA store every handshake fails verification
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

boost::system::error_code expect_server(SSL* ssl, const std::string& host) {
  // Takes the oldest entry in this thread's OpenSSL error queue as the code.
  auto failed = [] {
    return boost::system::error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
  };
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  if (not_ip) {
    // SNI carries names only, never address literals.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return failed();
    if (SSL_set1_host(ssl, host.c_str()) != 1) return failed();
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    return failed();
  }
  return {};
}

}  // namespace quillmere_coordlink
