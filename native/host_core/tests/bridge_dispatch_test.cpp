/*
 * Drives the bridge's C entry points and DispatchTable end to end: arguments go in buffers from
 * bridge_buffer_new, and a PortRecorder captures the results. Each result message starts with an
 * action byte: 0 for a value, 2 for end of stream and 3 for a panic. The process core is shared
 * across tests, so a test that changes its state puts it back. The shutdown tests reinstall the
 * recorder after the bridge switches posting to discard.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>

#include "bridge/dispatch.hpp"
#include "bridge_recorder.hpp"
#include "quillmere_bridge/abi.h"
#include "quillmere_bridge/codec.hpp"
#include "quillmere_host_core/host_core.hpp"

namespace qb = quillmere_bridge;
using quillmere_host_core::testing::Message;
using quillmere_host_core::testing::PortRecorder;

namespace {

class BridgeDispatch : public ::testing::Test {
 protected:
  // Installing before every test restores the recorder's post function after a shutdown test has
  // left discarding in place.
  void SetUp() override { PortRecorder::instance().install(); }

  // Arguments encoded into a buffer the bridge allocated, as the UI does.
  template <class... A>
  static std::tuple<std::uint8_t*, std::int32_t, std::int32_t> arguments(const A&... values) {
    qb::ByteVector out;
    (qb::encode(out, values), ...);
    const auto length = static_cast<std::int32_t>(out.bytes.size());
    // The bridge allocates length plus one zeroed bytes, so even an empty argument list hands over
    // a non-null buffer; the copy is skipped for zero bytes.
    auto* buffer = bridge_buffer_new(length);
    if (length) std::memcpy(buffer, out.bytes.data(), out.bytes.size());
    return {buffer, length, length};
  }

  static Message sync_call(std::int32_t id, std::tuple<std::uint8_t*, std::int32_t, std::int32_t> args) {
    const auto [ptr, capacity, length] = args;
    // The dispatch takes over and frees the argument buffer. Only the result belongs to the
    // caller, and it goes back through bridge_free_sync_result once copied.
    const auto result = bridge_dispatch_sync(id, ptr, capacity, length);
    Message message(result.ptr, result.ptr + result.len);
    bridge_free_sync_result(result.ptr, result.len);
    return message;
  }

  static Message async_call(std::int32_t id, std::tuple<std::uint8_t*, std::int32_t, std::int32_t> args) {
    auto& ports = PortRecorder::instance();
    const auto port = ports.open_port();
    const auto [ptr, capacity, length] = args;
    bridge_dispatch_async(id, port, ptr, capacity, length);
    // Only the first message on the fresh port is taken; if no result arrives, an empty message is
    // returned.
    auto message = ports.wait_for(port);
    EXPECT_TRUE(message) << "no result on the reply port";
    return message.value_or(Message{});
  }

  static std::string panic_text(const Message& message) {
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message[0], 3) << "expected a panic result";
    // After the action byte comes the error text as a length-prefixed string.
    qb::Reader in{std::span<const std::uint8_t>(message).subspan(1)};
    std::string text;
    EXPECT_TRUE(qb::decode(in, text));
    return text;
  }
};

TEST_F(BridgeDispatch, AUnitSuccessIsTheSingleByteZero) {
  EXPECT_EQ(sync_call(qb::function_id<"set_approval_mode">, arguments(qb::ApprovalMode::Mode1)), (Message{0}));
  // Action 0, then Mode1 as the little-endian 32-bit value 1.
  EXPECT_EQ(sync_call(qb::function_id<"get_approval_mode">, arguments()), (Message{0, 1, 0, 0, 0}));
  // Puts the process-wide mode back to Mode0 for the tests that follow.
  EXPECT_EQ(sync_call(qb::function_id<"set_approval_mode">, arguments(qb::ApprovalMode::Mode0)), (Message{0}));
}

TEST_F(BridgeDispatch, ArgumentsThatDoNotDecodeGiveAPanicAndRunNothing) {
  EXPECT_EQ(panic_text(sync_call(qb::function_id<"set_approval_mode">, arguments(std::int32_t{3}))),
            "internal error: entered unreachable code: Invalid variant for ApprovalMode: 3");
  // Still Mode0: the refused call never reached the body.
  EXPECT_EQ(sync_call(qb::function_id<"get_approval_mode">, arguments()), (Message{0, 0, 0, 0, 0}));

  // pair_start with one byte more than its two arguments: refused before any request.
  const auto extra = panic_text(
      async_call(qb::function_id<"pair_start">, arguments(std::string("desk"), qb::OptionalText{}, std::uint8_t{0})));
  // The trailing byte is caught by the leftover check that runs after both arguments have decoded.
  EXPECT_NE(extra.find("1 bytes left over"), std::string::npos) << extra;

  // A single bool byte is too short for this function's arguments, so the reader runs out.
  const auto truncated = panic_text(sync_call(qb::function_id<"is_logged_in">, arguments(true)));
  EXPECT_NE(truncated.find("more needed"), std::string::npos) << truncated;

  const auto bad_port = panic_text(async_call(qb::function_id<"viewer_connection_stream">, arguments(std::string("x"))));
  EXPECT_NE(bad_port.find("not a decimal number"), std::string::npos) << bad_port;
}

TEST_F(BridgeDispatch, ABufferThatDoesNotDescribeItselfIsRefused) {
  auto* buffer = bridge_buffer_new(4);
  // The checks run in order: negative sizes, then length against capacity, then the pointer. Here
  // length 8 over capacity 4 is refused, and the owner still frees the refused buffer.
  EXPECT_NE(panic_text(sync_call(qb::function_id<"is_host_running">, {buffer, 4, 8})).find("exceeds"),
            std::string::npos);
  // With capacity 0 and length 3, the capacity check fires before the null pointer is looked at.
  EXPECT_NE(panic_text(sync_call(qb::function_id<"is_host_running">, {nullptr, 0, 3})).find("exceeds"),
            std::string::npos);
  // Length 3 fits within capacity 5, so only the null pointer is left to refuse.
  EXPECT_NE(panic_text(sync_call(qb::function_id<"is_host_running">, {nullptr, 5, 3})).find("missing"),
            std::string::npos);
  EXPECT_NE(panic_text(sync_call(qb::function_id<"is_host_running">, {nullptr, -1, -1})).find("negative"),
            std::string::npos);
}

// An id that matches a function of the other kind is skipped by the selector and ends in the same
// not-found panic as an unknown id.
TEST_F(BridgeDispatch, AnIdOfTheOtherKindRunsNothing) {
  EXPECT_NE(panic_text(sync_call(qb::function_id<"logout">, arguments(qb::OptionalText{}))).find("no synchronous"),
            std::string::npos);
  EXPECT_NE(panic_text(async_call(qb::function_id<"is_host_running">, arguments())).find("no asynchronous"),
            std::string::npos);
  // 31 is one past the highest id, so no function of either kind matches.
  EXPECT_NE(panic_text(sync_call(31, arguments())).find("no synchronous"), std::string::npos);
}

TEST_F(BridgeDispatch, AStreamCallRepliesOnceAndItsItemsFollowOnTheSinksPort) {
  auto& ports = PortRecorder::instance();
  const auto sink_port = ports.open_port();
  const auto reply = async_call(qb::function_id<"viewer_connection_stream">,
                                arguments(qb::Sink<qb::ViewerConnectionEventDto>{sink_port}));
  // The reply port gets only the unit result; events go to the sink's own port.
  EXPECT_EQ(reply, (Message{0}));
  // The current state first: not connected, no name.
  EXPECT_EQ(ports.wait_for(sink_port, 1), (Message{0, 0, 0}));
  quillmere_host_core::process_core().viewers.on_viewer_state_changed(true);
  // Each item is action 0, then the connected flag, then 0 for the absent name, so a change to
  // connected shows up as {0,1,0}.
  EXPECT_EQ(ports.wait_for(sink_port, 2), (Message{0, 1, 0}));
  quillmere_host_core::process_core().viewers.on_viewer_state_changed(false);
  EXPECT_EQ(ports.wait_for(sink_port, 3), (Message{0, 0, 0}));
}

TEST_F(BridgeDispatch, TheLastCloneOfASinkEndsItsStream) {
  auto& ports = PortRecorder::instance();
  const auto port = ports.open_port();
  {
    quillmere_host_core::bridge::StreamSink<qb::ViewerConnectionEventDto> sink(port);
    // Copying the sink makes a second owner of the same port.
    auto clone = sink;
    EXPECT_TRUE(clone.add({true, "Mini"}));
  }
  const auto messages = ports.messages(port);
  // One item and then the end-of-stream byte 2, sent only once both copies are gone.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], (Message{2}));

  const auto closed = ports.open_port();
  ports.close_port(closed);
  quillmere_host_core::bridge::StreamSink<qb::ViewerConnectionEventDto> gone(closed);
  // Adding to a sink whose port is closed reports failure to the caller.
  EXPECT_FALSE(gone.add({false, std::nullopt}));
}

TEST_F(BridgeDispatch, AfterTheLastUiSideShutsDownResultsAreDiscarded) {
  auto& ports = PortRecorder::instance();
  // Finalising here is expected to end the last UI side, after which every post is discarded: add
  // still reports success, yet the recorder sees nothing.
  auto finaliser = reinterpret_cast<QmShutdownFinalizer>(bridge_create_shutdown_callback());
  finaliser(nullptr);
  const auto port = ports.open_port();
  quillmere_host_core::bridge::StreamSink<qb::ViewerConnectionEventDto> sink(port);
  EXPECT_TRUE(sink.add({false, std::nullopt})) << "a discarding post reports delivery";
  PortRecorder::instance().install();  // the next UI side stores its own again
  EXPECT_TRUE(ports.messages(port).empty());
}

// Each entry under /proc/self/task is one thread of this process, so the count tracks the bridge's
// worker threads.
std::size_t threads_running() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST_F(BridgeDispatch, TheLastUiSideShuttingDownJoinsTheRuntimesThreadsAndALaterSideGetsNewOnes) {
  auto& ports = PortRecorder::instance();
  // A UI side that comes and goes first ends what earlier dispatches started.
  reinterpret_cast<QmShutdownFinalizer>(bridge_create_shutdown_callback())(nullptr);
  // The baseline is taken only after that first shutdown has joined any earlier workers.
  const auto before = threads_running();
  ports.install();
  auto first = reinterpret_cast<QmShutdownFinalizer>(bridge_create_shutdown_callback());
  auto second = reinterpret_cast<QmShutdownFinalizer>(bridge_create_shutdown_callback());
  EXPECT_EQ(async_call(qb::function_id<"viewer_connection_stream">,
                       arguments(qb::Sink<qb::ViewerConnectionEventDto>{ports.open_port()})),
            (Message{0}));
  // The stream call brings the runtime's workers up, so the thread count rises above the baseline.
  EXPECT_GT(threads_running(), before);
  first(nullptr);
  EXPECT_GT(threads_running(), before) << "another UI side is still there";
  // Only the shutdown of the second and last side brings the count back to the baseline.
  second(nullptr);
  EXPECT_EQ(threads_running(), before) << "a worker of the bridge still runs";

  ports.install();
  auto later = reinterpret_cast<QmShutdownFinalizer>(bridge_create_shutdown_callback());
  // A later UI side gets fresh workers, and its own shutdown joins them again.
  EXPECT_EQ(async_call(qb::function_id<"viewer_connection_stream">,
                       arguments(qb::Sink<qb::ViewerConnectionEventDto>{ports.open_port()})),
            (Message{0}));
  later(nullptr);
  EXPECT_EQ(threads_running(), before);
  // Reinstalls the recorder so later tests are not left with the discarding post.
  ports.install();
}

// Bodies that throw, one per function of the list, for the panic path.
template <class F>
struct Throwing {
  using R = typename F::Result;
  using Outcome = std::conditional_t<F::can_fail, std::expected<R, std::string>, R>;
  using Returned = std::conditional_t<F::kind == qb::Kind::Sync, Outcome,
                                      std::conditional_t<F::kind == qb::Kind::Async,
                                                         boost::asio::awaitable<Outcome>, void>>;
  // The declared return type is what DispatchTable expects for each kind: an outcome for sync, an
  // awaitable for async and void for stream. Every call throws before returning.
  template <class... A>
  Returned operator()(A&&...) const {
    throw std::runtime_error("boom in " + std::string(F::name));
  }
};

// One body per index, so std::get<I> in the table finds the body for FunctionAt<I>.
template <std::size_t... I>
auto throwing_bodies(std::index_sequence<I...>) {
  return std::tuple<Throwing<qb::FunctionAt<I>>...>{};
}

TEST_F(BridgeDispatch, AnExceptionInsideAFunctionBecomesAPanicResult) {
  auto bodies = throwing_bodies(std::make_index_sequence<qb::kFunctionCount>{});
  using Table = quillmere_host_core::bridge::DispatchTable<decltype(bodies)>;

  // An empty ArgumentBuffer passes every check as zero bytes, which is exactly is_host_running's
  // empty argument list.
  const auto sync = Table::run_sync(bodies, qb::function_id<"is_host_running">, {});
  EXPECT_EQ(panic_text(sync), "boom in is_host_running");

  // One io_context serves as both runtime and pool, so nothing runs until io.run() drains the
  // spawned coroutine and the posted stream task.
  boost::asio::io_context io;
  auto& ports = PortRecorder::instance();
  const auto async_port = ports.open_port();
  const auto stream_port = ports.open_port();
  Table::start_async(bodies, io.get_executor(), io.get_executor(), qb::function_id<"stop_host_session">, async_port, {});
  // The stream function needs a decodable sink argument to reach its body; an empty buffer would
  // be refused while decoding.
  auto [ptr, capacity, length] = arguments(qb::Sink<qb::ViewerConnectionEventDto>{1});
  Table::start_async(bodies, io.get_executor(), io.get_executor(), qb::function_id<"viewer_connection_stream">,
                     stream_port, {ptr, capacity, length});
  io.run();
  // The async body throws inside run_async's coroutine, where the catch turns it into a panic on
  // the reply port.
  EXPECT_EQ(panic_text(ports.messages(async_port).at(0)), "boom in stop_host_session");
  EXPECT_EQ(panic_text(ports.messages(stream_port).at(0)), "boom in viewer_connection_stream");
}

}  // namespace
