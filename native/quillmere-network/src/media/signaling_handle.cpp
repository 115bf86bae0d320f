// The session's signalling handle over either transport, and the LAN viewer's
// key check.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quillmere_base/log.hpp"
#include "quillmere_network/media.hpp"

namespace quillmere_network::media {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The same fixed text goes to every rejected viewer; the detailed reason stays in the returned
// error and is never sent to the peer.
constexpr std::string_view kRejectReason = "session key not accepted";
}  // namespace

// transport_ holds exactly one of the two transports, chosen here, and every method below forwards
// to it.
MediaSignaling::MediaSignaling(signaling::SignalingHost host) : transport_(std::move(host)) {}
MediaSignaling::MediaSignaling(cloud_signaling::CloudSignalingAdapter cloud) : transport_(std::move(cloud)) {}
MediaSignaling::MediaSignaling(MediaSignaling&&) noexcept = default;
MediaSignaling& MediaSignaling::operator=(MediaSignaling&&) noexcept = default;
MediaSignaling::~MediaSignaling() = default;

void MediaSignaling::send(SignalingMessage message) {
  std::visit([&](auto& t) { t.send(std::move(message)); }, transport_);
}

// Dispatched with get_if instead of std::visit, so the co_await stays in this coroutine rather
// than inside a lambda.
asio::awaitable<std::optional<SignalingMessage>> MediaSignaling::recv() {
  if (auto* host = std::get_if<signaling::SignalingHost>(&transport_)) co_return co_await host->recv();
  co_return co_await std::get<cloud_signaling::CloudSignalingAdapter>(transport_).recv();
}

signaling::SignalingResult<std::optional<SignalingMessage>> MediaSignaling::try_recv() {
  return std::visit([](auto& t) { return t.try_recv(); }, transport_);
}

void MediaSignaling::on_arrival(std::function<void()> arrival) {
  std::visit([&](auto& t) { t.on_arrival(std::move(arrival)); }, transport_);
}

std::expected<SignalingAuth, std::string> judge_viewer_auth(const std::string& nonce,
                                                            const std::optional<SignalingMessage>& reply) {
  // An empty reply and a reply of any other message type (a Candidate, for example) both end up as
  // a null auth.
  const auto* auth = reply ? std::get_if<signaling::Auth>(&*reply) : nullptr;
  if (!auth) return std::unexpected(std::string("viewer did not answer the challenge"));
  // The id comes from an unauthenticated peer: it is escaped and bounded
  // before it reaches an error text (and so the log).
  auto key = lan_auth::authorized_key(auth->key_id);
  if (!key) return std::unexpected("unknown session key " + quillmere_base::log::peer_text(auth->key_id, 64));
  // The tag must be a MAC for the Auth purpose over this nonce with empty extra data, so a tag
  // made for an earlier nonce fails.
  if (!key->verify(lan_auth::MacPurpose::Auth, nonce, "", auth->tag))
    return std::unexpected(std::string("bad session key proof"));
  return SignalingAuth{nonce, *key};
}

asio::awaitable<std::expected<SignalingAuth, MediaError>> check_viewer_key(signaling::SignalingHost& host,
                                                                           std::chrono::nanoseconds limit) {
  // A fresh nonce for each check keeps an answer to an earlier challenge from passing this one.
  const auto nonce = lan_auth::new_nonce();
  host.send(signaling::Challenge{nonce});
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Whichever branch finishes first wins and the other is cancelled: index 0 holds recv's result,
  // index 1 means the deadline fired first.
  auto reply = co_await (host.recv() || deadline.async_wait(asio::use_awaitable));
  std::expected<SignalingAuth, std::string> verdict =
      reply.index() == 1 ? std::unexpected(std::string("viewer sent no session key"))
                         : judge_viewer_auth(nonce, std::get<0>(reply));
  if (verdict) co_return std::move(*verdict);
  // Every failure, the timeout included, sends Rejected before returning. The Unauthorized kind is
  // what run_lan_loop treats as a rejection, with a 200ms pause and no warning.
  host.send(signaling::Rejected{std::string(kRejectReason)});
  co_return std::unexpected(MediaError::unauthorized(std::move(verdict.error())));
}

}  // namespace quillmere_network::media
