#pragma once
// TLS to the coordinator: one client context and one server check for every
// connection (HTTP, presence, signalling).
//
// Threads: client_context() may be called from any thread; the context it
// returns may be shared by connections on any thread once built (only read).
// expect_server() touches one connection's SSL object and runs on that
// connection's strand.
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>
#include <openssl/types.h>

namespace boost::asio::ssl {
class context;
}

namespace quillmere_coordlink {

// TLS 1.2 or later with peer verification against the system's CA store
// (OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR apply, read when it is built). A
// caller builds it at its first TLS connection and keeps it, so that a process
// that never talks TLS never reads the store.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Before the handshake: SNI for a host name, and the certificate must name the
// host (its DNS name or IP address), else the handshake fails verification.
boost::system::error_code expect_server(SSL* ssl, const std::string& host);

}  // namespace quillmere_coordlink
