/*
 * Turns each typed API call into a call on the native library's dispatchers. The arguments are
 * encoded into a WriteBuffer whose memory the native side allocates and grows, then handed over
 * along with the function's id. Synchronous calls decode the returned message and release it
 * through free_sync_result. Asynchronous calls open a single-use reply port whose one message
 * fulfils a QPromise. Streams open an EventStream and pass its port as the sink argument of an
 * asynchronous call. Static asserts check each wrapper's argument types and call kind against the
 * contract's declaration at compile time.
 */
#include "bridge/core_lib_api.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

namespace quillmere_host::bridge {
namespace {

// A value becomes success and a failure becomes an unexpected result. Any other alternative the
// message holds becomes an UnsupportedAction failure.
template <class T>
Outcome<T> to_outcome(Message<T> message) {
  if (auto* value = std::get_if<T>(&message)) return std::move(*value);
  if (auto* failure = std::get_if<BridgeFailure>(&message)) return std::unexpected(std::move(*failure));
  return std::unexpected(BridgeFailure{BridgeFailure::Kind::UnsupportedAction, "Unsupported message (action=2)"});
}

// Used when encoding or dispatching a synchronous call throws, so the exception reaches the caller
// as a Panic failure.
BridgeFailure sync_abort(const std::string& what) {
  // C++ offers no portable stack trace here; the raised object's text says what failed.
  return {BridgeFailure::Kind::Panic, "EXECUTE_SYNC_ABORT " + what + " (no stack trace)"};
}

// Rethrows only to classify. A SymbolMissing gives its own text, a std::exception its what() and
// anything else a fixed text, so no exception leaves sync or async.
std::string raised_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SymbolMissing& missing) {
    return missing.text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// Every call allocates at least eight native bytes, even one with no arguments.
WriteBuffer::WriteBuffer(CoreLibWire& wire) : wire_(wire), ptr_(wire.buffer_new(8)), capacity_(8) {}

void WriteBuffer::append(const std::uint8_t* bytes, std::size_t count) {
  const auto needed = static_cast<std::int64_t>(length_) + static_cast<std::int64_t>(count);
  if (needed > capacity_) {
    // Growth doubles unless the append needs more. With capacity 8 and length 6, appending 5 needs
    // 11 and grows to 16; appending 30 needs 36 and grows to 36.
    const auto grown = static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{capacity_} * 2, needed));
    // Resizing goes through the native side, so the buffer that reaches dispatch is always
    // native-allocated.
    ptr_ = wire_.buffer_resize(ptr_, capacity_, grown);
    capacity_ = grown;
  }
  // With a count of zero the copy is skipped, since bytes may be null, and the length stays as it
  // was.
  if (count) std::memcpy(ptr_ + length_, bytes, count);
  length_ = static_cast<std::int32_t>(needed);
}

WriteBuffer::Handed WriteBuffer::hand_over() {
  // Afterwards this object holds no pointer and zero sizes, so it no longer refers to the native
  // buffer.
  Handed handed{std::exchange(ptr_, nullptr), capacity_, length_};
  capacity_ = length_ = 0;
  return handed;
}

template <qb::FunctionName Name, class... A>
Outcome<typename qb::FunctionNamed<Name>::Result> CoreLibApi::sync(const A&... args) {
  using F = qb::FunctionNamed<Name>;
  using R = typename F::Result;
  static_assert(F::kind == qb::Kind::Sync);
  // Only the types are checked. Two arguments of the same type in the wrong order still compile.
  static_assert(std::is_same_v<std::tuple<A...>, typename F::Arguments>, "arguments in wire order");
  QmSyncResult result{};
  try {
    WriteBuffer buffer(wire_);
    (qb::encode(buffer, args), ...);
    const auto handed = buffer.hand_over();
    result = wire_.dispatch_sync(qb::function_id<Name>, handed.ptr, handed.capacity, handed.length);
  } catch (...) {
    return std::unexpected(sync_abort(raised_text(std::current_exception())));
  }
  if (result.len < 0) {
    // Released all the same, but no negative size crosses back into the library.
    wire_.free_sync_result(result.ptr, 0);
    return std::unexpected(BridgeFailure{BridgeFailure::Kind::Panic, "result message with a negative length"});
  }
  // Decoded before the release below, because the message bytes live in the native result.
  auto message = read_message<R>({result.ptr, static_cast<std::size_t>(result.len)}, F::can_fail);
  // Released on every path, also when the message did not decode.
  wire_.free_sync_result(result.ptr, result.len);
  return to_outcome(std::move(message));
}

template <qb::FunctionName Name, class... A>
Pending<typename qb::FunctionNamed<Name>::Result> CoreLibApi::async(const A&... args) {
  using F = qb::FunctionNamed<Name>;
  using R = typename F::Result;
  static_assert(F::kind != qb::Kind::Sync);
  static_assert(std::is_same_v<std::tuple<A...>, typename F::Arguments>, "arguments in wire order");
  // The promise is shared with the port callback and outlives this call; the future is returned
  // before any reply can arrive.
  auto promise = std::make_shared<QPromise<Outcome<R>>>();
  promise->start();
  auto future = promise->future();
  // The id lives behind a shared pointer because the callback is made before open_port returns it.
  // The callback reads the id later, when its message arrives.
  auto port = std::make_shared<std::int64_t>(0);
  // A single-use reply port: it closes at its first message.
  *port = open_port([promise, port](const QByteArray& bytes) {
    close_port(*port);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    promise->addResult(to_outcome(read_message<R>({data, static_cast<std::size_t>(bytes.size())}, F::can_fail)));
    promise->finish();
  });
  try {
    WriteBuffer buffer(wire_);
    (qb::encode(buffer, args), ...);
    const auto handed = buffer.hand_over();
    wire_.dispatch_async(qb::function_id<Name>, *port, handed.ptr, handed.capacity, handed.length);
  } catch (...) {
    // If encoding or dispatch throws, the port is closed and the future finishes with a Panic
    // failure, so code awaiting it still resumes.
    close_port(*port);
    promise->addResult(std::unexpected(
        BridgeFailure{BridgeFailure::Kind::Panic, raised_text(std::current_exception())}));
    promise->finish();
  }
  return future;
}

template <qb::FunctionName Name>
auto CoreLibApi::stream() {
  using F = qb::FunctionNamed<Name>;
  static_assert(F::kind == qb::Kind::Stream);
  using SinkArgument = std::tuple_element_t<0, typename F::Arguments>;
  auto events = EventStream<typename SinkArgument::ItemType>::open();
  // The call's own unit result only says the sink is registered; nobody waits for it.
  (void)async<Name>(SinkArgument{events.port()});
  return events;
}

Outcome<qb::PermissionStatusDto> CoreLibApi::checkPermissions() { return sync<"check_permissions">(); }

Outcome<qb::WebSignInDto> CoreLibApi::googleWebSignInStart(const OptionalText& coordinatorUrl,
                                                           const OptionalText& redirectUri) {
  // Passed in the contract's wire order, which differs from this method's parameter order. Both
  // are OptionalText, so the static assert cannot catch a swap.
  return sync<"google_web_sign_in_start">(redirectUri, coordinatorUrl);
}

Outcome<qb::HostStatusDto> CoreLibApi::hostStatus(const OptionalText& coordinatorUrl) {
  return sync<"host_status">(coordinatorUrl);
}

Outcome<bool> CoreLibApi::isLoggedIn(const OptionalText& coordinatorUrl) { return sync<"is_logged_in">(coordinatorUrl); }

Outcome<bool> CoreLibApi::isMeshOnline() { return sync<"is_mesh_online">(); }

Outcome<bool> CoreLibApi::isViewerConnected() { return sync<"is_viewer_connected">(); }

Pending<bool> CoreLibApi::loginWithAppleWeb(const std::string& callbackUrl, const std::string& codeVerifier,
                                            const OptionalText& coordinatorUrl) {
  return async<"login_with_apple_web">(callbackUrl, codeVerifier, coordinatorUrl);
}

Pending<bool> CoreLibApi::loginWithGoogleWeb(const std::string& callbackUrl, const std::string& codeVerifier,
                                             const OptionalText& coordinatorUrl) {
  return async<"login_with_google_web">(callbackUrl, codeVerifier, coordinatorUrl);
}

Pending<qb::Unit> CoreLibApi::logout(const OptionalText& coordinatorUrl) { return async<"logout">(coordinatorUrl); }

Pending<bool> CoreLibApi::pairPoll(const std::string& pairId, const OptionalText& coordinatorUrl) {
  return async<"pair_poll">(pairId, coordinatorUrl);
}

Pending<qb::PairTicketDto> CoreLibApi::pairStart(const std::string& deviceName, const OptionalText& coordinatorUrl) {
  return async<"pair_start">(deviceName, coordinatorUrl);
}

Pending<std::string> CoreLibApi::registerThisDevice(const std::string& deviceName,
                                                    const OptionalText& coordinatorUrl) {
  return async<"register_this_device">(deviceName, coordinatorUrl);
}

Outcome<bool> CoreLibApi::requestAccessibility() { return sync<"request_accessibility">(); }

Outcome<bool> CoreLibApi::requestScreenRecording() { return sync<"request_screen_recording">(); }

Pending<qb::Unit> CoreLibApi::respondSessionRequest(const std::string& requestId, bool approved,
                                                    const OptionalText& coordinatorUrl) {
  return async<"respond_session_request">(requestId, approved, coordinatorUrl);
}

EventStream<qb::SessionRequestEventDto> CoreLibApi::sessionRequestStream() { return stream<"session_request_stream">(); }

Pending<qb::Unit> CoreLibApi::startHostSession() {
  return async<"start_host_session">(OptionalText("127.0.0.1:9847"), OptionalText("0.0.0.0:9848"),
                                     OptionalText("lan"), OptionalText("cloud"));
}

Pending<std::string> CoreLibApi::startMeshBackground(const OptionalText& coordinatorUrl,
                                                     const OptionalText& deviceName) {
  return async<"start_mesh_background">(coordinatorUrl, deviceName);
}

Pending<qb::Unit> CoreLibApi::stopHostSession() { return async<"stop_host_session">(); }

// Success with no value means no email is stored; a failure means the call itself failed.
Outcome<std::optional<std::string>> CoreLibApi::storedEmail(const OptionalText& coordinatorUrl) {
  return sync<"stored_email">(coordinatorUrl);
}

Outcome<std::string> CoreLibApi::suggestedDeviceName() { return sync<"suggested_device_name">(); }

EventStream<qb::ViewerConnectionEventDto> CoreLibApi::viewerConnectionStream() {
  return stream<"viewer_connection_stream">();
}

Outcome<qb::WebSignInDto> CoreLibApi::webSignInStart(const OptionalText& coordinatorUrl) {
  return sync<"web_sign_in_start">(coordinatorUrl);
}

}  // namespace quillmere_host::bridge
