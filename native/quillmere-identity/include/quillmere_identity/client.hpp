#pragma once
// The coordinator's HTTP client: one per signed-in session, bound to the base
// URL, shared by every copy. Requests run as coroutines on the caller's
// executor, over TLS with the system's CA store and host-name verification
// (OpenSSL's SSL_CERT_FILE / SSL_CERT_DIR apply), or over plain http:// only to
// a loopback coordinator, so that bearer tokens never travel in the clear.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_identity/error.hpp"

namespace quillmere_identity::client {

struct ClientSettings {
  std::string user_agent = "quillmere-identity/0.1";
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{10000};  // connect, send and the whole answer
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;
  // False when the body of a non-success answer could not be read (it is then empty).
  bool complete = true;
  bool success() const { return status >= 200 && status <= 299; }
};

enum class Method { Get, Post, Delete };

class CoordinatorClient {
 public:
  // Every trailing "/" of the URL is removed; nothing else is checked here.
  explicit CoordinatorClient(std::string_view base_url, ClientSettings settings = {});

  const std::string& base_url() const;
  const ClientSettings& settings() const;

  // The WebSocket URL for a path: a leading "https://" becomes "wss://", a
  // leading "http://" becomes "ws://", then the path is appended.
  std::string ws_url(std::string_view path) const;

  // One request to base URL + path. `json_body` goes out as application/json;
  // `bearer` adds "Authorization: Bearer …". Transport failures and time-outs
  // are `Http`; any answer, whatever its status, is a value.
  boost::asio::awaitable<Result<HttpResponse>> send(Method method, std::string_view path,
                                                    std::optional<std::string> json_body = std::nullopt,
                                                    std::optional<std::string> bearer = std::nullopt) const;

  struct Impl;
  const std::shared_ptr<const Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quillmere_identity::client
