// CloudSignalingAdapter: one coordinator /signal connection per media session,
// with its pump, silence detection and reconnection.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include "quillmere_base/log.hpp"
#include "quillmere_coordlink/tls.hpp"
#include "quillmere_coordlink/url.hpp"
#include "quillmere_network/cloud_signaling.hpp"
#include "signaling/async_queue.hpp"

namespace quillmere_network::cloud_signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using signaling::detail::AsyncQueue;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

namespace {
const quillmere_base::log::Logger log{"quillmere_network::cloud_signaling"};
}

namespace detail {
// What the adapter and its connection task share.
struct AdapterLink {
  explicit AdapterLink(std::size_t incoming_capacity) : incoming(incoming_capacity) {}
  AsyncQueue<SignalingMessage> outgoing;  // adapter → task; closed when the adapter goes
  AsyncQueue<SignalingMessage> incoming;  // task → adapter; abandoned when the adapter goes
  std::mutex mutex;
  std::function<void()> wake;  // set by the task: wakes its writer on its strand
  void notify() {
    std::function<void()> w;
    {
      std::lock_guard lock(mutex);
      w = wake;
    }
    if (w) w();
  }
};
}  // namespace detail

namespace {

// One open WebSocket, plain or TLS, used by one strand.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual awaitable<beast::error_code> write_text(const std::string& text) = 0;
  virtual awaitable<beast::error_code> ping() = 0;
  // A frame: (error, is_text, data).
  virtual awaitable<std::tuple<beast::error_code, bool, std::string>> read() = 0;
  virtual void expires_after(std::chrono::nanoseconds limit) = 0;
  virtual void expires_never() = 0;
  virtual void close_now() = 0;
  // A longer frame is a read error, which ends the connection.
  virtual void limit_messages(std::size_t bytes) = 0;
};

template <class Next>
class ConnectionOf final : public Connection {
 public:
  template <class... A>
  explicit ConnectionOf(A&&... args) : ws(std::forward<A>(args)...) {}
  awaitable<beast::error_code> write_text(const std::string& text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return ec;
  }
  awaitable<beast::error_code> ping() override {
    auto [ec] = co_await ws.async_ping({}, use_tuple);
    co_return ec;
  }
  awaitable<std::tuple<beast::error_code, bool, std::string>> read() override {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    co_return std::tuple{ec, ws.got_text(), std::move(data)};
  }
  void expires_after(std::chrono::nanoseconds limit) override {
    beast::get_lowest_layer(ws).expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  }
  void expires_never() override { beast::get_lowest_layer(ws).expires_never(); }
  void limit_messages(std::size_t bytes) override { ws.read_message_max(bytes); }
  void close_now() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  websocket::stream<Next> ws;
  beast::flat_buffer buffer;
};

using Plain = ConnectionOf<beast::tcp_stream>;
// asio's ssl::stream rather than beast::ssl_stream: clang 16 finds beast::ssl_stream's
// teardown twice (friend declaration and definition) and rejects the call.
using Secure = ConnectionOf<ssl::stream<beast::tcp_stream>>;

// Opens a WebSocket to `url` and registers `device`, within `limit`.
awaitable<SignalingResult<std::unique_ptr<Connection>>> open_signal(std::string url, Uuid device,
                                                                      std::chrono::nanoseconds limit,
                                                                      std::size_t max_message_bytes,
                                                                      std::shared_ptr<ssl::context> tls) {
  auto executor = co_await asio::this_coro::executor;
  auto connect_error = [&](std::string_view why) {
    return std::unexpected(SignalingError::connect(quillmere_coordlink::without_query(url) + ": " + std::string(why)));
  };
  auto parsed = quillmere_coordlink::parse_url(url);
  if (!parsed) co_return connect_error(parsed.error());

  std::unique_ptr<Connection> connection;
  beast::tcp_stream* tcp_layer = nullptr;
  Secure* secure = nullptr;
  Plain* plain = nullptr;
  if (parsed->tls) {
    auto c = std::make_unique<Secure>(executor, *tls);
    secure = c.get();
    tcp_layer = &beast::get_lowest_layer(c->ws);
    if (auto ec = quillmere_coordlink::expect_server(c->ws.next_layer().native_handle(), parsed->host)) {
      co_return connect_error(ec.message());
    }
    connection = std::move(c);
  } else {
    auto c = std::make_unique<Plain>(executor);
    plain = c.get();
    tcp_layer = &beast::get_lowest_layer(c->ws);
    connection = std::move(c);
  }
  connection->expires_after(limit);
  connection->limit_messages(max_message_bytes);

  tcp::resolver resolver(executor);
  auto resolving = resolver.async_resolve(parsed->host, parsed->port, use_tuple);
  asio::steady_timer resolve_timer(executor, std::chrono::duration_cast<Clock::duration>(limit));
  auto resolved = co_await (std::move(resolving) || resolve_timer.async_wait(use_tuple));
  if (resolved.index() == 1) co_return connect_error("timed out resolving the host");
  auto [rec, results] = std::get<0>(resolved);
  if (rec) co_return connect_error(rec.message());
  // The URL carries the bearer token: in the clear only to this machine.
  std::vector<tcp::endpoint> addresses;
  for (const auto& entry : results) {
    if (parsed->tls || quillmere_coordlink::is_loopback(entry.endpoint().address())) {
      addresses.push_back(entry.endpoint());
    }
  }
  if (addresses.empty()) co_return connect_error(quillmere_coordlink::kPlainTextRefused);
  auto [cec, endpoint] = co_await tcp_layer->async_connect(addresses, use_tuple);
  if (cec) co_return connect_error(cec.message());
  if (secure) {
    auto [hec] = co_await secure->ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return connect_error(hec.message());
  }
  const std::string host_field = quillmere_coordlink::host_header(*parsed);
  auto [wec] = secure ? co_await secure->ws.async_handshake(host_field, parsed->target, use_tuple)
                      : co_await plain->ws.async_handshake(host_field, parsed->target, use_tuple);
  if (wec) co_return connect_error(wec.message());

  if (auto sec = co_await connection->write_text(write_client_message(Register{device}))) {
    co_return std::unexpected(SignalingError::websocket(sec.message()));
  }
  for (;;) {
    auto [ec, text, data] = co_await connection->read();
    if (ec == websocket::error::closed || ec == asio::error::eof) {
      co_return std::unexpected(SignalingError::channel_closed());
    }
    if (ec) co_return std::unexpected(SignalingError::websocket(ec.message()));
    if (!text) continue;
    auto message = read_server_message(data);
    if (!message) continue;
    if (std::holds_alternative<Registered>(*message)) break;
    if (const auto* error = std::get_if<ServerError>(&*message)) {
      co_return std::unexpected(SignalingError::connect(error->message));
    }
  }
  connection->expires_never();
  co_return connection;
}

enum class PumpEnd { Stop, Lost };

// The connection task: owns the relay queue and the current connection.
class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(CloudSignalingConfig config, std::string url, CloudTimings timings, CloudLimits limits,
       std::shared_ptr<ssl::context> tls, std::shared_ptr<detail::AdapterLink> link,
       asio::strand<asio::any_io_executor> strand)
      : config_(std::move(config)), url_(std::move(url)), timings_(timings), limits_(limits), tls_(std::move(tls)),
        link_(std::move(link)), strand_(strand), wake_(strand), queue_(timings.relay) {}

  awaitable<void> run(std::unique_ptr<Connection> connection) {
    std::weak_ptr<Task> weak = shared_from_this();
    {
      std::lock_guard lock(link_->mutex);
      link_->wake = [weak, strand = strand_] {
        asio::post(strand, [weak] {
          if (auto t = weak.lock()) t->wake_.cancel();
        });
      };
    }
    for (;;) {
      PumpEnd end = co_await pump(*connection);
      connection->close_now();
      connection.reset();
      if (end == PumpEnd::Stop) break;
      log.info("cloud signaling connection lost — reconnecting");
      queue_.on_reconnect(Clock::now());
      connection = co_await reconnect();
      if (!connection) break;
    }
    {
      std::lock_guard lock(link_->mutex);
      link_->wake = nullptr;
    }
    link_->incoming.close();
  }

 private:
  awaitable<std::unique_ptr<Connection>> reconnect() {
    asio::steady_timer timer(strand_);
    for (std::size_t attempt = 0;; ++attempt) {
      timer.expires_after(std::chrono::duration_cast<Clock::duration>(timings_.backoff[std::min<std::size_t>(attempt, 3)]));
      co_await timer.async_wait(use_tuple);
      if (link_->incoming.abandoned()) co_return nullptr;
      co_await resolve_signal_url();
      auto opened =
          co_await open_signal(url_, config_.local_device_id, timings_.attempt_limit, limits_.max_message_bytes, tls_);
      if (opened) {
        log.info("cloud signaling reconnected");
        co_return std::move(*opened);
      }
      if (attempt % 10 == 0) {
        bool timed_out = opened.error().to_string().find("timed out") != std::string::npos ||
                         opened.error().to_string().find("timeout") != std::string::npos;
        if (timed_out) {
          log.warn("cloud signaling reconnect timed out (attempt {})", attempt + 1);
        } else {
          log.warn("cloud signaling reconnect (attempt {}): {}", attempt + 1, opened.error().to_string());
        }
      }
    }
  }

  awaitable<void> resolve_signal_url() {
    if (!config_.token_provider || !*config_.token_provider) co_return;
    auto token = co_await (*config_.token_provider)();
    if (!token) {
      log.warn("cloud signaling token refresh failed: {} — reusing existing", quillmere_base::log::peer_text(token.error(), 256));
    } else if (token->empty()) {
      log.warn("cloud signaling token refresh returned empty token — reusing existing");
    } else {
      url_ = ws_signal_url(config_.coordinator_base_url, *token);
    }
  }

  awaitable<PumpEnd> pump(Connection& connection) {
    last_received_ = Clock::now();
    reader_done_ = false;
    auto result = co_await (read_loop(connection) || write_side(connection));
    if (overflowed_) co_return PumpEnd::Stop;
    if (result.index() == 0) co_return PumpEnd::Lost;
    co_return std::get<1>(result);
  }

  awaitable<void> read_loop(Connection& connection) {
    for (;;) {
      auto [ec, text, data] = co_await connection.read();
      if (ec) break;  // close frame, end of stream or read error
      last_received_ = Clock::now();
      if (!text) continue;
      if (auto envelope = read_envelope(data)) {
        if (envelope->from_device_id != config_.peer_device_id) continue;
        auto message = from_relay(envelope->message);
        if (message && link_->incoming.push(std::move(*message)) == AsyncQueue<SignalingMessage>::PushResult::Full) {
          // The session takes nothing any more, or the peer floods it: the
          // session ends as a LAN session does.
          log.warn("cloud signaling peer sent more messages than the host takes; closing");
          overflowed_ = true;
          break;
        }
        continue;
      }
      auto message = read_server_message(data);
      if (!message) continue;
      if (std::holds_alternative<Relayed>(*message)) {
        queue_.on_relayed();
      } else if (const auto* error = std::get_if<ServerError>(&*message)) {
        auto dropped = queue_.on_error(error->message, Clock::now());
        if (dropped) {
          log.warn("cloud signaling relay dropped: {}", quillmere_base::log::peer_text(*dropped, 256));
        } else if (error->message == "target device offline") {
          log.info("peer not on signaling yet — retrying");
        }
        wake_.cancel();  // the relay timer may have moved
      }
    }
    reader_done_ = true;
  }

  // Closing the socket ends a pending read at once.
  awaitable<PumpEnd> write_side(Connection& connection) {
    PumpEnd end = co_await write_loop(connection);
    connection.close_now();
    co_return end;
  }

  awaitable<PumpEnd> write_loop(Connection& connection) {
    auto next_tick = Clock::now();  // every connection begins with a ping
    for (;;) {
      for (;;) {
        auto taken = link_->outgoing.try_pop();
        if (!taken) co_return PumpEnd::Stop;  // the adapter is gone
        if (!*taken) break;
        auto payload = to_relay(**taken);
        if (!payload) continue;
        std::string text = write_client_message(Relay{config_.peer_device_id, std::move(*payload)});
        if (auto now_text = queue_.submit(std::move(text), Clock::now())) {
          if (co_await connection.write_text(*now_text)) co_return PumpEnd::Lost;
        }
      }
      auto now = Clock::now();
      for (const auto& text : queue_.due(now)) {
        if (co_await connection.write_text(text)) co_return PumpEnd::Lost;
      }
      if (now >= next_tick) {
        if (now - last_received_ >= timings_.silence_limit) co_return PumpEnd::Lost;
        if (co_await connection.ping()) co_return PumpEnd::Lost;
        next_tick += std::chrono::duration_cast<Clock::duration>(timings_.tick);
        continue;
      }
      auto deadline = std::min(next_tick, queue_.retry_at().value_or(now + std::chrono::hours(1)));
      wake_.expires_at(deadline);
      co_await wake_.async_wait(use_tuple);
      if (reader_done_) co_return PumpEnd::Lost;
    }
  }

  CloudSignalingConfig config_;
  std::string url_;
  CloudTimings timings_;
  CloudLimits limits_;
  std::shared_ptr<ssl::context> tls_;
  std::shared_ptr<detail::AdapterLink> link_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;
  RelayQueue queue_;
  Clock::time_point last_received_;
  bool reader_done_ = false;
  bool overflowed_ = false;
};

}  // namespace

awaitable<SignalingResult<CloudSignalingAdapter>> CloudSignalingAdapter::connect(CloudSignalingConfig config,
                                                                              CloudTimings timings,
                                                                              CloudLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto tls = quillmere_coordlink::client_context();
  std::string url = ws_signal_url(config.coordinator_base_url, config.token);
  config.token.clear();  // from here on the token lives only in the URL
  // The first connection is bounded like every reconnection attempt.
  auto opening = open_signal(url, config.local_device_id, timings.attempt_limit, limits.max_message_bytes, tls);
  auto opened = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  if (!opened) co_return std::unexpected(opened.error());

  auto link = std::make_shared<detail::AdapterLink>(limits.max_queued_messages);
  auto task = std::make_shared<Task>(std::move(config), std::move(url), timings, limits, tls, link, strand);
  asio::co_spawn(strand, [task, connection = std::move(*opened)]() mutable -> awaitable<void> {
    co_await task->run(std::move(connection));
  }, asio::detached);
  co_return CloudSignalingAdapter(std::move(link));
}

CloudSignalingAdapter::CloudSignalingAdapter(std::shared_ptr<detail::AdapterLink> link) : link_(std::move(link)) {}
CloudSignalingAdapter::CloudSignalingAdapter(CloudSignalingAdapter&&) noexcept = default;

CloudSignalingAdapter& CloudSignalingAdapter::operator=(CloudSignalingAdapter&& other) noexcept {
  if (this != &other) {
    this->~CloudSignalingAdapter();
    new (this) CloudSignalingAdapter(std::move(other));
  }
  return *this;
}

CloudSignalingAdapter::~CloudSignalingAdapter() {
  if (!link_) return;
  link_->outgoing.close();
  link_->incoming.abandon();
  link_->notify();
}

void CloudSignalingAdapter::send(SignalingMessage message) {
  if (!link_) return;
  if (link_->outgoing.push(std::move(message)) == AsyncQueue<SignalingMessage>::PushResult::Queued) link_->notify();
}

awaitable<std::optional<SignalingMessage>> CloudSignalingAdapter::recv() {
  if (!link_) co_return std::nullopt;
  auto link = link_;
  auto result = co_await link->incoming.pop();
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

SignalingResult<std::optional<SignalingMessage>> CloudSignalingAdapter::try_recv() {
  if (!link_) return std::unexpected(SignalingError::channel_closed());
  auto result = link_->incoming.try_pop();
  if (!result) return std::unexpected(SignalingError::channel_closed());
  return std::move(*result);
}

}  // namespace quillmere_network::cloud_signaling
