#pragma once
// Transport pieces shared by the HTTP client and the WebSocket connections.
// Beast and Asio stay in the identity library's sources.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <mutex>
#include <string>

#include "quillmere_coordlink/url.hpp"
#include "quillmere_identity/client.hpp"

namespace quillmere_identity::client {

using quillmere_coordlink::Endpoint;
using quillmere_coordlink::host_header;

// The coordinator's URL rules; a refusal is `Http` with the parser's
// description, which never repeats the URL (a WebSocket URL carries a token).
Result<Endpoint> parse_endpoint(std::string_view url);

struct CoordinatorClient::Impl {
  std::string base_url;
  ClientSettings settings;
  // Built on first use, so that a process that never talks TLS never reads
  // the CA store.
  boost::asio::ssl::context& tls_context() const;

 private:
  mutable std::once_flag tls_once;
  mutable std::shared_ptr<boost::asio::ssl::context> tls;
};

// Asio's TLS stream rather than Beast's wrapper: under a WebSocket, clang finds two
// teardown overloads for the wrapper.
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

// Resolves and connects `stream` (connect time-out from the settings). A plain
// connection is made only to loopback addresses. Throws system_error on
// failure; the refusal of a non-loopback plain connection is reported with the
// `plain_refused` flag instead.
boost::asio::awaitable<void> connect_tcp(const CoordinatorClient::Impl& impl, const Endpoint& endpoint,
                                         boost::beast::tcp_stream& stream, bool& plain_refused);
// Sets SNI and host-name verification and runs the TLS handshake.
boost::asio::awaitable<void> handshake_tls(const Endpoint& endpoint, TlsStream& stream);

using quillmere_coordlink::kPlainTextRefused;

}  // namespace quillmere_identity::client
