/*
 * Runs a control session as one worker coroutine on a strand that takes commands from a bounded
 * queue, in order, and drives a Transport: either a WebSocket or the data-channel transport
 * defined here. ControlSession's send only queues a command. Request, send_awaited, connect and
 * disconnect also hand over a one-slot channel and wait for the worker's reply in it. The
 * data-channel transport decodes host frames in the channel's callback, passing input-method
 * states to the worker through a queue and cursor and clipboard events to broadcasts. Two tickers
 * send pings and settled pointer moves until a disconnect stops them.
 */
#include "quillmere_network/control_session.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <quillmere_base/log.hpp>
#include <quillmere_protocol/latency.hpp>

#include "control_transport.hpp"
#include "quillmere_network/link_stats.hpp"
#include "quillmere_network/wire.hpp"

namespace quillmere_network::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using client::ClientError;
using quillmere_protocol::HostEvent;
using quillmere_protocol::InputEvent;

namespace {

const quillmere_base::log::Logger log{"quillmere_network::session"};

// Merges several lambdas into one callable so std::visit can pick a handler by the decoded event's
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Answers of the host that wait for a request; handed over from the channel's thread.
using AnswerQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, ImeStateEvent)>;

// The timer uses the calling coroutine's executor, so the wait resumes on the session strand when
// called from there.
asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

// The data-channel transport: frames on "ctrl", a ping every 2 s while the host
// answers them, and the settled pointer move every 40 ms.
class ChannelTransport final : public Transport, public std::enable_shared_from_this<ChannelTransport> {
 public:
  // Up to 64 answers can wait in the queue; further ones are dropped by on_host_frame.
  ChannelTransport(std::shared_ptr<SessionInner> inner, std::shared_ptr<ControlChannel> ctrl,
                   ControlSession::Timing timing)
      : inner_(std::move(inner)),
        ctrl_(std::move(ctrl)),
        timing_(timing),
        answers_(std::make_shared<AnswerQueue>(inner_->executor, 64)) {}

  // The channel callbacks hold only a weak pointer, so they neither keep the session alive nor act
  // after it is gone. The cursor-image cache is owned by the message callback alone. Each ticker
  // holds a strong pointer to this transport, keeping it alive until disconnect sets stopped_.
  void start() override {
    std::weak_ptr<SessionInner> weak = inner_;
    auto answers = answers_;
    auto images = std::make_shared<CursorImages>();
    ctrl_->on_message([weak, answers, images](quillmere_protocol::ByteView message) {
      if (auto inner = weak.lock()) on_host_frame(*inner, *answers, *images, message);
    });
    ctrl_->on_close([weak] {
      if (auto inner = weak.lock()) inner->connected = false;
    });
    auto pinging = tick(shared_from_this(), timing_.ping_period, &ChannelTransport::send_ping);
    asio::co_spawn(inner_->executor, std::move(pinging), asio::detached);
    auto settling = tick(shared_from_this(), timing_.settle_period, &ChannelTransport::send_settled_move);
    asio::co_spawn(inner_->executor, std::move(settling), asio::detached);
  }

  // The data channel is opened elsewhere, so connecting only checks that it is still open.
  asio::awaitable<Outcome<void>> connect() override {
    if (ctrl_->is_open()) co_return Outcome<void>{};
    co_return std::unexpected(ClientError{ClientError::Kind::ClosedBeforeAnswer, {}});
  }

  asio::awaitable<Outcome<void>> send(const InputEvent& event) override { co_return send_now(event); }

  // try_receive returns false once the queue is empty, which ends the loop.
  void drop_unclaimed_answers() override {
    while (answers_->try_receive([](boost::system::error_code, ImeStateEvent) {})) {
    }
  }

  // Races the answer queue against a timer for inner_->timeout; whichever finishes first decides
  // the result. Index 1 means the timer won, giving AnswerTimeout. An error from the queue itself
  // (e.g. closed) gives ClosedBeforeAnswer.
  asio::awaitable<Outcome<ImeStateEvent>> wait_answer() override {
    asio::steady_timer timer(inner_->executor, inner_->timeout);
    auto answer = answers_->async_receive(asio::as_tuple(asio::use_awaitable));
    auto deadline = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(answer) || std::move(deadline));
    if (first.index() == 1) co_return std::unexpected(ClientError{ClientError::Kind::AnswerTimeout, {}});
    auto [error, state] = std::get<0>(first);
    if (error) co_return std::unexpected(ClientError{ClientError::Kind::ClosedBeforeAnswer, {}});
    co_return state;
  }

  // Logs only the first failure of a run; any successful send re-arms the warning.
  void report_send(const Outcome<void>& sent) override {
    if (sent) {
      failing_ = false;
    } else if (!std::exchange(failing_, true)) {
      log.warn("control channel send failed: {} (further failures not logged until it recovers)",
               sent.error().to_string());
    }
  }

  // Setting stopped_ first makes the tickers quit at their next wake-up. The channel then gets up
  // to one timeout, polled every 10 ms, to flush buffered data before it is closed either way.
  asio::awaitable<void> disconnect() override {
    stopped_ = true;
    const auto deadline = std::chrono::steady_clock::now() + inner_->timeout;
    while (ctrl_->buffered_amount() > 0 && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    ctrl_->close();
  }

 private:
  // Runs in the channel's callback. It decodes one frame and routes it by type; undecodable frames
  // are only logged.
  static void on_host_frame(SessionInner& inner, AnswerQueue& answers, CursorImages& images,
                            quillmere_protocol::ByteView message) {
    auto event = wire::decode_host_event(message);
    if (!event) {
      log.warn("invalid host control frame: {}", event.error().to_string());
      return;
    }
    std::visit(Overloaded{
                   [&](ImeStateEvent& state) {
                     // Fails when 64 answers are already queued, so a state nobody waits for never
                     // blocks the callback.
                     if (!answers.try_send(boost::system::error_code{}, std::move(state))) {
                       log.debug("an input-method state nobody asked for was dropped");
                     }
                   },
                   [&](quillmere_protocol::host_event::Clipboard& clipboard) { inner.clipboard.send(clipboard.text); },
                   [&](quillmere_protocol::host_event::Pong& pong) {
                     // Lets send_ping keep going past its first three pings.
                     inner.pong_seen = true;
                     const auto now = quillmere_protocol::latency::now_us();
                     // Clamped to zero when the pong's timestamp is not behind the current clock.
                     link_stats::record_rtt_us(now > pong.timestamp ? now - pong.timestamp : 0);
                   },
                   [&](quillmere_protocol::CursorShape& shape) { inner.cursor.send(HostEvent{images.fill(std::move(shape))}); },
                   [&](quillmere_protocol::CursorPosition& position) { inner.cursor.send(HostEvent{position}); },
               },
               *event);
  }

  // Runs `action` every `period` until the session disconnects; a late tick
  // delays the next one rather than bunching them up.
  static asio::awaitable<void> tick(std::shared_ptr<ChannelTransport> self, std::chrono::milliseconds period,
                                    void (ChannelTransport::*action)()) {
    // stopped_ is checked again after the sleep so no action runs once a disconnect has begun.
    while (!self->stopped_) {
      co_await sleep_for(period);
      if (self->stopped_) break;
      (self.get()->*action)();
    }
  }

  void send_ping() {
    // Three pings go out in any case; more only once the host has shown it answers.
    if (pings_sent_ >= 3 && !inner_->pong_seen) return;
    report_send(send_now(quillmere_protocol::input_event::Ping{quillmere_protocol::latency::now_us()}));
    // Saturates instead of wrapping, which would bring back the three-ping allowance.
    if (pings_sent_ < UINT32_MAX) ++pings_sent_;
  }

  void send_settled_move() {
    // take_settled gives a move only once it has rested long enough, and only once.
    if (auto move = inner_->pointer.take_settled()) report_send(send_now(*move));
  }

  // Synchronous: encoding failures become Wire errors and channel refusals become Channel errors.
  Outcome<void> send_now(const InputEvent& event) {
    auto frame = wire::encode_input_event(event);
    if (!frame) return std::unexpected(ClientError{ClientError::Kind::Wire, frame.error().to_string()});
    auto sent = ctrl_->send(*frame);
    if (!sent) return std::unexpected(ClientError{ClientError::Kind::Channel, sent.error()});
    return {};
  }

  std::shared_ptr<SessionInner> inner_;
  std::shared_ptr<ControlChannel> ctrl_;
  ControlSession::Timing timing_;
  std::shared_ptr<AnswerQueue> answers_;
  bool failing_ = false;  // the first failure of a series was logged
  bool stopped_ = false;
  // Counts toward the three pings allowed before any pong.
  std::uint32_t pings_sent_ = 0;
};

// Carries out the session's commands one at a time, in queue order.
asio::awaitable<void> run_worker(std::shared_ptr<SessionInner> inner, std::shared_ptr<Transport> transport) {
  for (;;) {
    // The flag is set when the command queue is closed or cancelled, which ends the worker.
    auto [closed, command] = co_await inner->commands.async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed) co_return;
    switch (command.kind) {
      case Command::Kind::Send: {
        auto sent = co_await transport->send(command.event);
        transport->report_send(sent);
        break;
      }
      case Command::Kind::Request:
      case Command::Kind::SendAwaited: {
        // An answer that arrived after its own request gave up must not answer this one.
        transport->drop_unclaimed_answers();
        // Placeholder only; each branch below overwrites it.
        Outcome<ImeStateEvent> answer = std::unexpected(ClientError{});
        auto sent = co_await transport->send(command.event);
        if (sent) {
          answer = co_await transport->wait_answer();
        } else {
          answer = std::unexpected(sent.error());
        }
        // A Request gets the answer itself. SendAwaited reports a failed send or wait through
        // report_send and always gets an empty success, so its caller only learns the command
        // finished.
        if (command.kind == Command::Kind::Request) {
          // The slot holds one value and receives exactly one here, so try_send does not block the
          // worker.
          command.slot->try_send(boost::system::error_code{}, std::move(answer));
        } else {
          if (!answer) transport->report_send(std::unexpected(answer.error()));
          command.slot->try_send(boost::system::error_code{}, Outcome<ImeStateEvent>{});
        }
        break;
      }
      case Command::Kind::Connect: {
        auto connected = co_await transport->connect();
        command.slot->try_send(boost::system::error_code{},
                               connected ? Outcome<ImeStateEvent>{} : std::unexpected(connected.error()));
        break;
      }
      // The worker returns after a disconnect, so no later command in the queue is carried out.
      case Command::Kind::Disconnect:
        co_await transport->disconnect();
        inner->connected = false;
        command.slot->try_send(boost::system::error_code{}, Outcome<ImeStateEvent>{});
        co_return;
    }
  }
}

}  // namespace

// The command queue holds up to 1024 commands; beyond that, senders wait in async_send.
SessionInner::SessionInner(asio::any_io_executor strand, std::chrono::milliseconds timeout, bool connected)
    : executor(std::move(strand)), commands(executor, 1024), timeout(timeout), connected(connected) {}

ControlSession ControlSession::start(asio::any_io_executor executor, std::chrono::milliseconds timeout, bool connected,
                                     const std::function<std::shared_ptr<Transport>(std::shared_ptr<SessionInner>)>& transport_for) {
  // Worker, tickers and WebSocket work share this strand, so they never run at once.
  auto strand = asio::make_strand(executor);
  auto inner = std::make_shared<SessionInner>(strand, timeout, connected);
  // The transport gets the shared state first, so start can wire callbacks to it.
  auto transport = transport_for(inner);
  // Handlers go on before the handle is returned: a frame the host sends at once is not lost.
  transport->start();
  auto worker = run_worker(inner, std::move(transport));
  asio::co_spawn(strand, std::move(worker), asio::detached);
  return ControlSession(std::move(inner));
}

// Marked connected at once, since the data channel is already established.
ControlSession ControlSession::over_data_channel(asio::any_io_executor executor, std::shared_ptr<ControlChannel> ctrl,
                                                 std::chrono::milliseconds timeout, Timing timing) {
  // Capturing by reference is fine because start calls the factory before returning.
  return start(std::move(executor), timeout, true, [&](std::shared_ptr<SessionInner> inner) -> std::shared_ptr<Transport> {
    return std::make_shared<ChannelTransport>(std::move(inner), std::move(ctrl), timing);
  });
}

// Starts disconnected; connect must go through the worker before the socket is used.
ControlSession ControlSession::over_websocket(asio::any_io_executor executor, std::string url,
                                              std::chrono::milliseconds timeout) {
  return start(std::move(executor), timeout, false, [&](std::shared_ptr<SessionInner> inner) {
    return make_websocket_transport(std::move(inner), std::move(url));
  });
}

// Pointer-channel frames bypass the command queue. Only cursor positions are forwarded to the
// cursor broadcast, and everything else is logged and ignored. The channel is also handed to the
// pointer path for sending.
void ControlSession::use_pointer_channel(const std::shared_ptr<ControlChannel>& ptr) {
  std::weak_ptr<SessionInner> weak = inner_;
  ptr->on_message([weak](quillmere_protocol::ByteView message) {
    auto inner = weak.lock();
    if (!inner) return;
    auto event = wire::decode_host_event(message);
    if (!event) {
      log.warn("invalid host pointer frame: {}", event.error().to_string());
    } else if (std::holds_alternative<quillmere_protocol::CursorPosition>(*event)) {
      inner->cursor.send(*event);
    } else {
      log.debug("ignoring a non-position frame on the pointer channel");
    }
  });
  inner_->pointer.set_channel(ptr);
}

Broadcast<HostEvent>::Receiver ControlSession::host_cursor() { return inner_->cursor.subscribe(); }
Broadcast<std::string>::Receiver ControlSession::host_clipboard() { return inner_->clipboard.subscribe(); }
PointerPath& ControlSession::pointer() { return inner_->pointer; }
bool ControlSession::connected() const { return inner_->connected; }

namespace {

// Queues a command and waits for what the worker put in its slot (nothing when
// the worker has ended).
asio::awaitable<std::optional<Outcome<ImeStateEvent>>> submit(SessionInner& inner, Command::Kind kind,
                                                                InputEvent event) {
  // One-shot reply channel: the worker puts exactly one outcome into it for this command.
  auto slot = std::make_shared<Slot>(inner.executor, 1);
  Command command{kind, std::move(event), slot};
  // Waits when 1024 commands are already queued.
  auto [closed] = co_await inner.commands.async_send(boost::system::error_code{}, std::move(command),
                                                      asio::as_tuple(asio::use_awaitable));
  // Returns nothing when the queue is closed or the reply never comes, which callers turn into
  // ClosedBeforeAnswer where they report errors.
  if (closed) co_return std::nullopt;
  auto [ended, outcome] = co_await slot->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ended) co_return std::nullopt;
  co_return std::move(outcome);
}

ClientError worker_gone() { return {ClientError::Kind::ClosedBeforeAnswer, {}}; }

}  // namespace

// Fire-and-forget: there is no slot, and the transport's report_send is the only trace of a
// failure.
asio::awaitable<void> ControlSession::send(InputEvent event) {
  Command command{Command::Kind::Send, std::move(event), nullptr};
  co_await inner_->commands.async_send(boost::system::error_code{}, std::move(command),
                                       asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<ControlSession::ClientResult<ImeStateEvent>> ControlSession::request(InputEvent event) {
  auto outcome = co_await submit(*inner_, Command::Kind::Request, std::move(event));
  if (!outcome) co_return std::unexpected(worker_gone());
  co_return std::move(*outcome);
}

// Waits for the worker to finish the command but ignores the outcome; failures were already
// reported by the worker.
asio::awaitable<void> ControlSession::send_awaited(InputEvent event) {
  co_await submit(*inner_, Command::Kind::SendAwaited, std::move(event));
}

// The empty state in a successful outcome is dropped; only the error matters.
asio::awaitable<ControlSession::ClientResult<void>> ControlSession::connect() {
  auto outcome = co_await submit(*inner_, Command::Kind::Connect, {});
  if (!outcome) co_return std::unexpected(worker_gone());
  if (!*outcome) co_return std::unexpected(outcome->error());
  co_return ClientResult<void>{};
}

// Returns once the worker has drained and closed the transport, or when no reply can come.
asio::awaitable<void> ControlSession::disconnect() {
  co_await submit(*inner_, Command::Kind::Disconnect, {});
}

}  // namespace quillmere_network::session
