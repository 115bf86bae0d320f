// The UI's half of the bridge against a fake native library: start-up order,
// every action byte, optional values, streams, argument buffers and the
// release of every synchronous result.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <dlfcn.h>

#include "bridge/core_lib.hpp"
#include "event_loop_wait.hpp"

namespace qb = quillmere_bridge;
using namespace quillmere_host::bridge;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The fake library's controls, looked up in the same loaded copy CoreLib uses.
struct FakeCore {
  // RTLD_NOLOAD returns a handle only if the library is already loaded. `fn` loads it if it is
  // still missing, so the controls act on the copy CoreLib uses.
  void* handle = dlopen(QM_FAKE_CORE, RTLD_NOW | RTLD_NOLOAD);
  template <class Fn>
  Fn fn(const char* name) {
    if (!handle) handle = dlopen(QM_FAKE_CORE, RTLD_NOW);
    return reinterpret_cast<Fn>(dlsym(handle, name));
  }
  void set_hash(std::int32_t value) { fn<void (*)(std::int32_t)>("fake_core_set_hash")(value); }
  // Sets the reply bytes the fake returns for function `id`.
  void script(std::int32_t id, const Bytes& bytes) {
    fn<void (*)(std::int32_t, const std::uint8_t*, std::int32_t)>("fake_core_script")(
        id, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
  int calls(const char* entry) { return fn<int (*)(const char*)>("fake_core_calls")(entry); }
  // Copies the arguments of the last call to `id` into a 4096-byte buffer, then trims it to the
  // length the fake reports.
  Bytes last_arguments(std::int32_t id) {
    Bytes out(4096);
    const auto n = fn<std::int32_t (*)(std::int32_t, std::uint8_t*, std::int32_t)>("fake_core_last_arguments")(
        id, out.data(), static_cast<std::int32_t>(out.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // The result tells whether the port still accepted a message. It is false once the stream has
  // closed.
  bool push(std::int64_t port, const Bytes& bytes) {
    return fn<bool (*)(std::int64_t, const std::uint8_t*, std::int32_t)>("fake_core_push")(
        port, bytes.data(), static_cast<std::int32_t>(bytes.size()));
  }
};

// Encodes each value in turn into one byte string. For example, wire(std::uint8_t{0},
// std::string("desk")) is action byte 0 followed by the encoded text.
template <class... A>
Bytes wire(const A&... values) {
  qb::ByteVector out;
  (qb::encode(out, values), ...);
  return out.bytes;
}

// Spins the event loop until the call settles. A timeout is only recorded, and the result is read
// anyway.
template <class T>
Outcome<T> await(Pending<T> pending) {
  EXPECT_TRUE(spin_until([&] { return pending.isFinished(); }));
  return pending.result();
}

// Creates one QCoreApplication per suite so `spin_until` has an event loop. argc and argv are
// static because Qt keeps referring to them for the application's lifetime.
class BridgeClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "bridge_client_test";
    static char* argv[] = {name, nullptr};
    app = new QCoreApplication(argc, argv);
  }
  static void TearDownTestSuite() { delete app; }

  // Initialised once per process; a test that needs another state says so.
  static CoreLibApi& api() {
    // Initialises on first use and keeps that for the rest of the process. This is why the
    // start-up test must run first.
    if (!CoreLib::initialised()) {
      EXPECT_TRUE(CoreLib::init(QM_FAKE_CORE));
    }
    return **CoreLib::api();
  }

  static inline QCoreApplication* app = nullptr;
  FakeCore fake;
};

// A hash that differs by one bit is refused as a State failure before any other entry point is
// touched. The right hash then initialises once. A second init is refused without spoiling the
// first, and a missing library fails.
TEST_F(BridgeClient, StartUpChecksTheHashBeforeAnythingElseAndOnlyOnce) {
  ASSERT_FALSE(CoreLib::initialised()) << "this test runs first in its process";
  const auto before_use = CoreLib::api();
  ASSERT_FALSE(before_use);
  EXPECT_NE(before_use.error().text().find("has not been initialised"), std::string::npos);

  fake.set_hash(qb::kContentHash ^ 1);
  const auto refused = CoreLib::init(QM_FAKE_CORE);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, BridgeFailure::Kind::State);
  EXPECT_NE(refused.error().text().find("out of step"), std::string::npos) << refused.error().text();
  EXPECT_EQ(fake.calls("bridge_content_hash"), 1);
  for (const char* other : {"bridge_store_post_function", "bridge_init_ui_runtime_api",
                            "bridge_create_shutdown_callback", "bridge_buffer_new", "bridge_dispatch_sync"}) {
    EXPECT_EQ(fake.calls(other), 0) << other;
  }

  fake.set_hash(qb::kContentHash);
  ASSERT_TRUE(CoreLib::init(QM_FAKE_CORE));
  EXPECT_EQ(fake.calls("bridge_store_post_function"), 1);
  EXPECT_EQ(fake.calls("bridge_create_shutdown_callback"), 1);
  const auto twice = CoreLib::init(QM_FAKE_CORE);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text().find("twice"), std::string::npos);
  EXPECT_TRUE(CoreLib::api()) << "the first initialisation stays intact";

  EXPECT_FALSE(CoreLib::init("/nonexistent/libquillmere_host_core.so").has_value());
}

// Each reply's first byte is its action. 0 is a value, and bytes after it are ignored. 3 is a
// panic with a message, and 7 is unsupported. 1 on a function without an error decoder is its own
// failure kind. A value of the wrong type is a panic. Each call releases exactly one synchronous
// result.
TEST_F(BridgeClient, EveryActionByteDecodesAsTheContractSays) {
  auto& core = api();
  const auto id = qb::function_id<"suggested_device_name">;
  struct Case {
    Bytes reply;
    std::optional<std::string> value;
    std::string failure_text;
    BridgeFailure::Kind kind = BridgeFailure::Kind::Panic;
  };
  const Case cases[] = {
      {wire(std::uint8_t{0}, std::string("desk"), std::uint8_t{9}), "desk", "", {}},  // bytes after a value ignored
      {wire(std::uint8_t{3}, std::string("boom")), std::nullopt, "BridgePanic(boom)", BridgeFailure::Kind::Panic},
      {wire(std::uint8_t{7}), std::nullopt, "Unsupported message (action=7)", BridgeFailure::Kind::UnsupportedAction},
      {wire(std::uint8_t{1}, std::string("no")), std::nullopt, "", BridgeFailure::Kind::MissingErrorDecoder},
      {wire(std::uint8_t{0}, std::int32_t{9}), std::nullopt, "", BridgeFailure::Kind::Panic},  // truncated value
  };
  for (const auto& c : cases) {
    fake.script(id, c.reply);
    const auto frees = fake.calls("bridge_free_sync_result");
    const auto outcome = core.suggestedDeviceName();
    EXPECT_EQ(fake.calls("bridge_free_sync_result"), frees + 1) << "every synchronous result is released";
    if (c.value) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, *c.value);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, c.kind) << outcome.error().text();
    if (!c.failure_text.empty()) {
      EXPECT_EQ(outcome.error().text(), c.failure_text);
    }
  }

  // A function that can fail hands its error text over unchanged.
  fake.script(qb::function_id<"pair_poll">, wire(std::uint8_t{1}, std::string("API error (401): expired")));
  const auto failed = await(core.pairPoll("p", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, BridgeFailure::Kind::ErrorText);
  EXPECT_EQ(failed.error().text(), "API error (401): expired");
}

// "No value" and "empty text" decode to different results. The URL argument goes out as an
// optional string.
TEST_F(BridgeClient, AbsentAndEmptyOptionalsStayDistinct) {
  auto& core = api();
  const auto id = qb::function_id<"stored_email">;
  fake.script(id, wire(std::uint8_t{0}, std::optional<std::string>()));
  EXPECT_EQ(*core.storedEmail("http://c"), std::nullopt);
  fake.script(id, wire(std::uint8_t{0}, std::optional<std::string>("")));
  EXPECT_EQ(*core.storedEmail("http://c"), std::optional<std::string>(""));
  EXPECT_EQ(fake.last_arguments(id), wire(std::optional<std::string>("http://c")));

  qb::HostStatusDto absent{}, empty{};
  empty.peer_name = "";
  EXPECT_NE(absent, empty);
}

// The single byte 0 is a success reply with no value. The four address options are longer than 8
// bytes, so the argument buffer must grow.
TEST_F(BridgeClient, ArgumentsGoInWireOrderThroughAGrowingBuffer) {
  auto& core = api();
  fake.script(qb::function_id<"start_host_session">, {0});
  ASSERT_TRUE(await(core.startHostSession()));
  EXPECT_EQ(fake.last_arguments(qb::function_id<"start_host_session">),
            wire(qb::OptionalText("127.0.0.1:9847"), qb::OptionalText("0.0.0.0:9848"), qb::OptionalText("lan"),
                 qb::OptionalText("cloud")));
  EXPECT_GT(fake.calls("bridge_buffer_resize"), 0) << "arguments past 8 bytes grow the buffer";

  // pair_start writes the device name before the coordinator URL.
  fake.script(qb::function_id<"pair_start">, wire(std::uint8_t{0}, qb::PairTicketDto{"id", "123456", 600}));
  const auto ticket = await(core.pairStart("desk", "http://c"));
  ASSERT_TRUE(ticket);
  EXPECT_EQ(*ticket, (qb::PairTicketDto{"id", "123456", 600}));
  EXPECT_EQ(fake.last_arguments(qb::function_id<"pair_start">),
            wire(std::string("desk"), qb::OptionalText("http://c")));
}

// Items pushed before `listen` are buffered and delivered in order. An error item ends the stream
// and closes its port. Action 2 ends a stream with neither an item nor an error, and callbacks may
// be null.
TEST_F(BridgeClient, AStreamBuffersUntilListenedToAndEndsAtAnError) {
  auto& core = api();
  auto stream = core.viewerConnectionStream();
  const auto port = stream.port();
  EXPECT_TRUE(fake.push(port, wire(std::uint8_t{0}, qb::ViewerConnectionEventDto{true, "Mini"})));
  EXPECT_TRUE(fake.push(port, wire(std::uint8_t{1}, std::string("hub gone"))));
  ASSERT_TRUE(spin_until([&] { return fake.calls("bridge_dispatch_async") > 0; }));

  std::vector<qb::ViewerConnectionEventDto> items;
  std::vector<std::string> errors;
  bool done = false;
  stream.listen({[&](const auto& item) { items.push_back(item); },
                 [&](const BridgeFailure& failure) { errors.push_back(failure.text()); }, [&] { done = true; }});
  ASSERT_TRUE(spin_until([&] { return done; }));
  EXPECT_EQ(items, (std::vector<qb::ViewerConnectionEventDto>{{true, "Mini"}}));
  EXPECT_EQ(errors, (std::vector<std::string>{"StreamItemError(hub gone)"}));
  EXPECT_FALSE(fake.push(port, wire(std::uint8_t{0}, qb::ViewerConnectionEventDto{})))
      << "the port closed with the error";

  auto ended = core.sessionRequestStream();
  bool ended_done = false;
  ended.listen({nullptr, nullptr, [&] { ended_done = true; }});
  EXPECT_TRUE(fake.push(ended.port(), {2}));
  EXPECT_TRUE(spin_until([&] { return ended_done; }));
}

}  // namespace
