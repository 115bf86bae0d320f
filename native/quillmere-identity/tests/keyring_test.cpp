// The keychain store on a real Secret Service: a private session bus with
// gnome-keyring, started and stopped by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"
#include "quillmere_identity/token_store.hpp"
#include "support.hpp"

using namespace quillmere_identity::token_store;

// Each test case gets its own PrivateKeyring, built as a member before SetUp runs. SetUp stops the
// test when the daemon never took its bus name or the probe write never succeeded, so a broken
// environment shows up here and not as a store failure.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keyring.ready()) << "gnome-keyring did not come up on the private bus"; }
  identity_test::PrivateKeyring keyring;
};

TEST_F(SecretService, TheSevenValuesRoundTripAndClearAllRemovesThem) {
  KeyringTokenStorage store("Quillmere.host");
  ASSERT_TRUE(store.clear_all());  // nothing stored yet: still a success
  // The values carry non-ASCII text, so the round trip also covers UTF-8 through the keychain.
  for (auto key : kKeys) ASSERT_TRUE(store.set(key, std::string(key) + "-välue ✓")) << key;
  // Setting a key a second time replaces its value: the check below expects only the later email.
  ASSERT_TRUE(store.set("email", "second@example.com"));
  for (auto key : kKeys) {
    auto value = store.get(key);
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(value->value(), key == "email" ? "second@example.com" : std::string(key) + "-välue ✓");
  }
  // Another service name is another set of items.
  EXPECT_FALSE(KeyringTokenStorage("Quillmere.other").get("email")->has_value());
  ASSERT_TRUE(store.clear_all());
  for (auto key : kKeys) EXPECT_FALSE(store.get(key)->has_value()) << key;
  // Removing a key that is already gone still reports success.
  EXPECT_TRUE(store.remove("email"));
}

// The file goes where paths::data_dir() points. app_token_storage("host") copies its values into
// the keychain items of service "Quillmere.host" and deletes the file. The later reads go both
// straight to the keychain and through the returned store.
TEST_F(SecretService, LegacyTokenFileIsMigratedIntoTheKeychainAndDeleted) {
  const auto path = *quillmere_base::paths::data_dir() / "tokens.json";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << R"({"access_token":"at","refresh_token":"rt","email":"a@b.c","device_id":"d"})";
  auto store = app_token_storage("host");
  EXPECT_FALSE(std::filesystem::exists(path));
  KeyringTokenStorage keychain("Quillmere.host");
  EXPECT_EQ(keychain.get("refresh_token")->value(), "rt");
  EXPECT_EQ(store->get("device_id")->value(), "d");
  // A key the file never held stays absent after migration.
  EXPECT_FALSE(store->get("device_private_key")->has_value());
}

// A lone "{" cannot be parsed. The file stays, the failure is logged with the token storage error
// text, and the returned store still accepts writes.
TEST_F(SecretService, UnreadableLegacyFileIsKeptAndLogged) {
  const auto path = *quillmere_base::paths::data_dir() / "tokens.json";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << "{";
  quillmere_base::log::Capture capture;
  auto store = app_token_storage("host");
  ASSERT_TRUE(store->set("email", "still works"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(capture.contains("token migration from tokens.json failed: token storage error: "));
}
