// The signalling listener's connection: one coordinator WebSocket that
// registers the host's device, pings, notices a silent coordinator and hands
// every session request to session approval.
#include "api/signaling_listener.hpp"

#include <boost/asio/this_coro.hpp>

#include "quillmere_base/log.hpp"
#include "quillmere_coordlink/url.hpp"
#include "quillmere_coordlink/websocket.hpp"
#include "quillmere_host_core/api/host.hpp"

namespace quillmere_host_core::api::host {
namespace asio = boost::asio;
namespace coordlink = quillmere_coordlink;
using quillmere_base::log::peer_text;
using quillmere_identity::Uuid;
using quillmere_identity::auth::AuthSession;

namespace {
const quillmere_base::log::Logger log{"quillmere_host_core::api::host"};
}  // namespace

asio::awaitable<std::expected<void, std::string>> run_signaling_listener(AuthSession session, Uuid device,
                                                                          session_approval::SessionApproval& approvals,
                                                                          ListenerTiming timing) {
  auto token = co_await session.access_token();
  if (!token) co_return std::unexpected(token.error().to_string());
  // The URL carries the token: it goes into the request line and nowhere else.
  const std::string url = coordlink::with_token(session.client().ws_url("/signal"), *token);
  coordlink::WebSocketOptions options;
  options.keep_alive.period = timing.ping;
  options.keep_alive.silence_limit = timing.silence;
  options.greeting = register_message(device);
  auto socket = co_await coordlink::WebSocket::open(url, std::move(options));
  if (!socket) co_return std::unexpected(socket.error());

  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto message = co_await socket->receive();
    if (!message) {
      const auto& end = message.error();
      switch (end.kind) {
        case coordlink::WebSocketEnd::Kind::Closed:
          co_return std::expected<void, std::string>{};
        case coordlink::WebSocketEnd::Kind::Silent:
          co_return std::unexpected(std::string(quillmere_identity::session_request::kSilenceMessage));
        default:
          co_return std::unexpected(end.description());
      }
    }
    // Anything but a well-formed session request is ignored without a log line.
    const auto request = decode_session_request(*message);
    if (!request) continue;
    // Neither call waits on the network: approvals and prompts run as tasks of their own.
    if (approvals.auto_approve_if_trusted(executor, session, request->request_id, request->from_device_id,
                                          request->from_display_name)) {
      continue;
    }
    log.info("session request {} from {} — awaiting host approval", request->request_id.to_string(),
             peer_text(request->from_display_name));
    approvals.emit_session_request(executor, session, request->request_id, request->from_device_id,
                                   request->from_display_name, request->from_platform);
  }
}

}  // namespace quillmere_host_core::api::host
