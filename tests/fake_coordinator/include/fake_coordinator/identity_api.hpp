#pragma once
// The coordinator's REST side and /presence on a fake_coordinator::Server: one
// account, the tokens it issued, its devices, pairings, session answers, TURN
// credentials and presence connections.
//
//   IdentityApi api(server);
//   auto tokens = api.issue_tokens();                   // a signed-in host's pair
//   api.set_token_lifetime(-120s);                      // access tokens that are already expired
//   api.add_device({...});  api.devices();              // the account's device list
//   api.set_turn(R"({"urls":[…],…})");  api.set_turn(std::nullopt);  // 404
//   api.set_pair_pending(2);                           // two polls answer 202, then tokens
//   api.set_pair_confirmation(true); api.confirm_pair(code);  // polls answer 202 until confirmed
//   api.expect_answer(request_id);  api.answers();     // session answers, signature checked
//   api.on_answer([](const SessionAnswer&) {…});       // told of each answer as it arrives
//   api.set_presence_ack(false);                        // heard, never acknowledged
//   api.heartbeats();  api.presence_sessions();
//   api.secrets();                                      // every token, code, key and credential it saw or
//                                                       // handed out (pair ids and codes, TURN credentials)
//
// Endpoints (bodies compact JSON):
//   POST /auth/refresh {"refresh_token"}      → TokenResponse; the old pair is void; 401 when unknown
//   POST /auth/login {"email"}                 → TokenResponse
//   POST /auth/apple {"identity_token","nonce"} → TokenResponse (no "email")
//   POST /auth/{apple,google}/web/exchange {"code","code_verifier"} → TokenResponse;
//        400 unless the verifier's S256 matches the challenge of an earlier start
//   GET  /auth/{apple,google}/web/start ?redirect_uri&code_challenge&code_challenge_method
//        → 302 to redirect_uri?code=… (the callback URL also as the body)
//   POST /auth/pair/start {"device_name"}      → {"pair_id","code","expires_in"}
//   POST /auth/pair/poll {"pair_id"}           → 202 while pending, then TokenResponse; 404 unknown
//   GET  /devices, POST /devices/register, DELETE /devices/{id}   (bearer)
//   POST /sessions/{id}/respond                (bearer) → 204
//   GET  /turn/credentials                     (bearer) → the set body, or 404
//   WS   /presence?token=…                     heartbeats answered with {"type":"ack"}
// Bearer endpoints answer 401 {"error":"unauthorized"} to a token that is not
// the current access token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_coordinator/server.hpp"

namespace fake_coordinator {

struct FakeDevice {
  std::string id;  // as the coordinator writes it (lower case)
  std::string display_name;
  std::string platform;
  std::string public_key;
  std::string role = "host";
  bool online = false;
};

struct SessionAnswer {
  std::string request_id;
  std::string body;     // as received
  bool verified = false;  // signature valid for the answering device's registered key
};

struct Heartbeat {
  std::uint64_t session;  // the presence connection it came on
  std::string text;
  std::chrono::steady_clock::time_point at;
};

struct TokenPairText {
  std::string access_token;
  std::string refresh_token;
};

class IdentityApi {
 public:
  explicit IdentityApi(Server& server);
  ~IdentityApi();
  IdentityApi(const IdentityApi&) = delete;
  IdentityApi& operator=(const IdentityApi&) = delete;

  // A JWT-shaped access token ("header.payload.signature") whose payload holds
  // "exp" = now + lifetime, and a refresh token; they become the current pair.
  TokenPairText issue_tokens();
  void set_token_lifetime(std::chrono::seconds lifetime);
  // Whether token answers of /auth/refresh, pairing and web exchange carry "email".
  void set_answer_email(std::optional<std::string> email);

  void add_device(FakeDevice device);
  std::vector<FakeDevice> devices() const;
  void set_turn(std::optional<std::string> body);
  void set_pair_pending(int polls);
  // Whether a pairing waits until a signed-in device confirms its code.
  void set_pair_confirmation(bool required);
  // False when no pairing started with that code.
  bool confirm_pair(const std::string& code);
  // The codes of the pairings started and not yet signed in (what a host shows).
  std::vector<std::string> pair_codes() const;
  // Serves POST /sessions/{request_id}/respond (an answer to an unexpected id gets 404).
  void expect_answer(const std::string& request_id);
  std::vector<SessionAnswer> answers() const;
  // Called on the server thread, outside the API's lock, after an answer is recorded.
  void on_answer(std::function<void(const SessionAnswer&)> hook);

  void set_presence_ack(bool ack);
  std::vector<Heartbeat> heartbeats() const;
  // Every presence connection so far, oldest first (open or not).
  std::vector<WsSessionPtr> presence_sessions() const;
  bool wait_heartbeats(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool wait_presence_sessions(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Every token, refresh token, code, verifier and public key it issued or
  // received: what must never show up in a client's logs or error texts.
  // Secrets shorter than this are left out: a sweep for them would match innocent text.
  static constexpr std::size_t kShortestSweptSecret = 6;
  std::vector<std::string> secrets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A random version-4 UUID in lower case.
std::string random_uuid();

// Checks an Ed25519 signature (standard Base64 key and signature) with OpenSSL.
bool verify_ed25519(const std::string& public_key_base64, const std::string& message,
                    const std::string& signature_base64);

}  // namespace fake_coordinator
