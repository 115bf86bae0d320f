// The trust lists as files: what a hand-edited or older file reads as, what an
// add rewrites, what sign-out leaves behind, and that adds racing a sign-out
// lose nothing.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quillmere_base/log.hpp"
#include "quillmere_host_core/api/trust_store.hpp"
#include "quillmere_test/process.hpp"

namespace sa = quillmere_host_core::api::session_approval;
using quillmere_identity::Uuid;

namespace {

// The parse result is dereferenced unchecked; only the literal ids below are passed.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

// Binary mode keeps carriage returns, so comparisons see exactly the bytes the store wrote.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Binary mode writes the CRLF and Unicode bytes of a case unchanged.
void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  quillmere_test::TempDir dir;
  // Members are initialized in declaration order, so dir exists before the stores take its path.
  // The folder itself is only created in SetUp, after the stores are built.
  sa::TrustStores stores{dir.path() / "quillmere"};
  std::filesystem::path devices = dir.path() / "quillmere" / "trusted_devices";
  std::filesystem::path accounts = dir.path() / "quillmere" / "trusted_accounts";
  quillmere_base::log::Capture log;

  void SetUp() override { std::filesystem::create_directories(dir.path() / "quillmere"); }
};

constexpr std::string_view kA = "0b4e7f7e-2f1c-4b6a-9a51-1f0d2c3b4a59";
constexpr std::string_view kB = "7d9c1e22-5a0f-4c3e-8b7d-6e5f4a3b2c1d";

}  // namespace

// An upper-case id with a trailing blank and CRLF still matches kA, and the line of ordinary words
// is dropped. The next add rewrites the file as lower-case ids, one per line, ending in LF.
TEST_F(TrustStoreTest, AHandEditedDeviceListMatchesAndIsRewrittenCanonicallyByTheNextAdd) {
  write(devices, "0B4E7F7E-2F1C-4B6A-9A51-1F0D2C3B4A59 \r\nsome ordinary words\r\n\n");
  EXPECT_EQ(stores.match(std::nullopt, id(kA)), sa::TrustMatch::Device);
  EXPECT_EQ(stores.match(std::nullopt, id(kB)), std::nullopt);

  stores.add_device(id(kB));
  EXPECT_EQ(read(devices), std::string(kA) + "\n" + std::string(kB) + "\n");
  EXPECT_TRUE(log.contains(fmt::format("device {} trusted for future sessions", kB)));

  struct stat info {};
  ASSERT_EQ(::stat(devices.c_str(), &info), 0);
  // The rewritten list is readable and writable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the list is left in the folder: no temp file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(devices.parent_path()), {}), 1);
}

TEST_F(TrustStoreTest, TheSignedInAccountMatchesWhateverCaseAndBlanksTheFileHolds) {
  write(accounts, "  Owner@Example.COM\n");
  // The account file's blanks and case and the queried e-mail's blanks and case are all normalized
  // before comparing.
  EXPECT_EQ(stores.match(std::string("owner@example.com"), id(kA)), sa::TrustMatch::Account);
  EXPECT_EQ(stores.match(std::string(" OWNER@example.com "), id(kA)), sa::TrustMatch::Account);
  EXPECT_EQ(stores.match(std::string("other@example.com"), id(kA)), std::nullopt);

  // Account first: a device listed as well still reports the account.
  stores.add_device(id(kA));
  EXPECT_EQ(stores.match(std::string("owner@example.com"), id(kA)), sa::TrustMatch::Account);
  EXPECT_EQ(stores.match(std::nullopt, id(kA)), sa::TrustMatch::Device);
}

// Lines typed or pasted by people carry more than ASCII blanks: any Unicode
// white space around an entry is trimmed, in the files and in what is compared.
TEST_F(TrustStoreTest, UnicodeWhiteSpaceAroundEntriesIsTrimmed) {
  // Each case rewrites the whole file, so every case must read back as exactly kA.
  const struct {
    const char* what;
    std::string line;
  } devices_cases[] = {
      {"no-break space after", std::string(kA) + "\u00A0"},
      {"ideographic space before", "\u3000" + std::string(kA)},
      {"line separator and em space", "\u2028" + std::string(kA) + "\u2003\r"},
  };
  for (const auto& c : devices_cases) {
    SCOPED_TRACE(c.what);
    write(devices, c.line + "\n");
    EXPECT_EQ(stores.devices(), (std::vector<Uuid>{id(kA)}));
  }

  write(accounts, "\u3000Owner@Example.com\u00A0\n");
  EXPECT_EQ(stores.accounts(), (std::vector<std::string>{"owner@example.com"}));
  // A narrow no-break space on the queried e-mail is trimmed too.
  EXPECT_EQ(stores.match(std::string("owner@example.com\u202F"), id(kB)), sa::TrustMatch::Account);

  const struct {
    std::string_view email;
    std::optional<std::string> normalized;
  } normalize_cases[] = {
      {"owner@example.com\u00A0", "owner@example.com"},
      {"\u3000\u2009OWNER@example.com ", "owner@example.com"},
      {"\u00A0\u3000 \t", std::nullopt},
      {"\u200Bowner@example.com", "\u200Bowner@example.com"},  // a zero-width space is no white space
  };
  // normalize_account trims Unicode white space and lower-cases; a string of blanks alone gives
  // nullopt.
  for (const auto& c : normalize_cases) EXPECT_EQ(sa::normalize_account(c.email), c.normalized) << c.email;

  // An e-mail of blanks alone adds nothing.
  std::filesystem::remove(accounts);
  stores.add_account("\u3000\u00A0");
  EXPECT_FALSE(std::filesystem::exists(accounts));
}

TEST_F(TrustStoreTest, AnAddThatChangesNothingLeavesTheFileAlone) {
  stores.add_account("  Owner@Example.com ");
  EXPECT_EQ(read(accounts), "owner@example.com\n");
  EXPECT_TRUE(log.contains("account owner@example.com trusted for future sessions"));
  const auto written = std::filesystem::last_write_time(accounts);
  const auto lines = log.records().size();

  // These adds change nothing: the same account in a different case, a blank account, and a
  // repeated device. Only the first device add writes its file and logs.
  stores.add_account("OWNER@example.com");
  stores.add_account("   ");
  stores.add_device(id(kA));
  stores.add_device(id(kA));
  EXPECT_EQ(std::filesystem::last_write_time(accounts), written);
  EXPECT_EQ(read(accounts), "owner@example.com\n");
  EXPECT_EQ(log.records().size(), lines + 1);  // only the first device add logs
}

TEST_F(TrustStoreTest, UnreadableListsAreEmptyAndAFailedWriteIsLogged) {
  // One undecodable line empties the whole list; the valid kA line before it is lost too.
  write(devices, std::string(kA) + "\n\xff\xfe\n");
  EXPECT_TRUE(stores.devices().empty());

  // Without a folder, adds and sign-out do nothing, and nothing matches.
  sa::TrustStores nowhere(std::nullopt);
  nowhere.add_device(id(kA));
  nowhere.clear_for_logout(std::string("owner@example.com"));
  EXPECT_TRUE(nowhere.devices().empty());
  EXPECT_EQ(nowhere.match(std::string("owner@example.com"), id(kA)), std::nullopt);

  // A plain file where the folder should be.
  write(dir.path() / "blocked", "");
  sa::TrustStores blocked(dir.path() / "blocked");
  // The save fails because the folder path is a plain file, and the failure is logged with the
  // account named.
  blocked.add_account("owner@example.com");
  EXPECT_TRUE(log.contains("could not save trusted account owner@example.com: "));
}

// Sign-out always deletes the device list. It removes only the signing-out account, matched
// without regard to case, and deletes the account file once it is empty. Signing out as nullopt or
// as blanks leaves the accounts untouched.
TEST_F(TrustStoreTest, SignOutForgetsItsAccountAndEveryDevice) {
  struct Case {
    std::string accounts_before;
    std::optional<std::string> signing_out;
    std::optional<std::string> accounts_after;  // none: the file is gone
  };
  const Case cases[] = {
      {"owner@example.com\n", "Owner@Example.com", std::nullopt},
      {"owner@example.com\nother@example.com\n", "owner@example.com", "other@example.com\n"},
      {"owner@example.com\n", std::nullopt, "owner@example.com\n"},
      {"owner@example.com\n", "   ", "owner@example.com\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accounts_before + " / " + c.signing_out.value_or("<none>"));
    write(accounts, c.accounts_before);
    stores.add_device(id(kA));
    stores.clear_for_logout(c.signing_out);
    EXPECT_FALSE(std::filesystem::exists(devices));
    if (c.accounts_after) {
      EXPECT_EQ(read(accounts), *c.accounts_after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(accounts));
    }
  }
  // A sign-out with both files already gone must log no warning, and nor may anything earlier in
  // the test.
  stores.clear_for_logout(std::string("owner@example.com"));  // nothing left to delete
  for (const auto& record : log.records()) EXPECT_NE(record.level, quillmere_base::log::Level::Warn) << record.message;
}

// Four threads add 25 distinct accounts each while one sign-out removes the account that is
// leaving. All 100 adds must survive, and no rewrite may bring the removed account back.
TEST_F(TrustStoreTest, AddsRacingASignOutLoseNoEntryAndRestoreNone) {
  write(accounts, "leaving@example.com\n");
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) stores.add_account(fmt::format("user{}-{}@example.com", w, i));
    });
  }
  threads.emplace_back([&] { stores.clear_for_logout(std::string("leaving@example.com")); });
  for (auto& thread : threads) thread.join();

  const auto listed = stores.accounts();
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(std::ranges::count(listed, std::string("leaving@example.com")), 0);
}
