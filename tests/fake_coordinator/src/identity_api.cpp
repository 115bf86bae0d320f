/*
 * Fakes the coordinator's identity service on a Server: password, Apple and web PKCE sign-in,
 * token refresh, device pairing, the device list, TURN credentials, a presence WebSocket and
 * signed session answers. One State, reached through a shared pointer, holds every value under one
 * mutex. install() adds the fixed routes at construction, and further routes are added later: a
 * DELETE route for each registered device and a respond route for each expected answer. Handlers
 * and test methods take the same lock, so tests may script and read from any thread, and the
 * condition variable wakes tests waiting on heartbeats or presence sessions. Issued tokens and
 * many received values, such as refresh tokens, codes, verifiers and TURN credentials, are
 * appended to secrets for log sweeps.
 */
#include "fake_coordinator/identity_api.hpp"

#include "quillmere_base/hex.hpp"
#include "quillmere_base/random.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

namespace fake_coordinator {
namespace {

using json = nlohmann::json;
using SystemClock = std::chrono::system_clock;

// The first line of every signed session answer: how a coordinator knows the
// format and version of what it verifies.
constexpr const char* kSessionRespondTag = "quillmere-session-respond-v1";

// Hex text has two characters per random byte, so 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
  return quillmere_base::hex::lower(quillmere_base::secure_random(bytes));
}

std::string base64(const unsigned char* bytes, std::size_t size, bool url_safe) {
  // EVP_EncodeBlock writes 4 characters for each started group of 3 bytes plus a terminating NUL,
  // hence the +1; the string is then cut to the length it returns. For 32 bytes that is 44
  // characters.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  // The URL-safe form, as JWT segments and PKCE challenges use it, swaps '+' and '/' for '-' and
  // '_' and strips the '=' padding, so 32 bytes end up as 43 characters.
  if (url_safe) {
    for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(const std::string& text) {
  // Only padded text is accepted, with a length that is a multiple of 4, so unpadded URL-safe text
  // and empty text give nullopt.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes, so one byte comes off per trailing '=':
  // "AAA=" decodes to 3 bytes, trimmed to 2.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

// The PKCE S256 challenge is the SHA-256 of the verifier's bytes, written as unpadded URL-safe
// base64 (43 characters), so it can be compared with what clients send to the start route.
std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64(digest, sizeof digest, true);
}

Response json_response(int status, const json& body) { return Response{status, body.dump()}; }
Response unauthorized() { return json_response(401, {{"error", "unauthorized"}}); }

// Parses without exceptions; invalid JSON and any non-object value, such as an array, give
// nullopt, which the callers answer with 400.
std::optional<json> body_object(const Request& request) {
  auto body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// An absent member and a non-string member both read as "", so callers cannot tell them apart from
// an empty string.
std::string member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json device_json(const FakeDevice& device) {
  return {{"id", device.id},         {"display_name", device.display_name},
          {"platform", device.platform}, {"public_key", device.public_key},
          {"role", device.role},     {"last_seen_at", nullptr},
          {"online", device.online}};
}

}  // namespace

// Takes 32 random hex digits, forces the 13th to '4' (the version digit) and groups them
// 8-4-4-4-12; the variant digit stays random.
std::string random_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool verify_ed25519(const std::string& public_key_base64, const std::string& message,
                    const std::string& signature_base64) {
  auto key = unbase64(public_key_base64);
  auto signature = unbase64(signature_base64);
  // The key must decode to exactly 32 bytes and the signature to exactly 64, the Ed25519 sizes;
  // anything else is refused before OpenSSL is called.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 is verified in one shot with no digest, so EVP_DigestVerifyInit takes a null digest.
  // Freeing the key or the context after a failed allocation is harmless, because both free
  // functions ignore null.
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature->data(), signature->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

struct IdentityApi::State {
  Server* server;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Feeds both the exp claim of each access token and expires_in; a zero or negative value makes
  // the tokens already expired.
  std::chrono::seconds lifetime{3600};
  std::optional<std::string> answer_email;
  // Only the latest pair is accepted: each issue replaces both tokens, so the previous refresh
  // token and access token stop working.
  std::string access_token, refresh_token;  // the current pair
  std::vector<std::string> secrets;
  std::vector<FakeDevice> devices;
  std::optional<std::string> turn;
  // Copied into each pair when it starts, so a later change leaves pairs already started
  // untouched.
  int pair_pending = 0;
  bool pair_confirmation = false;            // pairs wait for confirm_pair()
  struct Pair {
    std::string code;
    int pending;  // polls still answered 202
    // Set at the start to the opposite of pair_confirmation, and becomes true later through
    // confirm_pair().
    bool confirmed;
  };
  std::map<std::string, Pair> pairs;         // by pair id
  std::vector<std::string> challenges;       // from web sign-in starts
  std::vector<SessionAnswer> answers;
  std::function<void(const SessionAnswer&)> on_answer;
  bool presence_ack = true;
  std::vector<Heartbeat> heartbeats;
  std::vector<WsSessionPtr> presence;

  // Called with the mutex held.
  TokenPairText issue_locked() {
    // exp is in Unix seconds. The header is the 14-byte JSON {"alg":"none"}. A random jti makes
    // two tokens issued in the same second differ, and the third segment is random hex rather than
    // a signature.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                         (SystemClock::now() + lifetime).time_since_epoch()).count();
    const std::string header = base64(reinterpret_cast<const unsigned char*>(R"({"alg":"none"})"), 14, true);
    const std::string claims = json{{"exp", exp}, {"jti", random_hex(8)}}.dump();
    access_token = header + "." + base64(reinterpret_cast<const unsigned char*>(claims.data()), claims.size(), true) +
                   "." + random_hex(16);
    refresh_token = "rt-" + random_hex(16);
    secrets.push_back(access_token);
    secrets.push_back(refresh_token);
    return {access_token, refresh_token};
  }

  Response token_answer_locked(std::optional<std::string> email) {
    TokenPairText pair = issue_locked();
    json body{{"access_token", pair.access_token}, {"refresh_token", pair.refresh_token},
              {"expires_in", lifetime.count() > 0 ? lifetime.count() : 0}};
    if (email) body["email"] = *email;
    return json_response(200, body);
  }

  bool authorised_locked(const Request& request) const {
    // An empty access token means none has been issued yet; without this check a bare "Bearer "
    // header would pass.
    return !access_token.empty() && request.header("authorization") == "Bearer " + access_token;
  }

  void route_device_locked(const std::string& id) {
    // The route stays registered after the device is erased, so a second DELETE for the same id
    // still gets 204.
    server->route("DELETE", "/devices/" + id, [this, id](const Request& request) {
      std::lock_guard lock(mutex);
      if (!authorised_locked(request)) return unauthorized();
      std::erase_if(devices, [&](const FakeDevice& d) { return d.id == id; });
      return Response{204, ""};
    });
  }

  void install() {
    // The wrapper gives each POST handler the lock and a parsed object body, and answers 400
    // before the handler runs when the body is not a JSON object.
    auto post = [this](const std::string& path, auto handler) {
      server->route("POST", path, [this, handler](const Request& request) {
        std::lock_guard lock(mutex);
        auto body = body_object(request);
        if (!body) return json_response(400, {{"error", "invalid body"}});
        return handler(request, *body);
      });
    };
    post("/auth/refresh", [this](const Request&, const json& body) {
      const std::string presented = member(body, "refresh_token");
      // The presented token is recorded even when it is refused, so sweeps also catch a client
      // that leaks a stale refresh token.
      secrets.push_back(presented);
      if (presented.empty() || presented != refresh_token) return json_response(401, {{"error", "invalid refresh token"}});
      return token_answer_locked(answer_email);
    });
    post("/auth/login", [this](const Request&, const json& body) {
      // Any credentials are accepted; the email sent is echoed back in the answer.
      return token_answer_locked(member(body, "email"));
    });
    post("/auth/apple", [this](const Request&, const json& body) {
      secrets.push_back(member(body, "identity_token"));
      return token_answer_locked(std::nullopt);
    });
    for (const char* provider : {"apple", "google"}) {
      const std::string base = std::string("/auth/") + provider + "/web/";
      // Requires code_challenge with method S256, keeps the challenge and redirects (302) to
      // redirect_uri with a fresh code appended.
      server->route("GET", base + "start", [this](const Request& request) {
        std::lock_guard lock(mutex);
        auto it = request.query.find("code_challenge");
        if (it == request.query.end() || request.query.count("code_challenge_method") == 0 ||
            request.query.at("code_challenge_method") != "S256") {
          return json_response(400, {{"error", "S256 code challenge required"}});
        }
        challenges.push_back(it->second);
        const std::string code = "code-" + random_hex(8);
        secrets.push_back(code);
        const std::string callback = request.query.at("redirect_uri") + "?code=" + code;
        return Response{302, callback, "text/plain", {{"location", callback}}};
      });
      post(base + "exchange", [this](const Request&, const json& body) {
        const std::string verifier = member(body, "code_verifier");
        secrets.push_back(member(body, "code"));
        secrets.push_back(verifier);
        // Only the verifier is checked, against every challenge seen so far; the code itself is
        // recorded but never compared.
        if (std::find(challenges.begin(), challenges.end(), s256(verifier)) == challenges.end()) {
          return json_response(400, {{"error", "invalid code verifier"}});
        }
        return token_answer_locked(answer_email);
      });
    }
    post("/auth/pair/start", [this](const Request&, const json&) {
      const std::string id = random_uuid();
      const std::string code = random_hex(3);
      // Whoever holds the pair id and the code can finish the pairing.
      secrets.push_back(id);
      secrets.push_back(code);
      // Example: with pair_pending 2 and no confirmation required, polls answer 202 twice, then
      // the third returns tokens and erases the pair, and a fourth gets 404.
      pairs[id] = Pair{code, pair_pending, !pair_confirmation};
      return json_response(200, {{"pair_id", id}, {"code", code}, {"expires_in", 300}});
    });
    post("/auth/pair/poll", [this](const Request&, const json& body) {
      auto it = pairs.find(member(body, "pair_id"));
      if (it == pairs.end()) return json_response(404, {{"error", "expired"}});
      // An unconfirmed pair still counts its pending polls down, so once it is confirmed only the
      // polls still pending remain.
      if (!it->second.confirmed || it->second.pending > 0) {
        if (it->second.pending > 0) --it->second.pending;
        return Response{202, ""};
      }
      pairs.erase(it);
      return token_answer_locked(answer_email);
    });
    server->route("GET", "/devices", [this](const Request& request) {
      std::lock_guard lock(mutex);
      if (!authorised_locked(request)) return unauthorized();
      json list = json::array();
      for (const auto& device : devices) list.push_back(device_json(device));
      return json_response(200, list);
    });
    post("/devices/register", [this](const Request& request, const json& body) {
      if (!authorised_locked(request)) return unauthorized();
      // A registered device always starts online, and it gets its own DELETE route at once.
      FakeDevice device{random_uuid(), member(body, "display_name"), member(body, "platform"),
                        member(body, "public_key"), member(body, "role"), true};
      devices.push_back(device);
      route_device_locked(device.id);
      return json_response(200, device_json(device));
    });
    server->route("GET", "/turn/credentials", [this](const Request& request) {
      std::lock_guard lock(mutex);
      if (!authorised_locked(request)) return unauthorized();
      if (!turn) return json_response(404, {{"error", "no TURN service"}});
      // The TURN body is returned as set_turn received it, unparsed.
      return Response{200, *turn};
    });
    server->websocket("/presence", WsEndpoint{
        .on_open = [this](const WsSessionPtr& session) {
          std::lock_guard lock(mutex);
          // A missing token is recorded as "". Sessions are never removed from presence, since
          // there is no on_close handler, so the list also holds closed ones.
          secrets.push_back(session->request().query.count("token") ? session->request().query.at("token") : "");
          presence.push_back(session);
          changed.notify_all();
        },
        .on_text = [this](const WsSessionPtr& session, const std::string& text) {
          std::lock_guard lock(mutex);
          // The steady clock time lets tests measure the intervals between heartbeats without
          // wall-clock jumps.
          heartbeats.push_back({session->id(), text, std::chrono::steady_clock::now()});
          if (presence_ack) session->send_text(R"({"type":"ack"})");
          changed.notify_all();
        },
        .on_close = {},
    });
  }

  void route_answer_locked(const std::string& request_id) {
    server->route("POST", "/sessions/" + request_id + "/respond", [this, request_id](const Request& request) {
      std::unique_lock lock(mutex);
      if (!authorised_locked(request)) return unauthorized();
      auto body = body_object(request);
      if (!body) return json_response(400, {{"error", "invalid body"}});
      SessionAnswer answer{request_id, request.body, false};
      auto text = [&](const char* name) {
        auto it = body->find(name);
        return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // The signed message is six newline-separated lines: tag, request id, "true" or "false",
      // control_addr, media_addr and session_key, with absent members as empty lines.
      const std::string message = std::string(kSessionRespondTag) + "\n" + request_id + "\n" +
                                  (body->value("approved", false) ? "true" : "false") + "\n" + text("control_addr") +
                                  "\n" + text("media_addr") + "\n" + text("session_key");
      for (const auto& device : devices) {
        // The answer counts as verified only if a device with the given device_id exists and its
        // key verifies the signature; an unknown device leaves it false.
        if (device.id == text("device_id")) answer.verified = verify_ed25519(device.public_key, message, text("signature"));
      }
      secrets.push_back(text("session_key"));
      answers.push_back(answer);
      auto hook = on_answer;
      // The hook runs after the lock is released, so it may call back into IdentityApi without
      // deadlocking.
      lock.unlock();
      if (hook) hook(answer);
      return Response{204, "", ""};
    });
  }
};

// The routes capture the raw State pointer, so they rely on State living as long as the Server
// keeps serving them.
IdentityApi::IdentityApi(Server& server) : state_(std::make_shared<State>()) {
  state_->server = &server;
  state_->install();
}

IdentityApi::~IdentityApi() = default;

// Replaces the current pair, so tokens a client got from an earlier sign-in stop being accepted.
TokenPairText IdentityApi::issue_tokens() {
  std::lock_guard lock(state_->mutex);
  return state_->issue_locked();
}

void IdentityApi::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->lifetime = lifetime;
}

void IdentityApi::set_answer_email(std::optional<std::string> email) {
  std::lock_guard lock(state_->mutex);
  state_->answer_email = std::move(email);
}

void IdentityApi::add_device(FakeDevice device) {
  std::lock_guard lock(state_->mutex);
  // The DELETE route is registered before the device is stored; both happen under the lock, so no
  // request sees only half of it.
  state_->route_device_locked(device.id);
  state_->devices.push_back(std::move(device));
}

std::vector<FakeDevice> IdentityApi::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

void IdentityApi::set_turn(std::optional<std::string> body) {
  std::lock_guard lock(state_->mutex);
  if (body) {
    const json parsed = json::parse(*body, nullptr, false);
    // Only a string "credential" member of a JSON object is recorded as a secret; the body is
    // stored either way.
    if (parsed.is_object() && parsed.contains("credential") && parsed["credential"].is_string()) {
      state_->secrets.push_back(parsed["credential"].get<std::string>());
    }
  }
  state_->turn = std::move(body);
}

void IdentityApi::set_pair_pending(int polls) {
  std::lock_guard lock(state_->mutex);
  state_->pair_pending = polls;
}

void IdentityApi::set_pair_confirmation(bool required) {
  std::lock_guard lock(state_->mutex);
  state_->pair_confirmation = required;
}

bool IdentityApi::confirm_pair(const std::string& code) {
  std::lock_guard lock(state_->mutex);
  // Codes are only 6 random hex digits, so two pairs can share one; only the first in pair-id
  // order is confirmed.
  for (auto& [id, pair] : state_->pairs) {
    if (pair.code == code) {
      pair.confirmed = true;
      return true;
    }
  }
  return false;
}

std::vector<std::string> IdentityApi::pair_codes() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> codes;
  for (const auto& [id, pair] : state_->pairs) codes.push_back(pair.code);
  return codes;
}

void IdentityApi::on_answer(std::function<void(const SessionAnswer&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->on_answer = std::move(hook);
}

void IdentityApi::expect_answer(const std::string& request_id) {
  std::lock_guard lock(state_->mutex);
  state_->route_answer_locked(request_id);
}

std::vector<SessionAnswer> IdentityApi::answers() const {
  std::lock_guard lock(state_->mutex);
  return state_->answers;
}

void IdentityApi::set_presence_ack(bool ack) {
  std::lock_guard lock(state_->mutex);
  state_->presence_ack = ack;
}

std::vector<Heartbeat> IdentityApi::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

std::vector<WsSessionPtr> IdentityApi::presence_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->presence;
}

bool IdentityApi::wait_heartbeats(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // With a predicate, wait_for returns true at once if the count has already been reached, and
  // false only when the limit expires first.
  return state_->changed.wait_for(lock, limit, [&] { return state_->heartbeats.size() >= count; });
}

bool IdentityApi::wait_presence_sessions(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->presence.size() >= count; });
}

std::vector<std::string> IdentityApi::secrets() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& secret : state_->secrets) {
    // A value of a few characters ("c") would be found in innocent text: a
    // sweep for it proves nothing, so tests use realistic secrets.
    if (secret.size() >= kShortestSweptSecret) out.push_back(secret);
  }
  return out;
}

}  // namespace fake_coordinator
