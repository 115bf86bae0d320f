// CloudSignalingAdapter: one coordinator /signal connection per media session,
// with its pump and reconnection. The connection itself (TLS, pings, silence,
// the bounds on what the coordinator may send) is the coordinator WebSocket's.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "quillmere_base/log.hpp"
#include "quillmere_coordlink/async_queue.hpp"
#include "quillmere_coordlink/run_on.hpp"
#include "quillmere_coordlink/tls.hpp"
#include "quillmere_coordlink/url.hpp"
#include "quillmere_coordlink/websocket.hpp"
#include "quillmere_network/cloud_signaling.hpp"

namespace quillmere_network::cloud_signaling {

namespace asio = boost::asio;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
using quillmere_coordlink::AsyncQueue;
using quillmere_coordlink::WebSocket;
using quillmere_coordlink::WebSocketEnd;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;
using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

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

quillmere_coordlink::WebSocketOptions signal_options(Uuid device, const CloudTimings& timings,
                                                     const CloudLimits& limits, TlsContext tls) {
  quillmere_coordlink::WebSocketOptions options;
  options.open_limit = timings.attempt_limit;
  options.max_message_bytes = limits.max_message_bytes;
  options.max_queued_messages = limits.max_queued_messages;
  // Every connection begins with a ping, right after the register message.
  options.keep_alive = {timings.tick, timings.silence_limit, {}};
  options.greeting = write_client_message(Register{device});
  options.tls = std::move(tls);
  return options;
}

// Reads until the coordinator answers the register message.
awaitable<SignalingResult<void>> await_registered(WebSocket& socket) {
  for (;;) {
    auto text = co_await socket.receive();
    if (!text) {
      if (text.error().kind == WebSocketEnd::Kind::Closed) co_return std::unexpected(SignalingError::channel_closed());
      co_return std::unexpected(SignalingError::websocket(text.error().description()));
    }
    auto message = read_server_message(*text);
    if (!message) continue;
    if (std::holds_alternative<Registered>(*message)) co_return SignalingResult<void>{};
    if (const auto* error = std::get_if<ServerError>(&*message)) {
      co_return std::unexpected(SignalingError::connect(error->message));
    }
  }
}

// Opens a WebSocket to `url` and registers `device`, all within the attempt limit.
awaitable<SignalingResult<WebSocket>> open_signal(std::string url, Uuid device, CloudTimings timings,
                                                  CloudLimits limits, TlsContext tls) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timings.attempt_limit);
  auto opening = WebSocket::open(url, signal_options(device, timings, limits, std::move(tls)));
  auto opened = co_await std::move(opening);
  if (!opened) {
    co_return std::unexpected(SignalingError::connect(quillmere_coordlink::without_query(url) + ": " + opened.error()));
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  auto registering = await_registered(*opened);
  auto registered = co_await (std::move(registering) || limit.async_wait(use_tuple));
  if (registered.index() == 1) {
    co_return std::unexpected(SignalingError::connect(quillmere_coordlink::without_query(url) +
                                                      ": timed out waiting for the registration"));
  }
  if (auto& outcome = std::get<0>(registered); !outcome) co_return std::unexpected(outcome.error());
  co_return std::move(*opened);
}

enum class PumpEnd { Stop, Lost };

// The connection task: owns the relay queue and the current connection.
class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(CloudSignalingConfig config, std::string url, CloudTimings timings, CloudLimits limits, TlsContext tls,
       std::shared_ptr<detail::AdapterLink> link, asio::strand<asio::any_io_executor> strand)
      : config_(std::move(config)), url_(std::move(url)), timings_(timings), limits_(limits), tls_(std::move(tls)),
        link_(std::move(link)), strand_(strand), wake_(strand), queue_(timings.relay) {}
  // Also when the run time shuts down with the task suspended: a waiting
  // recv() ends instead of keeping itself and the link alive.
  ~Task() { link_->incoming.close(); }

  awaitable<void> run(WebSocket first) {
    std::weak_ptr<Task> weak = shared_from_this();
    {
      std::lock_guard lock(link_->mutex);
      link_->wake = [weak, strand = strand_] {
        asio::post(strand, [weak] {
          if (auto t = weak.lock()) t->wake_.cancel();
        });
      };
    }
    std::optional<WebSocket> socket(std::move(first));
    for (;;) {
      PumpEnd end = co_await pump(*socket);
      socket.reset();  // closes the connection
      if (end == PumpEnd::Stop) break;
      log.info("cloud signaling connection lost — reconnecting");
      queue_.on_reconnect(Clock::now());
      socket = co_await reconnect();
      if (!socket) break;
    }
    {
      std::lock_guard lock(link_->mutex);
      link_->wake = nullptr;
    }
    link_->incoming.close();
  }

 private:
  awaitable<std::optional<WebSocket>> reconnect() {
    asio::steady_timer timer(strand_);
    for (std::size_t attempt = 0;; ++attempt) {
      timer.expires_after(std::chrono::duration_cast<Clock::duration>(timings_.backoff[std::min<std::size_t>(attempt, 3)]));
      co_await timer.async_wait(use_tuple);
      if (link_->incoming.abandoned()) co_return std::nullopt;
      co_await resolve_signal_url();
      auto opened = co_await open_signal(url_, config_.local_device_id, timings_, limits_, tls_);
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

  // Ends when the connection ends (lost), the peer floods the session or the
  // adapter is gone (stop).
  awaitable<PumpEnd> pump(WebSocket& socket) {
    overflowed_ = false;
    auto ended = co_await (read_loop(socket) || write_loop(socket));
    if (ended.index() == 1 || overflowed_) co_return PumpEnd::Stop;
    co_return PumpEnd::Lost;
  }

  awaitable<void> read_loop(WebSocket& socket) {
    for (;;) {
      auto text = co_await socket.receive();
      if (!text) {
        // A coordinator that floods the connection is handled as a peer that floods the session.
        if (text.error().kind == WebSocketEnd::Kind::Overflow) flooded();
        co_return;
      }
      if (auto envelope = read_envelope(*text)) {
        if (envelope->from_device_id != config_.peer_device_id) continue;
        auto message = from_relay(envelope->message);
        if (message && link_->incoming.push(std::move(*message)) == AsyncQueue<SignalingMessage>::PushResult::Full) {
          // The session takes nothing any more, or the peer floods it: the
          // session ends as a LAN session does.
          flooded();
          co_return;
        }
        continue;
      }
      auto message = read_server_message(*text);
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
  }

  void flooded() {
    log.warn("cloud signaling peer sent more messages than the host takes; closing");
    overflowed_ = true;
  }

  // Hands relays to the connection in order, and held ones again when due;
  // ends only when the adapter is gone. A relay whose write fails stays in
  // flight and goes again after the reconnection.
  awaitable<void> write_loop(WebSocket& socket) {
    for (;;) {
      for (;;) {
        auto taken = link_->outgoing.try_pop();
        if (!taken) co_return;  // the adapter is gone
        if (!*taken) break;
        auto payload = to_relay(**taken);
        if (!payload) continue;
        std::string text = write_client_message(Relay{config_.peer_device_id, std::move(*payload)});
        if (auto now_text = queue_.submit(std::move(text), Clock::now())) socket.send(std::move(*now_text));
      }
      auto now = Clock::now();
      for (auto& text : queue_.due(now)) socket.send(std::move(text));
      wake_.expires_at(queue_.retry_at().value_or(now + std::chrono::hours(1)));
      co_await wake_.async_wait(use_tuple);
    }
  }

  CloudSignalingConfig config_;
  std::string url_;
  CloudTimings timings_;
  CloudLimits limits_;
  TlsContext tls_;
  std::shared_ptr<detail::AdapterLink> link_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer wake_;
  RelayQueue queue_;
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
  auto opening = open_signal(url, config.local_device_id, timings, limits, tls);
  auto opened = co_await quillmere_coordlink::run_on(strand, std::move(opening));
  if (!opened) co_return std::unexpected(opened.error());

  auto link = std::make_shared<detail::AdapterLink>(limits.max_queued_messages);
  auto task = std::make_shared<Task>(std::move(config), std::move(url), timings, limits, tls, link, strand);
  auto running = [task, socket = std::move(*opened)]() mutable -> awaitable<void> {
    co_await task->run(std::move(socket));
  };
  asio::co_spawn(strand, std::move(running), asio::detached);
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

void CloudSignalingAdapter::on_arrival(std::function<void()> arrival) {
  if (link_) link_->incoming.on_arrival(std::move(arrival));
}

SignalingResult<std::optional<SignalingMessage>> CloudSignalingAdapter::try_recv() {
  if (!link_) return std::unexpected(SignalingError::channel_closed());
  auto result = link_->incoming.try_pop();
  if (!result) return std::unexpected(SignalingError::channel_closed());
  return std::move(*result);
}

}  // namespace quillmere_network::cloud_signaling
