// The presence connection: a WebSocket to the coordinator on which the host
// sends a heartbeat every 15 s and the coordinator acknowledges.
#include <nlohmann/json.hpp>

#include "client_impl.hpp"
#include "quillmere_coordlink/url.hpp"
#include "quillmere_coordlink/websocket.hpp"
#include "quillmere_identity/auth.hpp"

namespace quillmere_identity::session_request {

std::string urlencoding_encode(std::string_view text) { return quillmere_coordlink::percent_encode(text); }

}  // namespace quillmere_identity::session_request

namespace quillmere_identity::auth {
namespace asio = boost::asio;
using quillmere_coordlink::WebSocket;
using quillmere_coordlink::WebSocketEnd;
using session_request::PresenceTiming;

namespace {
// Presence messages are a few dozen bytes; anything near this is not ours.
constexpr std::size_t kMessageLimit = 64 * 1024;
// Acknowledgements are taken as they come; a backlog this long is a flood.
constexpr std::size_t kQueuedLimit = 256;
}  // namespace

asio::awaitable<Result<void>> AuthSession::run_presence_heartbeat(const Uuid& device_id, std::function<void()> on_ack,
                                                                  PresenceTiming timing) const {
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(token.error());
  auto heartbeat = compact_json(nlohmann::json{{"device_id", device_id.to_string()}, {"type", "heartbeat"}});
  if (!heartbeat) co_return std::unexpected(heartbeat.error());

  quillmere_coordlink::WebSocketOptions options;
  options.open_limit = client_.settings().total_timeout;
  options.max_message_bytes = kMessageLimit;
  options.max_queued_messages = kQueuedLimit;
  // The heartbeat goes out at once and then every period.
  options.keep_alive = {timing.heartbeat_period, timing.silence_limit, std::move(*heartbeat)};
  options.tls = client_.impl()->tls_context();
  // The URL carries the token: it goes nowhere but into the request line.
  auto opening =
      WebSocket::open(quillmere_coordlink::with_token(client_.ws_url("/presence"), *token), std::move(options));
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(IdentityError::websocket(socket.error()));
  for (;;) {
    auto text = co_await socket->receive();
    if (!text) {
      switch (text.error().kind) {
        case WebSocketEnd::Kind::Closed: co_return Result<void>{};
        case WebSocketEnd::Kind::Silent:
          co_return std::unexpected(IdentityError::websocket(std::string(session_request::kSilenceMessage)));
        default: co_return std::unexpected(IdentityError::websocket(text.error().description()));
      }
    }
    if (on_ack && session_request::is_presence_ack(*text)) on_ack();
  }
}

}  // namespace quillmere_identity::auth
