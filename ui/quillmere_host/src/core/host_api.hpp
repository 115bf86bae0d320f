#pragma once
// The native library as the views' logic sees it: the bridge functions the UI
// uses, asynchronous ones as tasks and the two event streams as
// subscriptions. `bridge_host_api()` is the real one over `CoreLib`; tests
// give their own.
//
// Threads: the UI's event loop only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/core_lib_api.hpp"
#include "core/task.hpp"

namespace quillmere_host::core {

namespace qb = quillmere_bridge;
using bridge::BridgeFailure;
using bridge::OptionalText;
using bridge::Outcome;

// A subscription to an event stream; cancelling stops its deliveries.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void cancel() = 0;
};

template <class Item>
struct StreamHandlers {
  std::function<void(const Item&)> on_item;
  std::function<void(const BridgeFailure&)> on_error;
};

class HostApi {
 public:
  virtual ~HostApi() = default;

  virtual Outcome<qb::PermissionStatusDto> checkPermissions() = 0;
  virtual Outcome<qb::WebSignInDto> googleWebSignInStart(const OptionalText& coordinatorUrl) = 0;
  virtual Outcome<qb::HostStatusDto> hostStatus(const OptionalText& coordinatorUrl) = 0;
  virtual Outcome<bool> isLoggedIn(const OptionalText& coordinatorUrl) = 0;
  virtual Outcome<bool> isMeshOnline() = 0;
  virtual Outcome<bool> isViewerConnected() = 0;
  virtual Task<Outcome<bool>> loginWithAppleWeb(std::string callbackUrl, std::string codeVerifier,
                                                OptionalText coordinatorUrl) = 0;
  virtual Task<Outcome<bool>> loginWithGoogleWeb(std::string callbackUrl, std::string codeVerifier,
                                                 OptionalText coordinatorUrl) = 0;
  virtual Task<Outcome<qb::Unit>> logout(OptionalText coordinatorUrl) = 0;
  virtual Task<Outcome<bool>> pairPoll(std::string pairId, OptionalText coordinatorUrl) = 0;
  virtual Task<Outcome<qb::PairTicketDto>> pairStart(std::string deviceName, OptionalText coordinatorUrl) = 0;
  virtual Task<Outcome<std::string>> registerThisDevice(std::string deviceName, OptionalText coordinatorUrl) = 0;
  virtual Outcome<bool> requestAccessibility() = 0;
  virtual Outcome<bool> requestScreenRecording() = 0;
  virtual Task<Outcome<qb::Unit>> respondSessionRequest(std::string requestId, bool approved,
                                                        OptionalText coordinatorUrl) = 0;
  virtual std::unique_ptr<Subscription> sessionRequestStream(StreamHandlers<qb::SessionRequestEventDto> handlers) = 0;
  virtual Task<Outcome<qb::Unit>> startHostSession() = 0;
  virtual Task<Outcome<std::string>> startMeshBackground(OptionalText coordinatorUrl, OptionalText deviceName) = 0;
  virtual Task<Outcome<qb::Unit>> stopHostSession() = 0;
  virtual Outcome<std::optional<std::string>> storedEmail(const OptionalText& coordinatorUrl) = 0;
  virtual Outcome<std::string> suggestedDeviceName() = 0;
  virtual std::unique_ptr<Subscription> viewerConnectionStream(
      StreamHandlers<qb::ViewerConnectionEventDto> handlers) = 0;
  virtual Outcome<qb::WebSignInDto> webSignInStart(const OptionalText& coordinatorUrl) = 0;
};

// The native library through the bridge (`CoreLib.init` has succeeded).
HostApi& bridge_host_api();

// The text a failure shows: a native error text unchanged, other kinds with their layer's name.
QString failure_text(const BridgeFailure& failure);

}  // namespace quillmere_host::core
