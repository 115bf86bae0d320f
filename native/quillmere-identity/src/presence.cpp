// The presence connection: a WebSocket to the coordinator on which the host
// sends a heartbeat every 15 s and the coordinator acknowledges.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "client_impl.hpp"
#include "quillmere_identity/auth.hpp"

namespace quillmere_identity::session_request {

bool is_presence_ack(std::string_view text) {
  const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  auto type = json.find("type");
  return type != json.end() && type->is_string() && type->get_ref<const std::string&>() == "ack";
}

std::string urlencoding_encode(std::string_view text) { return quillmere_coordlink::percent_encode(text); }

}  // namespace quillmere_identity::session_request

namespace quillmere_identity::auth {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using session_request::PresenceTiming;
using Clock = std::chrono::steady_clock;

namespace {

// Presence messages are a few dozen bytes; anything near this is not ours.
constexpr std::size_t kMessageLimit = 64 * 1024;

struct Connection {
  Clock::time_point last_heard;
};

template <class Ws>
asio::awaitable<Result<void>> read_loop(Ws& ws, Connection& connection, const std::function<void()>& on_ack) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, _] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    connection.last_heard = Clock::now();
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      co_return Result<void>{};
    }
    if (ec) co_return std::unexpected(IdentityError::websocket(ec.message()));
    if (ws.got_text() && session_request::is_presence_ack(beast::buffers_to_string(buffer.data())) && on_ack) {
      on_ack();
    }
    buffer.consume(buffer.size());
  }
}

template <class Ws>
asio::awaitable<Result<void>> heartbeat_loop(Ws& ws, Connection& connection, const std::string& heartbeat,
                                             const PresenceTiming& timing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto tick = Clock::now();
  for (;;) {
    timer.expires_at(tick);
    co_await timer.async_wait(use_awaitable);
    if (Clock::now() - connection.last_heard >= timing.silence_limit) {
      co_return std::unexpected(IdentityError::websocket(std::string(session_request::kSilenceMessage)));
    }
    ws.text(true);
    auto [ec, _] = co_await ws.async_write(asio::buffer(heartbeat), asio::as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(IdentityError::websocket(ec.message()));
    tick += timing.heartbeat_period;
  }
}

template <class Ws>
asio::awaitable<Result<void>> run_connection(Ws& ws, const client::Endpoint& endpoint, std::string heartbeat,
                                             std::function<void()> on_ack, PresenceTiming timing) {
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  ws.read_message_max(kMessageLimit);
  const std::string host = host_header(endpoint);
  co_await ws.async_handshake(host, endpoint.target, use_awaitable);

  Connection connection{Clock::now()};
  // Pings, pongs and closes count as heard; Beast answers pings itself.
  ws.control_callback([&connection](websocket::frame_type, beast::string_view) { connection.last_heard = Clock::now(); });
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (read_loop(ws, connection, on_ack) || heartbeat_loop(ws, connection, heartbeat, timing));
  ws.control_callback();
  co_return std::visit([](auto&& result) -> Result<void> { return std::move(result); }, std::move(ended));
}

asio::awaitable<Result<void>> presence_on_strand(std::shared_ptr<const client::CoordinatorClient::Impl> impl,
                                                 client::Endpoint endpoint, std::string heartbeat,
                                                 std::function<void()> on_ack, PresenceTiming timing) {
  auto executor = co_await asio::this_coro::executor;
  try {
    beast::tcp_stream tcp(executor);
    bool plain_refused = false;
    co_await client::connect_tcp(*impl, endpoint, tcp, plain_refused);
    if (plain_refused) co_return std::unexpected(IdentityError::websocket(std::string(client::kPlainTextRefused)));
    tcp.expires_never();
    if (!endpoint.tls) {
      websocket::stream<beast::tcp_stream> ws(std::move(tcp));
      co_return co_await run_connection(ws, endpoint, std::move(heartbeat), std::move(on_ack), timing);
    }
    websocket::stream<client::TlsStream> ws(std::move(tcp), impl->tls_context());
    beast::get_lowest_layer(ws).expires_after(impl->settings.total_timeout);
    co_await client::handshake_tls(endpoint, ws.next_layer());
    beast::get_lowest_layer(ws).expires_never();
    co_return co_await run_connection(ws, endpoint, std::move(heartbeat), std::move(on_ack), timing);
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(IdentityError::websocket(e.code().message()));
  }
}

}  // namespace

asio::awaitable<Result<void>> AuthSession::run_presence_heartbeat(const Uuid& device_id, std::function<void()> on_ack,
                                                                  PresenceTiming timing) const {
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(token.error());
  // The URL carries the token: it goes nowhere but into the request line.
  auto endpoint = client::parse_endpoint(client_.ws_url("/presence") + "?token=" +
                                         session_request::urlencoding_encode(*token));
  if (!endpoint) co_return std::unexpected(IdentityError::websocket(endpoint.error().message));
  auto heartbeat = compact_json(nlohmann::json{{"device_id", device_id.to_string()}, {"type", "heartbeat"}});
  if (!heartbeat) co_return std::unexpected(heartbeat.error());
  // Reads, writes and the timer of one connection run on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand,
                                    presence_on_strand(client_.impl(), std::move(*endpoint), std::move(*heartbeat),
                                                       std::move(on_ack), timing),
                                    use_awaitable);
}

}  // namespace quillmere_identity::auth
