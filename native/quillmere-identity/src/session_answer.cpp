// The signed answer to a session request and the TURN credentials.
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "json_decode.hpp"
#include "quillmere_identity/auth.hpp"
#include "quillmere_base/try.hpp"

namespace quillmere_identity::auth {
namespace asio = boost::asio;
using client::Method;

namespace {

// Absent values are sent as JSON null, so the body always carries all six members.
nlohmann::json string_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

json_decode::Decoded<turn::TurnCredentials> decode_turn(std::string_view body) {
  QM_TRY(auto json, json_decode::parse(body));
  // A top-level array or scalar is refused before any member lookup.
  if (!json.is_object()) return std::unexpected(std::string("expected a JSON object"));
  turn::TurnCredentials credentials;
  // urls is read by hand because json_decode has no array reader; each entry must be a string, and
  // an empty array is accepted.
  auto urls = json.find("urls");
  if (urls == json.end()) return std::unexpected(std::string("missing field \"urls\""));
  if (!urls->is_array()) return std::unexpected(std::string("invalid type for \"urls\": expected an array"));
  for (const auto& url : *urls) {
    if (!url.is_string()) return std::unexpected(std::string("invalid type in \"urls\": expected a string"));
    credentials.urls.push_back(url.get<std::string>());
  }
  auto username = json_decode::string_member(json, "username");
  if (!username) return std::unexpected(username.error());
  auto credential = json_decode::string_member(json, "credential");
  if (!credential) return std::unexpected(credential.error());
  QM_TRY(auto ttl, json_decode::u64_member(json, "ttl_secs"));
  // An absent or null max_bitrate_kbps leaves the cap unset.
  QM_TRY(auto cap, json_decode::optional_u64_member(json, "max_bitrate_kbps"));
  // The cap is decoded as 64-bit and range-checked before it is narrowed: 4294967295 is kept and
  // 4294967296 is refused.
  if (cap && *cap > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("\"max_bitrate_kbps\" out of range"));
  }
  credentials.username = std::move(*username);
  credentials.credential = std::move(*credential);
  credentials.ttl_secs = ttl;
  if (cap) credentials.max_bitrate_kbps = static_cast<std::uint32_t>(*cap);
  return credentials;
}

}  // namespace

asio::awaitable<Result<void>> AuthSession::respond_session(const Uuid& request_id, bool approved,
                                                           std::optional<std::string> control_addr,
                                                           std::optional<std::string> media_addr,
                                                           std::optional<std::string> session_key) const {
  // local_device_id can fail, or can succeed with no id when the device is not registered; both
  // cases stop before anything is signed.
  auto device_id = local_device_id();
  if (!device_id) co_return std::unexpected(device_id.error());
  if (!*device_id) co_return std::unexpected(IdentityError::session_request_failed("local device not registered"));
  // The signature covers request_id, the decision and the three optional values, and the body
  // carries the same values next to it.
  const std::string message =
      crypto::session_respond_message(request_id, approved, control_addr, media_addr, session_key);
  QM_CO_TRY(auto key, device_keypair());
  const std::string signature = key.sign_base64(message);

  // compact_json can fail, and its error is returned before any request is sent.
  auto body = compact_json(nlohmann::json{{"approved", approved},
                                          {"control_addr", string_or_null(control_addr)},
                                          {"device_id", (*device_id)->to_string()},
                                          {"media_addr", string_or_null(media_addr)},
                                          {"session_key", string_or_null(session_key)},
                                          {"signature", signature}});
  if (!body) co_return std::unexpected(body.error());
  auto response =
      co_await authorised(Method::Post, "/sessions/" + request_id.to_string() + "/respond", std::move(*body));
  if (!response) co_return std::unexpected(response.error());
  // Any status that is not a success is returned as an Api error carrying the raw body.
  if (!response->success()) co_return std::unexpected(IdentityError::api(response->status, response->body));
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<turn::TurnCredentials>>> AuthSession::turn_credentials() const {
  QM_CO_TRY(auto response, co_await authorised(Method::Get, "/turn/credentials"));
  // 404 gives an empty optional, meaning no TURN credentials, instead of an error.
  if (response.status == 404) co_return std::optional<turn::TurnCredentials>{};
  if (!response.success()) co_return std::unexpected(IdentityError::api(response.status, response.body));
  auto credentials = decode_turn(response.body);
  // A success answer whose body is not the record becomes an HTTP error worded through body_error.
  if (!credentials) co_return std::unexpected(IdentityError::http(json_decode::body_error(credentials.error())));
  co_return std::optional<turn::TurnCredentials>{std::move(*credentials)};
}

}  // namespace quillmere_identity::auth
