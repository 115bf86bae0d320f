#pragma once
// What the HTTP client and the presence connection share of the coordinator
// client: its base URL, settings, TLS context and kept-alive connections.
// Asio's TLS stays in the identity library's sources.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillmere_coordlink/url.hpp"
#include "quillmere_identity/client.hpp"

namespace boost::asio {
class execution_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace quillmere_identity::client {

using quillmere_coordlink::Endpoint;

// The coordinator's URL rules; a refusal is `Http` with the parser's
// description, which never repeats the URL (a WebSocket URL carries a token).
Result<Endpoint> parse_endpoint(std::string_view url);

struct Connection;

// The client's open connections between requests (HTTP keep-alive), so that a
// request does not pay for a new TCP and TLS handshake. A connection belongs
// to the execution context it was opened on and is only reused there.
//
// Threads: every call may come from any thread; a taken connection belongs to
// its taker alone.
class IdleConnections : public std::enable_shared_from_this<IdleConnections> {
 public:
  ~IdleConnections();

  // An idle connection to `authority` opened on `context`, or null.
  std::unique_ptr<Connection> take(boost::asio::execution_context& context, const std::string& authority);
  // Keeps a connection whose last answer left it open; the oldest idle one
  // is closed beyond the limit.
  void put(boost::asio::execution_context& context, std::unique_ptr<Connection> connection);
  // Closes those on a context that is shutting down.
  void forget(boost::asio::execution_context& context);

 private:
  // Requests may run side by side, each on its own connection; this many stay open.
  static constexpr std::size_t kMaxIdle = 4;

  struct Idle {
    boost::asio::execution_context* context;
    std::unique_ptr<Connection> connection;
  };
  std::mutex mutex_;
  std::vector<Idle> idle_;
};

struct CoordinatorClient::Impl {
  std::string base_url;
  ClientSettings settings;
  // Built on first use, so that a process that never talks TLS never reads
  // the CA store.
  const std::shared_ptr<boost::asio::ssl::context>& tls_context() const;
  // Shared by every copy of the client.
  std::shared_ptr<IdleConnections> connections;

 private:
  mutable std::once_flag tls_once;
  mutable std::shared_ptr<boost::asio::ssl::context> tls;
};

}  // namespace quillmere_identity::client
