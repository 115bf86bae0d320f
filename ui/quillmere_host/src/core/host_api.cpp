/*
 * Adapts CoreLib's API to the HostApi interface the views use. Synchronous calls pass their
 * Outcome straight through. Asynchronous ones wrap the bridge's Pending into a Task through
 * settled. The two streams become StreamSubscription objects that own their EventStream. Every
 * method reaches the library through api(), which dereferences CoreLib::api() twice with no check,
 * so bridge_host_api may only be used once CoreLib's init has succeeded.
 */
#include "core/host_api.hpp"

#include <QString>

#include "bridge/core_lib.hpp"

namespace quillmere_host::core {
namespace {

using bridge::CoreLib;
using bridge::CoreLibApi;
using bridge::EventStream;

template <class T>
Task<Outcome<T>> settled(bridge::Pending<T> pending) {
  // This is the fallback outcome handed to awaited: a panic failure reading "the call ended
  // without a result", for a pending call that yields no value.
  const Outcome<T> cancelled =
      std::unexpected(BridgeFailure{BridgeFailure::Kind::Panic, "the call ended without a result"});
  co_return co_await awaited(std::move(pending), cancelled);
}

template <class Item>
class StreamSubscription final : public Subscription {
 public:
  // listen flushes at once, so items that arrived while the stream was unheard are delivered
  // inside this constructor.
  StreamSubscription(EventStream<Item> stream, StreamHandlers<Item> handlers) : stream_(std::move(stream)) {
    // The listener has no on_done. A stream that fails still reports through on_error, while a
    // clean end-of-stream delivers nothing to the views.
    stream_.listen({std::move(handlers.on_item), std::move(handlers.on_error), {}});
  }
  // Destroying the subscription cancels it as well: the listener and buffer are cleared and the
  // port closed. Dropping the unique_ptr is therefore enough to stop deliveries, and a later
  // second cancel finds the port already closed.
  ~StreamSubscription() override { stream_.cancel(); }
  void cancel() override { stream_.cancel(); }

 private:
  EventStream<Item> stream_;
};

class BridgeHostApi final : public HostApi {
 public:
  Outcome<qb::PermissionStatusDto> checkPermissions() override { return api().checkPermissions(); }
  Outcome<qb::WebSignInDto> googleWebSignInStart(const OptionalText& url) override {
    return api().googleWebSignInStart(url);
  }
  Outcome<qb::HostStatusDto> hostStatus(const OptionalText& url) override { return api().hostStatus(url); }
  Outcome<bool> isLoggedIn(const OptionalText& url) override { return api().isLoggedIn(url); }
  Outcome<bool> isMeshOnline() override { return api().isMeshOnline(); }
  Outcome<bool> isViewerConnected() override { return api().isViewerConnected(); }
  Task<Outcome<bool>> loginWithAppleWeb(std::string callbackUrl, std::string verifier, OptionalText url) override {
    return settled(api().loginWithAppleWeb(callbackUrl, verifier, url));
  }
  Task<Outcome<bool>> loginWithGoogleWeb(std::string callbackUrl, std::string verifier, OptionalText url) override {
    return settled(api().loginWithGoogleWeb(callbackUrl, verifier, url));
  }
  Task<Outcome<qb::Unit>> logout(OptionalText url) override { return settled(api().logout(url)); }
  Task<Outcome<bool>> pairPoll(std::string pairId, OptionalText url) override {
    return settled(api().pairPoll(pairId, url));
  }
  Task<Outcome<qb::PairTicketDto>> pairStart(std::string deviceName, OptionalText url) override {
    return settled(api().pairStart(deviceName, url));
  }
  Task<Outcome<std::string>> registerThisDevice(std::string deviceName, OptionalText url) override {
    return settled(api().registerThisDevice(deviceName, url));
  }
  Outcome<bool> requestAccessibility() override { return api().requestAccessibility(); }
  Outcome<bool> requestScreenRecording() override { return api().requestScreenRecording(); }
  Task<Outcome<qb::Unit>> respondSessionRequest(std::string requestId, bool approved, OptionalText url) override {
    return settled(api().respondSessionRequest(requestId, approved, url));
  }
  std::unique_ptr<Subscription> sessionRequestStream(StreamHandlers<qb::SessionRequestEventDto> handlers) override {
    return std::make_unique<StreamSubscription<qb::SessionRequestEventDto>>(api().sessionRequestStream(),
                                                                            std::move(handlers));
  }
  Task<Outcome<qb::Unit>> startHostSession() override { return settled(api().startHostSession()); }
  Task<Outcome<std::string>> startMeshBackground(OptionalText url, OptionalText deviceName) override {
    return settled(api().startMeshBackground(url, deviceName));
  }
  Task<Outcome<qb::Unit>> stopHostSession() override { return settled(api().stopHostSession()); }
  Outcome<std::optional<std::string>> storedEmail(const OptionalText& url) override { return api().storedEmail(url); }
  Outcome<std::string> suggestedDeviceName() override { return api().suggestedDeviceName(); }
  std::unique_ptr<Subscription> viewerConnectionStream(
      StreamHandlers<qb::ViewerConnectionEventDto> handlers) override {
    return std::make_unique<StreamSubscription<qb::ViewerConnectionEventDto>>(api().viewerConnectionStream(),
                                                                              std::move(handlers));
  }
  Outcome<qb::WebSignInDto> webSignInStart(const OptionalText& url) override { return api().webSignInStart(url); }

 private:
  // Only made after CoreLib.init succeeded (the app entry's order).
  static CoreLibApi& api() { return **CoreLib::api(); }
};

}  // namespace

// Built on first call and kept for the process's life; it holds no state of its own, only
// forwarding to api().
HostApi& bridge_host_api() {
  static BridgeHostApi instance;
  return instance;
}

// Decodes the failure's std::string as UTF-8; for example, a stream-item error "x" shows as
// "StreamItemError(x)".
QString failure_text(const BridgeFailure& failure) { return QString::fromStdString(failure.text()); }

}  // namespace quillmere_host::core
