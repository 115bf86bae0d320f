// The app's identity functions end to end: a private Secret Service, the fake
// coordinator, and the process-wide session. Each case needs a process of its
// own (libsecret keeps its first Secret Service connection, the identity API
// its first session): ctest runs each case alone, and the binary run directly
// runs each selected case in a child process.
#include <gtest/gtest.h>

#include "../../quillmere-identity/tests/support.hpp"
#include "fake_coordinator/identity_api.hpp"
#include "fake_coordinator/server.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_host_core/api/identity.hpp"
#include "quillmere_test/case_per_process.hpp"

#if defined(QM_SANITIZER_DIR)
// Creating a keyring whose password prompt fails makes libsecret leave the
// prompt behind (suppressed in lsan.supp). GLib is built without frame
// pointers, so that leak's stack names libsecret only when unwound slowly.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char* __lsan_default_options() {
  return "suppressions=" QM_SANITIZER_DIR "/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0";
}
#endif

namespace api = quillmere_host_core::api::identity;
namespace fc = fake_coordinator;
using identity_test::run;
using quillmere_identity::token_store::KeyringTokenStorage;
using quillmere_identity::token_store::kKeys;

class IdentityApi : public ::testing::Test {
 protected:
  explicit IdentityApi(
      identity_test::PrivateKeyring::Collections collections = identity_test::PrivateKeyring::Collections::Login)
      : keyring(collections) {}

  void SetUp() override {
    ASSERT_TRUE(keyring.ready());
    server.start();
    url = server.base_url();
  }

  void TearDown() override {
    std::vector<std::string> secrets = coordinator.secrets();
    for (auto key : {"access_token", "refresh_token", "device_private_key"}) {
      if (auto value = KeyringTokenStorage("Quillmere.host").get(key); value && *value) secrets.push_back(**value);
    }
    for (const auto& secret : secrets) {
      for (const auto& record : capture.records()) EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
      for (const auto& text : errors) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }

  template <class T>
  std::string error_of(const api::ApiResult<T>& result) {
    if (result) return "<success>";
    errors.push_back(result.error());
    return result.error();
  }

  std::vector<fc::Request> requests(const std::string& path) const {
    std::vector<fc::Request> out;
    for (auto& request : server.requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }

  identity_test::PrivateKeyring keyring;
  fc::Server server;
  fc::IdentityApi coordinator{server};
  std::optional<std::string> url;
  quillmere_base::log::Capture capture;
  std::vector<std::string> errors;
};

TEST_F(IdentityApi, PairCodeSignsInAfterTwoPendingPollsAndUnknownCodesHaveExpired) {
  coordinator.set_pair_pending(2);
  EXPECT_FALSE(api::is_logged_in(url));  // creates the session: this URL wins from now on
  const std::optional<std::string> elsewhere = "http://127.0.0.1:1";

  auto ticket = run(api::pair_start("My PC", elsewhere));
  ASSERT_TRUE(ticket) << error_of(ticket);
  EXPECT_EQ(ticket->expires_in, 300u);
  EXPECT_EQ(requests("/auth/pair/start").at(0).body, R"({"device_name":"My PC"})");
  std::vector<bool> polls;
  for (int i = 0; i < 3; ++i) {
    auto polled = run(api::pair_poll(ticket->pair_id, elsewhere));
    ASSERT_TRUE(polled) << error_of(polled);
    polls.push_back(*polled);
  }
  EXPECT_EQ(polls, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(api::is_logged_in(std::nullopt));
  EXPECT_EQ(api::stored_email(std::nullopt), "");  // signed in, with no e-mail in the answer

  EXPECT_EQ(error_of(run(api::pair_poll(ticket->pair_id, url))), "expired");
  server.script("POST", "/auth/pair/start", {.status = 500, .body = ""});
  EXPECT_EQ(error_of(run(api::pair_start("My PC", url))), "API error (500): ");
}

// gnome-keyring without a login keyring (fresh and headless sessions): nobody
// can answer the prompt for a new keyring's password, so the values go to the
// keyring's session collection, and the sign-in works.
class WithoutDefaultKeyring : public IdentityApi {
 protected:
  WithoutDefaultKeyring() : IdentityApi(identity_test::PrivateKeyring::Collections::SessionOnly) {}
};

TEST_F(WithoutDefaultKeyring, PairCodeSignInSucceedsAndTheValuesReadBack) {
  auto ticket = run(api::pair_start("My PC", url));
  ASSERT_TRUE(ticket) << error_of(ticket);
  auto polled = run(api::pair_poll(ticket->pair_id, url));
  ASSERT_TRUE(polled) << error_of(polled);
  EXPECT_TRUE(*polled);
  EXPECT_TRUE(api::is_logged_in(url));
  EXPECT_TRUE(capture.contains("no default keyring, and it could not be created"));

  // Read back past the session's cache, from the Secret Service itself.
  KeyringTokenStorage keychain("Quillmere.host");
  for (auto key : {"access_token", "refresh_token", "coordinator_url"}) {
    auto value = keychain.get(key);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_TRUE(value->has_value()) << key;
  }
  EXPECT_EQ(keychain.get("coordinator_url")->value_or(""), *url);
  EXPECT_EQ(keychain.get("email")->value_or("?"), "");
}

TEST_F(IdentityApi, BrowserSignInStoresTheTokensAndACancelSendsNothing) {
  auto start = api::web_sign_in_start(url);
  ASSERT_TRUE(start) << error_of(start);
  EXPECT_EQ(start->callback_scheme, "quillmere-host");
  // The browser: the coordinator's page ends at the redirect with a code.
  auto page = run(quillmere_identity::client::CoordinatorClient(start->url).send(quillmere_identity::client::Method::Get, ""));
  ASSERT_TRUE(page && page->status == 302);
  const std::string callback = page->body;
  ASSERT_TRUE(callback.starts_with("quillmere-host://auth?code=")) << callback;

  auto cancelled = run(api::login_with_google_web("quillmere-host://auth?error=cancelled&code=x", start->code_verifier, url));
  ASSERT_TRUE(cancelled) << error_of(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(requests("/auth/google/web/exchange").empty());
  EXPECT_EQ(error_of(run(api::login_with_apple_web("quillmere-host://auth?error=Cancelled", "v", url))),
            "sign-in failed: Cancelled");
  EXPECT_EQ(error_of(run(api::login_with_apple_web("quillmere-host://auth", "v", url))),
            "sign-in failed: no code in callback");

  coordinator.set_answer_email("web@example.com");
  auto signed_in = run(api::login_with_apple_web(callback, start->code_verifier, url));
  ASSERT_TRUE(signed_in) << error_of(signed_in);
  EXPECT_TRUE(*signed_in);
  const std::string code = callback.substr(callback.find('=') + 1);
  EXPECT_EQ(requests("/auth/apple/web/exchange").at(0).body,
            R"({"code":")" + code + R"(","code_verifier":")" + start->code_verifier + R"("})");
  EXPECT_TRUE(api::is_logged_in(url));
  EXPECT_EQ(api::stored_email(url), "web@example.com");

  auto google = api::google_web_sign_in_start(std::nullopt, std::string());
  EXPECT_TRUE(error_of(google).starts_with("sign-in failed: coordinator URL: "));
}

TEST_F(IdentityApi, AppleAndEmailSignInThenRegisterAndSignOutClearTheSevenValues) {
  const auto nonce = api::apple_nonce();
  auto apple = run(api::login_with_apple("apple-identity-token", nonce.raw_nonce, url));
  ASSERT_TRUE(apple) << error_of(apple);
  EXPECT_EQ(requests("/auth/apple").at(0).body,
            R"({"identity_token":"apple-identity-token","nonce":")" + nonce.raw_nonce + R"("})");
  EXPECT_EQ(api::stored_email(url), "");

  auto email = run(api::login(" Someone@Example.com ", url));
  ASSERT_TRUE(email) << error_of(email);
  EXPECT_EQ(api::stored_email(url), "Someone@Example.com");

  auto id = run(api::register_this_device("Workstation", url));
  ASSERT_TRUE(id) << error_of(id);
  EXPECT_EQ(api::local_device_id(url), *id);
  ASSERT_EQ(coordinator.devices().size(), 1u);
  EXPECT_EQ(coordinator.devices()[0].platform, "linux");
  EXPECT_EQ(coordinator.devices()[0].role, "host");

  std::optional<std::optional<std::string>> forgotten;
  api::set_logout_hook([&](const std::optional<std::string>& account) { forgotten = account; });
  const auto before = server.requests().size();
  auto out = run(api::logout(url));
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_EQ(server.requests().size(), before);  // signing out is local
  EXPECT_EQ(forgotten, std::optional<std::optional<std::string>>(std::optional<std::string>("Someone@Example.com")));
  KeyringTokenStorage keychain("Quillmere.host");
  for (auto key : kKeys) EXPECT_FALSE(keychain.get(key)->has_value()) << key;
  EXPECT_FALSE(api::is_logged_in(url));
  EXPECT_FALSE(api::stored_email(url));
  EXPECT_FALSE(api::local_device_id(url));

  // Signed out: the refused token is the UI's cue to show sign-in again.
  EXPECT_EQ(error_of(run(api::register_this_device("Workstation", url))), "not logged in");
}

QM_CASE_PER_PROCESS_MAIN()
