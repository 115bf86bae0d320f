// The host end of the LAN signalling WebSocket: listener, handshake and pump.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "quillmere_base/log.hpp"
#include "quillmere_network/signaling.hpp"
#include "signaling/async_queue.hpp"
#include "signaling/endpoints.hpp"

namespace quillmere_network::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {
const quillmere_base::log::Logger log{"quillmere_network::signaling"};
}

namespace detail {
struct HostChannels {
  explicit HostChannels(std::size_t capacity) : incoming(capacity) {}
  AsyncQueue<SignalingMessage> incoming;
  AsyncQueue<SignalingMessage> outgoing;
};
}  // namespace detail

namespace {

using Ws = websocket::stream<beast::tcp_stream>;

awaitable<void> log_while_waiting(const std::string& address, std::chrono::nanoseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    log.info("signaling still waiting for media client on {}", address);
  }
}

void shut(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
}

awaitable<void> read_loop(std::shared_ptr<Ws> ws, std::shared_ptr<detail::HostChannels> channels) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    if (ec) break;  // close frame, end of stream, read error or an oversized message
    if (ws->got_text()) {
      auto message = parse_signaling_message(beast::buffers_to_string(buffer.data()));
      if (message && channels->incoming.push(std::move(*message)) ==
                         detail::AsyncQueue<SignalingMessage>::PushResult::Full) {
        log.warn("signaling peer sent more messages than the host takes; closing");
        break;
      }
    }
    buffer.consume(buffer.size());
  }
  shut(*ws);
}

awaitable<void> write_loop(std::shared_ptr<Ws> ws, std::shared_ptr<detail::HostChannels> channels) {
  for (;;) {
    auto message = co_await channels->outgoing.pop();
    if (!message) break;  // the SignalingHost is gone
    std::string text = to_json(*message);
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
    if (ec) break;
  }
  shut(*ws);
}

awaitable<void> pump(std::shared_ptr<Ws> ws, std::shared_ptr<detail::HostChannels> channels) {
  co_await (read_loop(ws, channels) || write_loop(ws, channels));
  channels->incoming.close();
  channels->outgoing.abandon();
}

}  // namespace

awaitable<SignalingResult<SignalingHost>> SignalingHost::bind(std::string address, LanListenOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto bind_error = [&](const std::string& why) { return SignalingError::connect(fmt::format("bind {}: {}", address, why)); };

  auto parts = split_host_port(address);
  if (!parts) co_return std::unexpected(bind_error("invalid socket address"));
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(parts->first, parts->second, use_tuple);
  if (rec) co_return std::unexpected(bind_error(rec.message()));

  tcp::acceptor acceptor(executor);
  std::string last_error = "could not resolve to any address";
  bool listening = false;
  for (const auto& entry : results) {
    beast::error_code ec;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      listening = true;
      break;
    }
    last_error = ec.message();
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  if (!listening) co_return std::unexpected(bind_error(last_error));

  log.info("signaling host listening on {} (waiting for viewer)", address);
  if (options.on_listening) options.on_listening(endpoint_text(acceptor.local_endpoint()));
  std::shared_ptr<Ws> ws;
  while (!ws) {
    auto accepted = co_await (acceptor.async_accept(use_tuple) ||
                              log_while_waiting(address, options.waiting_log_interval));
    auto [aec, socket] = std::move(std::get<0>(accepted));
    if (aec) co_return std::unexpected(SignalingError::connect(fmt::format("accept on {}: {}", address, aec.message())));
    beast::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    std::string peer_text = pec ? "unknown peer" : endpoint_text(peer);
    log.info("signaling client connected from {}", peer_text);

    auto candidate = std::make_shared<Ws>(std::move(socket));
    candidate->read_message_max(options.max_message_bytes);
    // A client that connects and stays silent must not keep the listener from the next one.
    beast::get_lowest_layer(*candidate).expires_after(options.handshake_deadline);
    auto [hec] = co_await candidate->async_accept(use_tuple);
    if (hec == beast::error::timeout) {
      log.info("signaling client {} did not complete the handshake in time; listening again", peer_text);
      shut(*candidate);
      continue;
    }
    if (hec) co_return std::unexpected(SignalingError::websocket(hec.message()));
    beast::get_lowest_layer(*candidate).expires_never();
    ws = std::move(candidate);
  }
  beast::error_code ignored;
  acceptor.close(ignored);

  auto channels = std::make_shared<detail::HostChannels>(options.max_queued_messages);
  asio::co_spawn(executor, pump(ws, channels), asio::detached);
  co_return SignalingHost(std::move(channels));
}

SignalingHost::SignalingHost(std::shared_ptr<detail::HostChannels> channels) : channels_(std::move(channels)) {}
SignalingHost::SignalingHost(SignalingHost&&) noexcept = default;

SignalingHost& SignalingHost::operator=(SignalingHost&& other) noexcept {
  if (this != &other) {
    if (channels_) {
      channels_->outgoing.close();
      channels_->incoming.abandon();
    }
    channels_ = std::move(other.channels_);
  }
  return *this;
}

SignalingHost::~SignalingHost() {
  if (!channels_) return;
  channels_->outgoing.close();
  channels_->incoming.abandon();
}

void SignalingHost::send(SignalingMessage message) {
  if (channels_) channels_->outgoing.push(std::move(message));
}

SignalingResult<std::optional<SignalingMessage>> SignalingHost::try_recv() {
  if (!channels_) return std::unexpected(SignalingError::channel_closed());
  auto result = channels_->incoming.try_pop();
  if (!result) return std::unexpected(SignalingError::channel_closed());
  return std::move(*result);
}

awaitable<std::optional<SignalingMessage>> SignalingHost::recv() {
  if (!channels_) co_return std::nullopt;
  auto channels = channels_;
  auto result = co_await channels->incoming.pop();
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace quillmere_network::signaling
