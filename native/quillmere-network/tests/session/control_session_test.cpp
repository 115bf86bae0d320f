// The viewer's control session over a data channel (a scripted channel) and
// over a WebSocket to a loopback host.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <quillmere_protocol/latency.hpp>

#include "quillmere_network/control_session.hpp"
#include "quillmere_network/link_stats.hpp"
#include "quillmere_network/wire.hpp"

namespace quillmere_network::session {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using quillmere_protocol::Bytes;
using quillmere_protocol::ByteView;
using quillmere_protocol::HostEvent;
using quillmere_protocol::InputEvent;
using quillmere_protocol::ime::ImeLayout;
using quillmere_protocol::ime::SwitchTo;
using quillmere_protocol::input_event::Ping;

// Upper bound on every wait, so a broken session fails a test after this long instead of hanging
// it.
constexpr auto kLong = 10s;  // how long a test waits for something that must happen

// The session's async runtime: one thread running an io_context.
class Runtime {
 public:
  // thread_ is declared after work_, so the guard already holds the context when run() starts.
  // Without the guard, run() could return at once with nothing queued.
  Runtime() : thread_([this] { context_.run(); }) {}
  // Dropping the guard and stopping the context lets run() return. stop abandons any handler still
  // pending, so join does not wait for unfinished session coroutines.
  ~Runtime() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }
  // Spawns the task on the runtime thread and blocks the test thread for its result. An exception
  // thrown by the task is rethrown by get().
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(context_, std::move(task), asio::use_future);
    EXPECT_EQ(done.wait_for(kLong), std::future_status::ready);
    return done.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

// A "ctrl" or "ptr" channel whose host side the test plays.
class ScriptedChannel final : public ControlChannel {
 public:
  bool is_open() const override { return open_; }
  // Every frame the session sends must decode as an input event. The event is recorded and waiters
  // are woken before any scripted answer runs.
  std::expected<void, std::string> send(ByteView message) override {
    auto event = wire::decode_input_event(message);
    EXPECT_TRUE(event) << "the session sent a bad frame";
    std::function<void(const InputEvent&)> answer;
    {
      std::lock_guard lock(mutex_);
      if (event) sent_.push_back(*event);
      answer = answer_;
    }
    changed_.notify_all();
    // The answer runs outside the lock because it usually delivers a host event straight back into
    // the session on this thread. That delivery may send again, which would block on the
    // non-recursive mutex_.
    if (event && answer) answer(*event);
    return {};
  }
  std::size_t buffered_amount() const override { return buffered_; }
  // Only marks the channel shut. on_close_ is not called here; tests call it themselves to play a
  // host that went away.
  void close() override { open_ = false; }
  void on_message(std::function<void(ByteView)> handler) override { on_message_ = std::move(handler); }
  void on_close(std::function<void()> handler) override { on_close_ = std::move(handler); }

  // Encodes the event and calls the session's handler on the test thread, so the session must have
  // registered that handler already.
  void deliver(const HostEvent& event) { on_message_(*wire::encode_host_event(event)); }
  // Passes bytes as they are, for malformed frames the encoder would not produce.
  void deliver_raw(const Bytes& bytes) { on_message_(bytes); }
  void answer_with(std::function<void(const InputEvent&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::ranges::count_if(sent_, [](const auto& e) { return std::holds_alternative<T>(e); }));
  }
  // Waits until `n` events of type T were sent.
  template <class T>
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked again on each notify from send. A false result means fewer than n
    // such events arrived within kLong.
    return changed_.wait_for(lock, kLong, [&] {
      return static_cast<std::size_t>(
                 std::ranges::count_if(sent_, [](const auto& e) { return std::holds_alternative<T>(e); })) >= n;
    });
  }
  // Public so a test can fake a send buffer that never drains and fire the close handler.
  std::atomic<std::size_t> buffered_{0};
  std::function<void()> on_close_;

 private:
  std::atomic<bool> open_{true};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InputEvent> sent_;
  std::function<void(const InputEvent&)> answer_;
  std::function<void(ByteView)> on_message_;
};

quillmere_protocol::ime::ImeStateEvent state(ImeLayout layout, std::uint64_t at = 1) { return {layout, at}; }

TEST(DataChannelSession, ARequestGetsItsOwnAnswerOrTimesOut) {
  Runtime runtime;
  auto ctrl = std::make_shared<ScriptedChannel>();
  // The third argument is the session's time-out. Here it ends the unanswered request below.
  auto session = ControlSession::over_data_channel(runtime.executor(), ctrl, 200ms);
  EXPECT_TRUE(session.connected());
  EXPECT_TRUE(runtime.run(session.connect()));

  // A late answer to an earlier request sits in the queue: it must not answer this one.
  ctrl->deliver(state(ImeLayout::Japanese, 1));
  // The stray Japanese state above is already queued. This answer is delivered from inside send,
  // so the Korean state arrives while the request is being sent.
  ctrl->answer_with([&](const InputEvent&) { ctrl->deliver(state(ImeLayout::Korean, 2)); });
  auto answer = runtime.run(session.request(quillmere_protocol::ime::ImeCommand{SwitchTo{ImeLayout::Korean}}));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, state(ImeLayout::Korean, 2));

  // With no answer, the request waits out the 200 ms time-out.
  ctrl->answer_with(nullptr);
  answer = runtime.run(session.request(quillmere_protocol::ime::ImeCommand{SwitchTo{ImeLayout::English}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "timed out waiting for ImeStateEvent");

  ctrl->on_close_();
  EXPECT_FALSE(session.connected());
  runtime.run(session.disconnect());
}

TEST(DataChannelSession, ThreeUnansweredPingsThenSilenceUntilAPong) {
  Runtime runtime;
  auto ctrl = std::make_shared<ScriptedChannel>();
  auto session = ControlSession::over_data_channel(runtime.executor(), ctrl, 1s, {.ping_period = 5ms});
  ASSERT_TRUE(ctrl->wait_for_count<Ping>(3));
  // Forty more periods: a session that kept pinging a silent host shows it here.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ctrl->count<Ping>(), 3u);

  // link_stats is process-wide, so it is cleared before the pong's round trip is measured.
  link_stats::reset();
  // The pong carries a ping timestamp 20 ms in the past, so the measured round trip is at least 20
  // ms.
  ctrl->deliver(quillmere_protocol::host_event::Pong{quillmere_protocol::latency::now_us() - 20'000});
  EXPECT_GE(link_stats::viewer_link_stats().rtt_ms.value_or(0), 20.0);
  EXPECT_TRUE(ctrl->wait_for_count<Ping>(4)) << "a host that answered once is pinged again";
  runtime.run(session.disconnect());
}

TEST(DataChannelSession, HostFramesReachTheirReceivers) {
  Runtime runtime;
  auto ctrl = std::make_shared<ScriptedChannel>();
  auto ptr = std::make_shared<ScriptedChannel>();
  auto session = ControlSession::over_data_channel(runtime.executor(), ctrl, 1s);
  // The session now also reads ptr, whose positions feed the same cursor receiver as the cursor
  // shapes from ctrl.
  session.use_pointer_channel(ptr);
  auto cursor = session.host_cursor();
  auto clipboard = session.host_clipboard();

  ctrl->deliver(quillmere_protocol::host_event::Clipboard{"복사"});
  EXPECT_EQ(clipboard.recv_for(kLong), "복사");

  // The second shape has the same hash but no image. The session fills the image from what it kept
  // for hash 9, so both receives return the full shape.
  quillmere_protocol::CursorShape shape{.hash = 9, .png = Bytes{1, 2, 3}, .width = 16, .height = 16};
  ctrl->deliver(shape);
  auto without_image = shape;
  without_image.png.reset();
  ctrl->deliver(without_image);
  EXPECT_EQ(cursor.recv_for(kLong), HostEvent{shape});
  EXPECT_EQ(cursor.recv_for(kLong), HostEvent{shape}) << "the image comes from the cache";

  // Both are dropped without any receiver seeing them, and the frames after them still arrive.
  ctrl->deliver_raw({0, 0, 0});        // shorter than a length prefix
  ctrl->deliver_raw({0, 0, 0, 9, 1});  // shorter than its length
  ptr->deliver(quillmere_protocol::host_event::Clipboard{"not here"});
  quillmere_protocol::CursorPosition position{.x = 100, .y = 200, .visible = true};
  ptr->deliver(position);
  EXPECT_EQ(cursor.recv_for(kLong), HostEvent{position});
  EXPECT_FALSE(clipboard.try_recv()) << "only positions are taken from the pointer channel";
  runtime.run(session.disconnect());
}

TEST(DataChannelSession, ASettledMoveIsRepeatedOnCtrl) {
  Runtime runtime;
  auto ctrl = std::make_shared<ScriptedChannel>();
  auto session = ControlSession::over_data_channel(runtime.executor(), ctrl, 1s);
  // A move left unsettled on the pointer state is sent on ctrl by the session itself, with no
  // further call from the test.
  session.pointer().set_unsettled(quillmere_protocol::input::MouseEvent{.kind = quillmere_protocol::input::MouseKind::Move, .x = 5});
  EXPECT_TRUE(ctrl->wait_for_count<quillmere_protocol::input::MouseEvent>(1));
  runtime.run(session.disconnect());
}

TEST(DataChannelSession, DisconnectGivesAStuckBufferTheTimeOutThenCloses) {
  Runtime runtime;
  auto ctrl = std::make_shared<ScriptedChannel>();
  // A buffer that never drains: disconnect waits for it only up to the 50 ms time-out, then closes
  // the channel.
  ctrl->buffered_ = 100;
  auto session = ControlSession::over_data_channel(runtime.executor(), ctrl, 50ms);
  const auto started = std::chrono::steady_clock::now();
  runtime.run(session.disconnect());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  EXPECT_FALSE(ctrl->is_open());
  EXPECT_FALSE(session.connected());
}

// A loopback host end: answers every input event with a Korean state, and
// closes the connection on a ping. Scripted to answer twice, it answers the
// next event with two states in one write, as a host that repeats itself.
class WebSocketHost {
 public:
  // The acceptor is bound to port 0, so the system picks a free port, which url() reads back.
  // serve is queued before the thread starts running the context.
  WebSocketHost() {
    acceptor_.listen();
    asio::co_spawn(context_, serve(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~WebSocketHost() {
    // stop abandons the accept loop and each connection's coroutine, so join returns even while a
    // session is still connected.
    context_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Counts accepted TCP connections, which shows whether a session reconnected.
  int connections() const { return connections_; }
  void answer_next_twice(quillmere_protocol::ime::ImeStateEvent first, quillmere_protocol::ime::ImeStateEvent second) {
    // The mutex guards twice_ because talk reads it on the host's thread.
    std::lock_guard lock(mutex_);
    twice_ = {first, second};
  }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      ++connections_;
      asio::co_spawn(context_, talk(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> talk(asio::ip::tcp::socket socket) {
    // Each connection does the WebSocket handshake and then answers in binary frames. A read error
    // or an undecodable frame ends this connection only.
    beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [accept_error] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_error) co_return;
    ws.binary(true);
    for (;;) {
      beast::flat_buffer buffer;
      auto [read_error, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (read_error) co_return;
      auto data = buffer.cdata();
      auto event = wire::decode_input_event({static_cast<const std::uint8_t*>(data.data()), data.size()});
      if (!event) co_return;
      // A ping gets a normal close instead of an answer, so the tests can see a session whose host
      // went away mid-request.
      if (std::holds_alternative<Ping>(*event)) {
        co_await ws.async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      std::optional<std::pair<quillmere_protocol::ime::ImeStateEvent, quillmere_protocol::ime::ImeStateEvent>> twice;
      {
        std::lock_guard lock(mutex_);
        // exchange takes the scripted pair and clears it, so the pair applies to one incoming
        // event only.
        twice = std::exchange(twice_, std::nullopt);
      }
      if (twice) {
        // Both frames in one write, so they reach the session together.
        Bytes both;
        for (const auto& answer : {twice->first, twice->second}) {
          auto frame = *wire::encode_ime_state(answer);
          both.push_back(0x82);  // a final binary frame, unmasked from the server
          // The second header byte carries the payload length with the mask bit clear. This
          // single-byte form holds only payloads under 126 bytes.
          both.push_back(static_cast<std::uint8_t>(frame.size()));
          both.insert(both.end(), frame.begin(), frame.end());
        }
        // Writing to the TCP socket under the WebSocket layer sends both hand-built frames in one
        // write, bypassing beast's framing.
        co_await asio::async_write(ws.next_layer().socket(), asio::buffer(both), asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Any other event gets the Korean state at 3, which the tests expect as the ordinary answer.
      auto frame = *wire::encode_ime_state(state(ImeLayout::Korean, 3));
      co_await ws.async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_{context_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::optional<std::pair<quillmere_protocol::ime::ImeStateEvent, quillmere_protocol::ime::ImeStateEvent>> twice_;
  std::thread thread_;
};

TEST(WebSocketSession, ConnectsOnDemandAndAgainAfterTheHostCloses) {
  WebSocketHost host;
  Runtime runtime;
  auto session = ControlSession::over_websocket(runtime.executor(), host.url(), 5s);
  EXPECT_FALSE(session.connected());

  // The session makes no connection until this first request needs one.
  auto answer = runtime.run(session.request(quillmere_protocol::ime::ImeCommand{SwitchTo{ImeLayout::Korean}}));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, state(ImeLayout::Korean, 3));
  EXPECT_TRUE(session.connected());

  // The host closes on a ping, so this request fails and the session reports itself disconnected.
  answer = runtime.run(session.request(Ping{1}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().to_string(), "connection closed before response");
  EXPECT_FALSE(session.connected());

  // The next request reconnects on its own, which the host counts as a second connection.
  answer = runtime.run(session.request(quillmere_protocol::ime::ImeCommand{SwitchTo{ImeLayout::Korean}}));
  EXPECT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(host.connections(), 2);
  runtime.run(session.disconnect());
}

TEST(WebSocketSession, ARequestGetsItsOwnAnswerNotOneLeftFromBefore) {
  WebSocketHost host;
  Runtime runtime;
  auto session = ControlSession::over_websocket(runtime.executor(), host.url(), 5s);
  const quillmere_protocol::ime::ImeCommand korean{SwitchTo{ImeLayout::Korean}};

  // The second state of this answer is left over: it must not answer the next request.
  host.answer_next_twice(state(ImeLayout::Japanese, 1), state(ImeLayout::Japanese, 2));
  // The first state answers this request. The second, read along with it, must be discarded rather
  // than kept for the next request.
  auto answer = runtime.run(session.request(korean));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, state(ImeLayout::Japanese, 1));
  answer = runtime.run(session.request(korean));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, state(ImeLayout::Korean, 3));
  EXPECT_EQ(host.connections(), 1);
  runtime.run(session.disconnect());
}

TEST(WebSocketSession, ConnectFailuresHaveTheirTexts) {
  Runtime runtime;
  // Refused before any packet leaves: keys would travel in the clear to another machine.
  auto remote = ControlSession::over_websocket(runtime.executor(), "ws://192.0.2.1:9847", 5s);
  auto refused = runtime.run(remote.connect());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("connect failed: ")) << refused.error().to_string();

  // A host that never completes the upgrade (its socket is never accepted).
  asio::io_context silent_context;
  // This context is never run and no accept is issued, so the kernel completes the TCP connection
  // but the upgrade never gets a reply. The 100 ms time-out then ends connect.
  asio::ip::tcp::acceptor silent(silent_context, {asio::ip::make_address("127.0.0.1"), 0});
  silent.listen();
  auto url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto stalled = ControlSession::over_websocket(runtime.executor(), url, 100ms);
  auto timed_out = runtime.run(stalled.connect());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "connect timed out");
}

}  // namespace
}  // namespace quillmere_network::session
