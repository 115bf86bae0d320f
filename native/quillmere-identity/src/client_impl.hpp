#pragma once
// What the HTTP client and the presence connection share of the coordinator
// client: its base URL, settings and TLS context. Asio's TLS stays in the
// identity library's sources.
#include <memory>
#include <mutex>
#include <string>

#include "quillmere_coordlink/url.hpp"
#include "quillmere_identity/client.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quillmere_identity::client {

using quillmere_coordlink::Endpoint;

// The coordinator's URL rules; a refusal is `Http` with the parser's
// description, which never repeats the URL (a WebSocket URL carries a token).
Result<Endpoint> parse_endpoint(std::string_view url);

struct CoordinatorClient::Impl {
  std::string base_url;
  ClientSettings settings;
  // Built on first use, so that a process that never talks TLS never reads
  // the CA store.
  const std::shared_ptr<boost::asio::ssl::context>& tls_context() const;

 private:
  mutable std::once_flag tls_once;
  mutable std::shared_ptr<boost::asio::ssl::context> tls;
};

}  // namespace quillmere_identity::client
