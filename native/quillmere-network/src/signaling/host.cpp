// The host end of the LAN signalling WebSocket: listener, side-by-side
// admission and the pump.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "quillmere_base/log.hpp"
#include "quillmere_network/signaling.hpp"
#include "quillmere_coordlink/async_queue.hpp"
#include "quillmere_coordlink/run_on.hpp"
#include "signaling/endpoints.hpp"

namespace quillmere_network::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

namespace {
const quillmere_base::log::Logger log{"quillmere_network::signaling"};
}

using quillmere_coordlink::AsyncQueue;

namespace {
// The host starts child processes (a browser, input-method tools). Inheriting
// the listener would let a child keep the port bound after the host closes it
// (the next listen fails with "Address already in use") and accept viewers
// itself; an inherited connection would outlive the session.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
}  // namespace

namespace detail {
struct HostChannels {
  explicit HostChannels(std::size_t capacity) : incoming(capacity) {}
  AsyncQueue<SignalingMessage> incoming;
  AsyncQueue<SignalingMessage> outgoing;
  const std::uint64_t id = next_id();
  std::atomic<bool> closed_by_listener{false};

  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }
};
}  // namespace detail

namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Ws = websocket::stream<beast::tcp_stream>;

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
                         AsyncQueue<SignalingMessage>::PushResult::Full) {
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
    if (!message) break;  // the SignalingHost is gone and what it queued is written
    std::string text = to_json(*message);
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
    if (ec) break;
  }
  shut(*ws);
}

// Runs on the connection's strand: Beast allows one read and one write at a
// time, and both touch the same stream state.
awaitable<void> pump(std::shared_ptr<Ws> ws, std::shared_ptr<detail::HostChannels> channels) {
  co_await (read_loop(ws, channels) || write_loop(ws, channels));
  channels->incoming.close();
  channels->outgoing.abandon();
}

// Why the listener closes a connection that is still on its way in.
enum class Dismissal : std::uint8_t { AnotherAdmitted, MadeRoom, Stopped };

std::string_view reason(Dismissal why) {
  switch (why) {
    case Dismissal::AnotherAdmitted: return "another viewer was admitted";
    case Dismissal::MadeRoom: return "a newer connection took its place";
    case Dismissal::Stopped: return "the host stopped listening";
  }
  return "";
}

// One accepted connection on its way in: WebSocket handshake, then the
// caller's admission check.
struct Candidate {
  Candidate(Strand s, std::string address, std::string peer)
      : strand(std::move(s)), address(std::move(address)), peer(std::move(peer)) {}
  Strand strand;
  const std::string address;  // the peer's IP address: whose share of the places it takes
  const std::string peer;     // "address:port", for log lines
  std::atomic<bool> handshaken{false};  // in its admission check: set on `strand`, read by the lobby
  // Touched on `strand` only.
  std::weak_ptr<Ws> ws;
  std::shared_ptr<detail::HostChannels> channels;  // once its handshake is done
  std::optional<Dismissal> dismissed;
};

// Closes a connection on its way in: its handshake fails, or its check's wait
// for the next message ends.
void dismiss(const std::shared_ptr<Candidate>& candidate, Dismissal why) {
  asio::post(candidate->strand, [candidate, why] {
    if (candidate->dismissed) return;
    candidate->dismissed = why;
    if (candidate->channels) {
      candidate->channels->closed_by_listener = true;
      // Makers of room are counted, not logged one by one: a flood makes many.
      if (why != Dismissal::MadeRoom)
        log.info("signaling client {} closed in its admission check: {}", candidate->peer, reason(why));
    }
    if (auto ws = candidate->ws.lock()) shut(*ws);
  });
}

// What bind() and its candidates share; touched on `strand` only.
struct Lobby {
  explicit Lobby(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), changed(strand) {}
  Strand strand;
  asio::steady_timer changed;  // cancelled whenever a candidate finishes
  std::list<std::shared_ptr<Candidate>> candidates;  // oldest first
  std::optional<SignalingHost> admitted;
  std::size_t made_room = 0;

  void finish(const std::shared_ptr<Candidate>& candidate, std::optional<SignalingHost> host) {
    // A candidate no longer waiting was closed by the listener meanwhile, which said why.
    const bool waiting = std::erase(candidates, candidate) > 0;
    if (host && waiting) {
      if (!admitted) {
        admitted = std::move(host);
      } else {
        log.info("signaling client {} closed after its admission check: another viewer was admitted", candidate->peer);
      }
    }
    changed.cancel();
  }
  void dismiss_all(Dismissal why) {
    for (const auto& candidate : candidates) dismiss(candidate, why);
    candidates.clear();
  }
  // Frees one place, of the address that holds the most (of all of them on a
  // tie): its oldest connection still in its handshake goes, else its oldest.
  // A flood that never finishes its handshakes thus never pushes out a viewer
  // whose handshake is done.
  void make_room() {
    std::map<std::string_view, std::size_t> held;
    for (const auto& candidate : candidates) ++held[candidate->address];
    std::size_t most = 0;
    for (const auto& [address, count] : held) most = std::max(most, count);
    const auto among = [&](const auto& c) { return held[c->address] == most; };
    auto oldest = std::ranges::find_if(candidates, [&](const auto& c) { return among(c) && !c->handshaken; });
    if (oldest == candidates.end()) oldest = std::ranges::find_if(candidates, among);
    if (oldest == candidates.end()) return;
    if (made_room++ == 0)
      log.warn("signaling host has {} connections waiting to be admitted; newer ones take the places of the oldest",
               candidates.size());
    dismiss(*oldest, Dismissal::MadeRoom);
    candidates.erase(oldest);
  }
};

awaitable<void> admit(std::shared_ptr<Lobby> lobby, std::shared_ptr<Candidate> candidate, tcp::socket socket,
                      const LanListenOptions& options) {
  std::optional<SignalingHost> host;
  auto ws = std::make_shared<Ws>(std::move(socket));
  candidate->ws = ws;
  ws->read_message_max(options.max_message_bytes);
  beast::get_lowest_layer(*ws).expires_after(options.handshake_deadline);
  auto [hec] = co_await ws->async_accept(use_tuple);
  if (candidate->dismissed) {
    shut(*ws);
  } else if (hec) {
    if (hec == beast::error::timeout) {
      log.info("signaling client {} did not complete the handshake in time", candidate->peer);
    } else {
      log.info("signaling client {} failed the WebSocket handshake: {}", candidate->peer, hec.message());
    }
    shut(*ws);
  } else {
    beast::get_lowest_layer(*ws).expires_never();
    candidate->handshaken = true;
    auto channels = std::make_shared<detail::HostChannels>(options.max_queued_messages);
    candidate->channels = channels;
    asio::co_spawn(candidate->strand, pump(ws, channels), asio::detached);
    host.emplace(std::move(channels));
    if (options.admit) {
      bool admitted = co_await options.admit(*host);
      // The pump writes what the check queued (a rejection), then closes.
      if (!admitted || candidate->dismissed) host.reset();
    }
  }
  asio::post(lobby->strand, [lobby, candidate, host = std::move(host)]() mutable {
    lobby->finish(candidate, std::move(host));
  });
}

// The admitted host, never none on success (co_spawn needs a result type that
// can be made empty).
awaitable<SignalingResult<std::optional<SignalingHost>>> listen_and_admit(std::string address,
                                                                          LanListenOptions options,
                                                                          std::shared_ptr<Lobby> lobby) {
  // A cancellation (a stop) is seen in the results below, so that every way
  // out closes the listener and the connections on their way in.
  co_await asio::this_coro::throw_if_cancelled(false);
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
    if (!ec) close_on_exec(acceptor.native_handle());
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
  // The candidates read the options while bind() waits; it outlives them all
  // only through this copy.
  auto shared_options = std::make_shared<const LanListenOptions>(std::move(options));
  const std::size_t places = std::max<std::size_t>(shared_options->max_pending_connections, 1);
  // Every way out closes the listener and the connections still on their way in.
  struct Closing {
    Lobby& lobby;
    tcp::acceptor& acceptor;
    Dismissal why = Dismissal::Stopped;
    ~Closing() {
      lobby.dismiss_all(why);
      beast::error_code ignored;
      acceptor.close(ignored);
    }
  } closing{*lobby, acceptor};

  // One accepted connection on its way in, in its own place.
  auto take = [&](tcp::socket socket, Strand strand) {
    close_on_exec(socket.native_handle());
    beast::error_code pec;
    auto peer = socket.remote_endpoint(pec);
    auto candidate = std::make_shared<Candidate>(std::move(strand), pec ? "" : peer.address().to_string(),
                                                 pec ? "unknown peer" : endpoint_text(peer));
    log.info("signaling client connected from {}", candidate->peer);
    if (lobby->candidates.size() >= places) lobby->make_room();
    lobby->candidates.push_back(candidate);
    asio::co_spawn(
        candidate->strand,
        [lobby, candidate, socket = std::move(socket), shared_options]() mutable -> awaitable<void> {
          co_await admit(lobby, candidate, std::move(socket), *shared_options);
        },
        asio::detached);
  };
  beast::error_code nbec;
  acceptor.non_blocking(true, nbec);  // for the rest of a burst; the waits stay asynchronous

  asio::steady_timer log_timer(executor);
  auto next_log = Clock::now() + std::chrono::duration_cast<Clock::duration>(shared_options->waiting_log_interval);
  std::optional<SignalingError> failure;
  while (!lobby->admitted) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      failure = SignalingError::connect(
          fmt::format("accept on {}: {}", address, beast::error_code(asio::error::operation_aborted).message()));
      break;
    }
    log_timer.expires_at(next_log);
    lobby->changed.expires_at(Clock::time_point::max());
    auto strand = asio::make_strand(executor);
    auto event = co_await (acceptor.async_accept(strand, use_tuple) || lobby->changed.async_wait(use_tuple) ||
                           log_timer.async_wait(use_tuple));
    if (event.index() == 0) {
      auto [aec, socket] = std::move(std::get<0>(event));
      if (aec) {
        failure = SignalingError::connect(fmt::format("accept on {}: {}", address, aec.message()));
        break;
      }
      take(std::move(socket), std::move(strand));
      // The rest of a burst (a flood, and the viewer behind it) is taken at
      // once, without a wait per connection.
      for (;;) {
        auto next_strand = asio::make_strand(executor);
        beast::error_code ec;
        auto next = acceptor.accept(next_strand, ec);
        if (ec) break;  // none waiting; an error shows again on the next wait
        take(std::move(next), std::move(next_strand));
      }
    }
    if (Clock::now() >= next_log) {
      log.info("signaling still waiting for media client on {}", address);
      next_log += std::chrono::duration_cast<Clock::duration>(shared_options->waiting_log_interval);
    }
  }
  if (lobby->made_room > 0)
    log.info("signaling host closed {} waiting connections to make room for newer ones", lobby->made_room);
  if (failure) co_return std::unexpected(*failure);
  closing.why = Dismissal::AnotherAdmitted;
  co_return std::move(lobby->admitted);
}

}  // namespace

awaitable<SignalingResult<SignalingHost>> SignalingHost::bind(std::string address, LanListenOptions options) {
  auto lobby = std::make_shared<Lobby>(co_await asio::this_coro::executor);
  // The listener and the bookkeeping of the candidates run on the lobby's strand.
  auto listening = listen_and_admit(std::move(address), std::move(options), lobby);
  auto admitted = co_await quillmere_coordlink::run_on(lobby->strand, std::move(listening));
  if (!admitted) co_return std::unexpected(admitted.error());
  co_return std::move(**admitted);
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

std::uint64_t SignalingHost::id() const { return channels_ ? channels_->id : 0; }

bool SignalingHost::closed_by_listener() const { return channels_ && channels_->closed_by_listener.load(); }

SignalingResult<std::optional<SignalingMessage>> SignalingHost::try_recv() {
  if (!channels_) return std::unexpected(SignalingError::channel_closed());
  auto result = channels_->incoming.try_pop();
  if (!result) return std::unexpected(SignalingError::channel_closed());
  return std::move(*result);
}

void SignalingHost::on_arrival(std::function<void()> arrival) {
  if (channels_) channels_->incoming.on_arrival(std::move(arrival));
}

awaitable<std::optional<SignalingMessage>> SignalingHost::recv() {
  if (!channels_) co_return std::nullopt;
  auto channels = channels_;
  auto result = co_await channels->incoming.pop();
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace quillmere_network::signaling
