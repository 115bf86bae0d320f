#pragma once
// The signed-in session: the coordinator client plus the shared token store.
// Copies are cheap and share everything. Asynchronous operations are
// coroutines on the caller's executor; store calls are synchronous.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_base/clock.hpp"
#include "quillmere_identity/client.hpp"
#include "quillmere_identity/crypto.hpp"
#include "quillmere_identity/device.hpp"
#include "quillmere_identity/error.hpp"
#include "quillmere_identity/session_request.hpp"
#include "quillmere_identity/token_store.hpp"
#include "quillmere_identity/turn.hpp"
#include "quillmere_identity/uuid.hpp"

namespace quillmere_identity {
class AsyncMutex;  // the module's own coroutine lock (src/async_mutex.hpp)
}

namespace quillmere_identity::auth {

// The answer of every token-issuing endpoint.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> email;
};

// What a token request or a refresh returns to its caller.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};

// Decodes a TokenResponse; the error describes the fault without quoting the body.
std::expected<TokenResponse, std::string> decode_token_response(std::string_view body);

// The answer to a pairing start: the coordinator's id of the pairing, the code
// to show the user, and the code's lifetime as the coordinator states it.
struct PairTicket {
  std::string pair_id;
  std::string code;
  std::uint64_t expires_in = 0;
  bool operator==(const PairTicket&) const = default;
};

// Decodes a PairTicket: an object holding each of the three members once, or
// the array [pair_id, code, expires_in]. Errors as for decode_token_response.
std::expected<PairTicket, std::string> decode_pair_ticket(std::string_view body);
// A pairing start's answer: Api outside 200–299, Http when the body is no PairTicket.
Result<PairTicket> pair_ticket_answer(const client::HttpResponse& response);

// True when a JWT payload (decoded bytes) counts as expired at `now_unix`:
// no JSON, no integer "exp", or now >= exp - 60.
bool jwt_exp_passed(std::string_view payload, std::int64_t now_unix);

// Held for the whole of a refresh: one refresh at a time per process.
extern AsyncMutex REFRESH_LOCK;

// A nonce pair for a native Sign in with Apple authorisation.
struct AppleNonce {
  std::string raw;     // 64 lower-case hex digits of 32 random bytes
  std::string hashed;  // lower-case hex SHA-256 of the raw nonce's text
  static AppleNonce generate();
};

class AuthSession {
 public:
  AuthSession(std::string_view base_url, std::shared_ptr<token_store::TokenStorage> store,
              client::ClientSettings settings = {},
              std::shared_ptr<quillmere_base::Clock> clock = quillmere_base::Clock::system());

  const client::CoordinatorClient& client() const { return client_; }
  const std::shared_ptr<token_store::TokenStorage>& store() const { return store_; }

  // ---- tokens ----
  // The stored access token while it is valid, else one refresh at a time.
  boost::asio::awaitable<Result<std::string>> access_token() const;
  Result<std::optional<std::string>> valid_access_token() const;
  // The caller must hold REFRESH_LOCK.
  boost::asio::awaitable<Result<TokenPair>> refresh_locked() const;
  // Posts `body` (a JSON object) to a token endpoint and stores the answer.
  boost::asio::awaitable<Result<TokenPair>> token_request(std::string_view path, const nlohmann::json& body) const;
  Result<TokenPair> accept_tokens(const client::HttpResponse& response) const;
  // Stores the pair so that the two tokens always belong together, then the
  // e-mail (trimmed; skipped when none) and the coordinator URL.
  Result<void> persist_tokens(const TokenResponse& tokens, std::optional<std::string_view> email,
                              std::string_view coordinator_url) const;
  bool is_logged_in() const;
  Result<std::optional<std::string>> stored_email() const;
  Result<std::string> coordinator_url() const;

  // ---- sign-in ----
  boost::asio::awaitable<Result<void>> login(std::string_view email) const;
  boost::asio::awaitable<Result<TokenPair>> login_with_apple_web(std::string_view callback_url,
                                                                 std::string_view code_verifier) const;
  boost::asio::awaitable<Result<TokenPair>> login_with_google_web(std::string_view callback_url,
                                                                  std::string_view code_verifier) const;

  // ---- device identity ----
  Result<crypto::DeviceKeypair> device_keypair() const;
  Result<std::optional<Uuid>> local_device_id() const;
  boost::asio::awaitable<Result<std::vector<device::DeviceInfo>>> list_devices() const;
  boost::asio::awaitable<Result<void>> revoke_device(const Uuid& id) const;
  boost::asio::awaitable<Result<device::RegisterDeviceResponse>> register_this_device(
      std::string_view display_name, device::Platform platform, std::string_view role) const;

  // ---- presence, session answers, TURN ----
  // Runs one presence connection until the coordinator ends it (success) or
  // it fails. `on_ack` runs on the connection's task once per acknowledgement.
  boost::asio::awaitable<Result<void>> run_presence_heartbeat(
      const Uuid& device_id, std::function<void()> on_ack,
      session_request::PresenceTiming timing = {}) const;
  boost::asio::awaitable<Result<void>> respond_session(const Uuid& request_id, bool approved,
                                                       std::optional<std::string> control_addr,
                                                       std::optional<std::string> media_addr,
                                                       std::optional<std::string> session_key) const;
  boost::asio::awaitable<Result<std::optional<turn::TurnCredentials>>> turn_credentials() const;

  // An authorised request: the bearer token of access_token(), then the call.
  boost::asio::awaitable<Result<client::HttpResponse>> authorised(client::Method method, std::string_view path,
                                                                  std::optional<std::string> json_body = {}) const;

 private:
  boost::asio::awaitable<Result<TokenPair>> web_exchange(std::string_view callback_url, std::string_view verifier,
                                                         std::string_view exchange_path) const;
  boost::asio::awaitable<Result<device::RegisterDeviceResponse>> register_serialised(
      std::string_view display_name, device::Platform platform, std::string_view role) const;

  client::CoordinatorClient client_;
  std::shared_ptr<token_store::TokenStorage> store_;
  std::shared_ptr<quillmere_base::Clock> clock_;
  // Registrations of one session run one at a time, so two of them can never
  // each make and store a key.
  std::shared_ptr<AsyncMutex> registration_lock_;
};

// A JSON object written compactly with its keys in ascending byte order.
// Fails with `Json` when a value is not valid UTF-8.
Result<std::string> compact_json(const nlohmann::json& object);

}  // namespace quillmere_identity::auth
