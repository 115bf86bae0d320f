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
#include <boost/asio/execution_context.hpp>
#include <variant>

#include "client_impl.hpp"
#include "quillmere_coordlink/tls.hpp"

namespace quillmere_identity::client {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

using quillmere_coordlink::host_header;
using quillmere_coordlink::kPlainTextRefused;

// Asio's TLS stream rather than Beast's wrapper, as for the WebSocket streams.
using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// One open connection to the coordinator, plain (loopback only) or TLS.
struct Connection {
  Connection(std::string authority, beast::tcp_stream tcp)
      : authority(std::move(authority)), stream(std::in_place_type<beast::tcp_stream>, std::move(tcp)) {}
  Connection(std::string authority, beast::tcp_stream tcp, asio::ssl::context& tls)
      : authority(std::move(authority)), stream(std::in_place_type<TlsStream>, std::move(tcp), tls) {}

  std::string authority;  // what it was opened to: only a request for the same one may use it
  std::variant<beast::tcp_stream, TlsStream> stream;
};

namespace {

// Every client's idle connections on one execution context. A socket must be
// closed while its context exists, and callers' contexts come and go (a test
// may run each call on a fresh one), so each context carries this service,
// whose shutdown closes whatever the clients still keep idle on it.
class IdleOnContext : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit IdleOnContext(asio::execution_context& context) : service(context) {}

  void enrol(const std::shared_ptr<IdleConnections>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : pools_) {
      if (weak.lock() == pool) return;
    }
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<IdleConnections>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools) {
      if (auto pool = weak.lock()) pool->forget(context());
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<IdleConnections>> pools_;
};

}  // namespace

std::unique_ptr<Connection> IdleConnections::take(asio::execution_context& context, const std::string& authority) {
  std::lock_guard lock(mutex_);
  // The most recently used first: the one the server is least likely to have closed.
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    if (it->context == &context && it->connection->authority == authority) {
      auto connection = std::move(it->connection);
      idle_.erase(std::next(it).base());
      return connection;
    }
  }
  return nullptr;
}

void IdleConnections::put(asio::execution_context& context, std::unique_ptr<Connection> connection) {
  asio::use_service<IdleOnContext>(context).enrol(shared_from_this());
  std::unique_ptr<Connection> oldest;
  std::lock_guard lock(mutex_);
  idle_.push_back({&context, std::move(connection)});
  if (idle_.size() > kMaxIdle) {
    oldest = std::move(idle_.front().connection);
    idle_.erase(idle_.begin());
  }
}

void IdleConnections::forget(asio::execution_context& context) {
  std::vector<Idle> closing;
  std::lock_guard lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->context == &context) {
      closing.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

IdleConnections::~IdleConnections() = default;

namespace {

// Answers larger than this are no coordinator answer; the limit keeps a
// misbehaving peer from filling memory.
constexpr std::size_t kBodyLimit = 1 << 20;

std::string authority_of(const Endpoint& endpoint) {
  return (endpoint.tls ? "https://" : "http://") + host_header(endpoint);
}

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

http::request<http::string_body> make_request(const CoordinatorClient::Impl& impl, const Endpoint& endpoint,
                                              Method method, std::optional<std::string> json_body,
                                              const std::optional<std::string>& bearer) {
  http::request<http::string_body> request{verb_of(method), endpoint.target, 11};
  request.set(http::field::host, host_header(endpoint));
  request.set(http::field::user_agent, impl.settings.user_agent);
  request.set(http::field::accept, "*/*");
  if (bearer) request.set(http::field::authorization, "Bearer " + *bearer);
  if (json_body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*json_body);
  }
  request.prepare_payload();
  return request;
}

// The answer to one request on one connection. `unanswered` tells a caller
// that the exchange failed before any byte of an answer arrived, which on a
// kept-alive connection means the server had closed it: nothing was done with
// the request, so it may go out again.
struct Exchange {
  HttpResponse response;
  bool reusable = false;  // complete, and both sides keep the connection alive
};

template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, const http::request<http::string_body>& request,
                                   bool& unanswered) {
  unanswered = true;
  co_await http::async_write(stream, request, use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (header_error) {
    unanswered = !parser.got_some() && buffer.size() == 0;
    throw boost::system::system_error(header_error);
  }
  unanswered = false;
  Exchange exchange;
  exchange.response.status = static_cast<std::uint16_t>(parser.get().result_int());
  auto [ec, _] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
  if (ec) {
    // A success needs its body; for any other status the status says enough.
    if (exchange.response.success()) throw boost::system::system_error(ec);
    exchange.response.complete = false;
    co_return exchange;
  }
  exchange.reusable = request.keep_alive() && parser.get().keep_alive();
  exchange.response.body = std::move(parser.get().body());
  co_return exchange;
}

asio::awaitable<Exchange> exchange(Connection& connection, const http::request<http::string_body>& request,
                                   bool& unanswered) {
  if (auto* tls = std::get_if<TlsStream>(&connection.stream)) co_return co_await exchange(*tls, request, unanswered);
  co_return co_await exchange(std::get<beast::tcp_stream>(connection.stream), request, unanswered);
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

// A new connection to the endpoint; null when plain text would leave this
// machine. Throws system_error on failure.
asio::awaitable<std::unique_ptr<Connection>> open_connection(const CoordinatorClient::Impl& impl,
                                                             const Endpoint& endpoint) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream tcp(executor);
  bool plain_refused = false;
  co_await connect_tcp(impl, endpoint, tcp, plain_refused);
  if (plain_refused) co_return nullptr;
  if (!endpoint.tls) {
    tcp.expires_never();
    co_return std::make_unique<Connection>(authority_of(endpoint), std::move(tcp));
  }
  // The handshake stays within the connect time-out.
  auto connection = std::make_unique<Connection>(authority_of(endpoint), std::move(tcp), *impl.tls_context());
  auto& tls = std::get<TlsStream>(connection->stream);
  co_await handshake_tls(endpoint, tls);
  beast::get_lowest_layer(tls).expires_never();
  co_return connection;
}

// Never throws: racing it against the deadline needs a value either way, since
// the race waits for the first branch that succeeds.
asio::awaitable<Result<HttpResponse>> request_once(std::shared_ptr<const CoordinatorClient::Impl> impl,
                                                   Endpoint endpoint, Method method,
                                                   std::optional<std::string> json_body,
                                                   std::optional<std::string> bearer) try {
  const auto request = make_request(*impl, endpoint, method, std::move(json_body), bearer);
  auto executor = co_await asio::this_coro::executor;
  auto& context = asio::query(executor, asio::execution::context);
  bool unanswered = false;
  if (auto kept = impl->connections->take(context, authority_of(endpoint))) {
    try {
      auto done = co_await exchange(*kept, request, unanswered);
      if (done.reusable) impl->connections->put(context, std::move(kept));
      co_return std::move(done.response);
    } catch (const boost::system::system_error&) {
      // The server closed the connection while it was idle: the request goes
      // once more, on a new one. A failure after part of an answer is final.
      if (!unanswered) throw;
    }
  }
  auto fresh = co_await open_connection(*impl, endpoint);
  if (!fresh) co_return std::unexpected(IdentityError::http(std::string(kPlainTextRefused)));
  auto done = co_await exchange(*fresh, request, unanswered);
  if (done.reusable) impl->connections->put(context, std::move(fresh));
  co_return std::move(done.response);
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
  impl->connections = std::make_shared<IdleConnections>();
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
