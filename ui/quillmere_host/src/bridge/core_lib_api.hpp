#pragma once
// One typed call per API function the UI uses. Each writes its arguments in
// the native side's wire order into a buffer the native side allocated, calls
// the synchronous or asynchronous dispatcher with the function's id, and
// decodes the result message.
//
// Threads: the UI's event loop only. Synchronous calls block it for the
// native call's duration; asynchronous results and stream items arrive as
// queued events on it.
#include <QFuture>
#include <QPromise>
#include <memory>
#include <optional>
#include <string>

#include "bridge/core_lib_wire.hpp"
#include "bridge/event_stream.hpp"
#include "bridge/messages.hpp"
#include "quillmere_bridge/contract.hpp"

namespace quillmere_host::bridge {

namespace qb = quillmere_bridge;
using OptionalText = std::optional<std::string>;

template <class T>
using Pending = QFuture<Outcome<T>>;

// The argument bytes of one call, in a native buffer that grows through the
// native side's resize (doubling, or to the size needed when that is more).
class WriteBuffer {
 public:
  explicit WriteBuffer(CoreLibWire& wire);
  void append(const std::uint8_t* bytes, std::size_t count);
  // Hands the buffer over for dispatch; the buffer may be handed over only once.
  struct Handed {
    std::uint8_t* ptr;
    std::int32_t capacity;
    std::int32_t length;
  };
  Handed hand_over();

 private:
  CoreLibWire& wire_;
  std::uint8_t* ptr_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t length_ = 0;
};

class CoreLibApi {
 public:
  explicit CoreLibApi(CoreLibWire& wire) : wire_(wire) {}

  Outcome<qb::PermissionStatusDto> checkPermissions();
  Outcome<qb::WebSignInDto> googleWebSignInStart(const OptionalText& coordinatorUrl,
                                                 const OptionalText& redirectUri = std::nullopt);
  Outcome<qb::HostStatusDto> hostStatus(const OptionalText& coordinatorUrl);
  Outcome<bool> isLoggedIn(const OptionalText& coordinatorUrl);
  Outcome<bool> isMeshOnline();
  Outcome<bool> isViewerConnected();
  Pending<bool> loginWithAppleWeb(const std::string& callbackUrl, const std::string& codeVerifier,
                                  const OptionalText& coordinatorUrl);
  Pending<bool> loginWithGoogleWeb(const std::string& callbackUrl, const std::string& codeVerifier,
                                   const OptionalText& coordinatorUrl);
  Pending<qb::Unit> logout(const OptionalText& coordinatorUrl);
  Pending<bool> pairPoll(const std::string& pairId, const OptionalText& coordinatorUrl);
  Pending<qb::PairTicketDto> pairStart(const std::string& deviceName, const OptionalText& coordinatorUrl);
  Pending<std::string> registerThisDevice(const std::string& deviceName, const OptionalText& coordinatorUrl);
  Outcome<bool> requestAccessibility();
  Outcome<bool> requestScreenRecording();
  Pending<qb::Unit> respondSessionRequest(const std::string& requestId, bool approved,
                                          const OptionalText& coordinatorUrl);
  EventStream<qb::SessionRequestEventDto> sessionRequestStream();
  // Always the app's own hosting set-up: control "127.0.0.1:9847", media
  // "0.0.0.0:9848", profile "lan", signalling "cloud".
  Pending<qb::Unit> startHostSession();
  Pending<std::string> startMeshBackground(const OptionalText& coordinatorUrl, const OptionalText& deviceName);
  Pending<qb::Unit> stopHostSession();
  Outcome<std::optional<std::string>> storedEmail(const OptionalText& coordinatorUrl);
  Outcome<std::string> suggestedDeviceName();
  EventStream<qb::ViewerConnectionEventDto> viewerConnectionStream();
  Outcome<qb::WebSignInDto> webSignInStart(const OptionalText& coordinatorUrl);

 private:
  template <qb::FunctionName Name, class... A>
  Outcome<typename qb::FunctionNamed<Name>::Result> sync(const A&... args);
  template <qb::FunctionName Name, class... A>
  Pending<typename qb::FunctionNamed<Name>::Result> async(const A&... args);
  template <qb::FunctionName Name>
  auto stream();

  CoreLibWire& wire_;
};

}  // namespace quillmere_host::bridge
