#include "quillmere_identity/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include "client_impl.hpp"
#include "quillmere_coordlink/tls.hpp"

namespace quillmere_identity::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

using quillmere_coordlink::host_header;
using quillmere_coordlink::kPlainTextRefused;

namespace {

// Asio's TLS stream rather than Beast's wrapper, as for the WebSocket streams.
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// Answers larger than this are no coordinator answer; the limit keeps a
// misbehaving peer from filling memory.
constexpr std::size_t kBodyLimit = 1 << 20;

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

http::verb verb_of(Method method) {
  switch (method) {
    case Method::Get: return http::verb::get;
    case Method::Post: return http::verb::post;
    case Method::Delete: return http::verb::delete_;
  }
  return http::verb::get;
}

template <class Stream>
asio::awaitable<HttpResponse> exchange(Stream& stream, const CoordinatorClient::Impl& impl,
                                       const Endpoint& endpoint, Method method,
                                       const std::optional<std::string>& json_body,
                                       const std::optional<std::string>& bearer) {
  http::request<http::string_body> request{verb_of(method), endpoint.target, 11};
  const std::string host = host_header(endpoint);
  request.set(http::field::host, host);
  request.set(http::field::user_agent, impl.settings.user_agent);
  request.set(http::field::accept, "*/*");
  if (bearer) request.set(http::field::authorization, "Bearer " + *bearer);
  if (json_body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *json_body;
  }
  request.prepare_payload();
  co_await http::async_write(stream, request, use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  co_await http::async_read_header(stream, buffer, parser, use_awaitable);
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(parser.get().result_int());
  auto [ec, _] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (ec) {
    // A success needs its body; for any other status the status says enough.
    if (response.success()) throw boost::system::system_error(ec);
    response.complete = false;
    co_return response;
  }
  response.body = std::move(parser.get().body());
  co_return response;
}

IdentityError transport_error(const boost::system::system_error& e) {
  if (e.code() == beast::error::timeout) return IdentityError::http("connection timed out");
  return IdentityError::http(e.code().message());
}

// Resolves and connects `stream` (connect time-out from the settings). A plain
// connection is made only to loopback addresses; the refusal is reported with
// the `plain_refused` flag. Throws system_error on failure.
asio::awaitable<void> connect_tcp(const CoordinatorClient::Impl& impl, const Endpoint& endpoint,
                                  beast::tcp_stream& stream, bool& plain_refused) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  auto resolved = co_await resolver.async_resolve(endpoint.host, endpoint.port, use_awaitable);
  std::vector<asio::ip::tcp::endpoint> addresses;
  for (const auto& entry : resolved) {
    if (endpoint.tls || quillmere_coordlink::is_loopback(entry.endpoint().address())) {
      addresses.push_back(entry.endpoint());
    }
  }
  if (addresses.empty()) {
    plain_refused = true;
    co_return;
  }
  stream.expires_after(impl.settings.connect_timeout);
  co_await stream.async_connect(addresses, use_awaitable);
}

// Sets SNI and host-name verification and runs the TLS handshake.
asio::awaitable<void> handshake_tls(const Endpoint& endpoint, TlsStream& stream) {
  if (auto ec = quillmere_coordlink::expect_server(stream.native_handle(), endpoint.host)) {
    throw boost::system::system_error(ec);
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
}

// Never throws: racing it against the deadline needs a value either way, since
// the race waits for the first branch that succeeds.
asio::awaitable<Result<HttpResponse>> request_once(std::shared_ptr<const CoordinatorClient::Impl> impl,
                                                   Endpoint endpoint, Method method,
                                                   std::optional<std::string> json_body,
                                                   std::optional<std::string> bearer) try {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(executor);
  bool plain_refused = false;
  co_await connect_tcp(*impl, endpoint, tcp, plain_refused);
  if (plain_refused) co_return std::unexpected(IdentityError::http(std::string(kPlainTextRefused)));
  if (!endpoint.tls) {
    tcp.expires_never();
    co_return co_await exchange(tcp, *impl, endpoint, method, json_body, bearer);
  }
  TlsStream tls(std::move(tcp), *impl->tls_context());
  co_await handshake_tls(endpoint, tls);
  beast::get_lowest_layer(tls).expires_never();
  co_return co_await exchange(tls, *impl, endpoint, method, json_body, bearer);
} catch (const boost::system::system_error& e) {
  co_return std::unexpected(transport_error(e));
}

}  // namespace

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto endpoint = quillmere_coordlink::parse_url(url);
  if (!endpoint) return std::unexpected(IdentityError::http(endpoint.error()));
  return std::move(*endpoint);
}

const std::shared_ptr<asio::ssl::context>& CoordinatorClient::Impl::tls_context() const {
  std::call_once(tls_once, [this] { tls = quillmere_coordlink::client_context(); });
  return tls;
}

CoordinatorClient::CoordinatorClient(std::string_view base_url, ClientSettings settings) {
  auto impl = std::make_shared<Impl>();
  impl->base_url = strip_trailing_slashes(base_url);
  impl->settings = std::move(settings);
  impl_ = std::move(impl);
}

const std::string& CoordinatorClient::base_url() const { return impl_->base_url; }
const ClientSettings& CoordinatorClient::settings() const { return impl_->settings; }

std::string CoordinatorClient::ws_url(std::string_view path) const {
  std::string url = impl_->base_url;
  if (url.starts_with("https://")) {
    url.replace(0, 8, "wss://");
  } else if (url.starts_with("http://")) {
    url.replace(0, 7, "ws://");
  }
  return url + std::string(path);
}

asio::awaitable<Result<HttpResponse>> CoordinatorClient::send(Method method, std::string_view path,
                                                              std::optional<std::string> json_body,
                                                              std::optional<std::string> bearer) const {
  auto endpoint = parse_endpoint(impl_->base_url + std::string(path));
  if (!endpoint) co_return std::unexpected(endpoint.error());
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, impl_->settings.total_timeout);
  auto outcome = co_await (request_once(impl_, std::move(*endpoint), method, std::move(json_body), std::move(bearer)) ||
                           deadline.async_wait(use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(IdentityError::http("request timed out"));
  co_return std::get<0>(std::move(outcome));
}

}  // namespace quillmere_identity::client
