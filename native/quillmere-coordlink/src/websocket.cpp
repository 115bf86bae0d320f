// The coordinator WebSocket's connection: opening (resolving, the plain-text
// rule), the read and write loops, keep-alive and the queues. The upgraded
// stream itself, where Beast's WebSocket is compiled, comes from
// websocket_plain.cpp or websocket_tls.cpp (see websocket_stream.hpp).
#include "quillmere_coordlink/websocket.hpp"

#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "quillmere_coordlink/async_queue.hpp"
#include "quillmere_coordlink/run_on.hpp"
#include "quillmere_coordlink/tls.hpp"
#include "quillmere_coordlink/url.hpp"
#include "websocket_stream.hpp"

namespace quillmere_coordlink {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using detail::Opened;
using detail::Stream;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

Clock::duration ticks(std::chrono::nanoseconds d) { return std::chrono::duration_cast<Clock::duration>(d); }

// Resolves, then connects (plain only to loopback), runs TLS and the upgrade.
awaitable<Opened> open_stream(std::string url, WebSocketOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto endpoint = parse_url(url);
  if (!endpoint) co_return std::unexpected(endpoint.error());

  tcp::resolver resolver(executor);
  auto resolving = resolver.async_resolve(endpoint->host, endpoint->port, use_tuple);
  asio::steady_timer resolve_limit(executor, ticks(options.open_limit));
  auto resolved = co_await (std::move(resolving) || resolve_limit.async_wait(use_tuple));
  if (resolved.index() == 1) co_return std::unexpected("timed out resolving the host");
  auto [rec, results] = std::get<0>(std::move(resolved));
  if (rec) co_return std::unexpected(rec.message());
  // What is left of the limit bounds connecting, TLS and the upgrade.
  detail::Dial dial{.addresses = {},
                    .host = endpoint->host,
                    .header = host_header(*endpoint),
                    .target = endpoint->target,
                    .deadline = resolve_limit.expiry(),
                    .max_message_bytes = options.max_message_bytes};
  // The URL carries a bearer token: in the clear only to this machine.
  for (const auto& entry : results) {
    if (endpoint->tls || is_loopback(entry.endpoint().address())) dial.addresses.push_back(entry.endpoint());
  }
  if (dial.addresses.empty()) co_return std::unexpected(std::string(kPlainTextRefused));
  if (!endpoint->tls) {
    auto opening = detail::open_plain(std::move(dial));
    co_return co_await std::move(opening);
  }
  auto opening = detail::open_tls(std::move(dial), options.tls ? options.tls : client_context());
  co_return co_await std::move(opening);
}

WebSocketEnd end_of_read(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
    return {WebSocketEnd::Kind::Closed, {}};
  }
  return {WebSocketEnd::Kind::Failed, ec.message()};
}

}  // namespace

std::string WebSocketEnd::description() const {
  switch (kind) {
    case Kind::Closed: return "the coordinator closed the connection";
    case Kind::Failed: return error;
    case Kind::Silent: return "nothing heard from the coordinator within the silence limit";
    case Kind::Overflow: return "more messages from the coordinator than the host takes";
    case Kind::Stopped: break;
  }
  return "closed by the host";
}

struct WebSocket::State {
  State(Strand strand, const WebSocketOptions& options)
      : strand(strand), inbound(options.max_queued_messages), wake(strand), keep_alive(options.keep_alive),
        greeting(options.greeting) {}

  // Wakes the writer on the strand (from any thread).
  void notify(const std::shared_ptr<State>& self) {
    asio::post(strand, [self] { self->wake.cancel(); });
  }
  // The first end recorded is how the connection ended.
  void finish(WebSocketEnd how) {
    std::lock_guard lock(mutex);
    if (!end) end = std::move(how);
  }
  WebSocketEnd ended() {
    std::lock_guard lock(mutex);
    return end.value_or(WebSocketEnd{});
  }

  Strand strand;
  AsyncQueue<std::string> inbound;   // connection → owner; abandoned when the owner goes
  AsyncQueue<std::string> outbound;  // owner → connection; closed by close() and when the owner goes
  asio::steady_timer wake;           // the writer's sleep; strand only
  Clock::time_point last_heard;      // strand only
  KeepAlive keep_alive;
  std::string greeting;
  std::mutex mutex;
  std::optional<WebSocketEnd> end;
};

namespace {

using State = WebSocket::State;

awaitable<void> read_loop(State& state, Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, text] = co_await stream.read(buffer);
    if (ec) {
      state.finish(end_of_read(ec));
      co_return;
    }
    state.last_heard = Clock::now();
    if (text) {
      switch (state.inbound.push(beast::buffers_to_string(buffer.data()))) {
        case AsyncQueue<std::string>::PushResult::Queued: break;
        case AsyncQueue<std::string>::PushResult::Full: state.finish({WebSocketEnd::Kind::Overflow, {}}); co_return;
        case AsyncQueue<std::string>::PushResult::Gone: state.finish({WebSocketEnd::Kind::Stopped, {}}); co_return;
      }
    }
    buffer.consume(buffer.size());
  }
}

// The greeting, then queued messages in order, and the keep-alive ticks.
awaitable<void> write_loop(State& state, Stream& stream) {
  auto failed = [&state](const beast::error_code& ec) { state.finish({WebSocketEnd::Kind::Failed, ec.message()}); };
  if (!state.greeting.empty()) {
    if (auto ec = co_await stream.write_text(state.greeting)) co_return failed(ec);
  }
  auto next_tick = Clock::now();
  for (;;) {
    for (;;) {
      auto taken = state.outbound.try_pop();
      if (!taken) co_return state.finish({WebSocketEnd::Kind::Stopped, {}});
      if (!*taken) break;
      if (auto ec = co_await stream.write_text(**taken)) co_return failed(ec);
    }
    const auto now = Clock::now();
    if (now >= next_tick) {
      if (now - state.last_heard >= state.keep_alive.silence_limit) {
        co_return state.finish({WebSocketEnd::Kind::Silent, {}});
      }
      auto ec = state.keep_alive.heartbeat.empty() ? co_await stream.ping()
                                                   : co_await stream.write_text(state.keep_alive.heartbeat);
      if (ec) co_return failed(ec);
      next_tick += ticks(state.keep_alive.period);
      continue;
    }
    state.wake.expires_at(next_tick);
    co_await state.wake.async_wait(use_tuple);
  }
}

awaitable<void> write_side(State& state, Stream& stream) {
  co_await write_loop(state, stream);
  stream.close_now();
}

awaitable<void> run_connection(std::shared_ptr<State> state, std::unique_ptr<Stream> stream) {
  // However this ends, the io_context's shutdown included, a waiting receive()
  // learns of it; else its coroutine, which holds the state, would keep the
  // state and itself alive.
  struct CloseInbound {
    State& state;
    ~CloseInbound() { state.inbound.close(); }
  } close_inbound{*state};
  state->last_heard = Clock::now();
  // Pings, pongs and close frames count as heard.
  stream->on_control_frame([raw = state.get()] { raw->last_heard = Clock::now(); });
  // Whichever loop ends first ends the other. The writer closes the socket as it
  // ends, because a WebSocket read does not reliably end on cancellation alone:
  // a silent coordinator would otherwise keep it (and the connection) waiting.
  co_await (read_loop(*state, *stream) || write_side(*state, *stream));
  stream->close_now();
}

}  // namespace

awaitable<std::expected<WebSocket, std::string>> WebSocket::open(std::string url, WebSocketOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto opening = open_stream(std::move(url), options);
  auto opened = co_await run_on(strand, std::move(opening));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto state = std::make_shared<State>(strand, options);
  auto running = run_connection(state, std::move(*opened));
  asio::co_spawn(strand, std::move(running), asio::detached);
  co_return WebSocket(std::move(state));
}

WebSocket::WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    this->~WebSocket();
    new (this) WebSocket(std::move(other));
  }
  return *this;
}

WebSocket::~WebSocket() {
  if (!state_) return;
  state_->inbound.abandon();
  close();
}

bool WebSocket::send(std::string text) {
  if (!state_ || state_->outbound.push(std::move(text)) != AsyncQueue<std::string>::PushResult::Queued) return false;
  state_->notify(state_);
  return true;
}

awaitable<std::expected<std::string, WebSocketEnd>> WebSocket::receive() {
  auto state = state_;  // the handle may be moved while this waits
  if (!state) co_return std::unexpected(WebSocketEnd{});
  auto message = co_await state->inbound.pop();
  if (message) co_return std::move(*message);
  co_return std::unexpected(state->ended());
}

void WebSocket::close() {
  if (!state_) return;
  state_->outbound.close();
  state_->notify(state_);
}

}  // namespace quillmere_coordlink
