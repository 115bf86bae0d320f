/*
 * Tests log filtering, escaping of outside text, rate limiting, the capture hook and the file
 * logger. The file logger is set up only once per process, so each file scenario runs in a child
 * through EXPECT_EXIT with its own temporary HOME. The parent then reads what the child left.
 */
#include "quillmere_base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quillmere_base/paths.hpp"

using namespace quillmere_base;
using log::Filter;
using log::Level;

TEST(LogFilter, LongestMatchingNameDecidesElseTheBareLevel) {
  // Per these cases, the defaults give Info to the named quillmere targets and Warn to anything
  // else, including the empty target.
  const Filter filter = Filter::parse(log::kDefaultFilter);
  struct Case {
    const char* target;
    Level level;
  };
  for (const Case& c : {Case{"quillmere_host_core::api::host", Level::Info},
                        Case{"quillmere_network::media", Level::Info}, Case{"libnice", Level::Warn},
                        Case{"", Level::Warn}}) {
    EXPECT_EQ(filter.level_for(c.target), c.level) << c.target;
  }
  EXPECT_TRUE(filter.passes(Level::Info, "quillmere_host_core::api::host"));
  EXPECT_FALSE(filter.passes(Level::Info, "reqwest::connect"));
}

TEST(LogFilter, LaterDirectivesReplaceEarlierOnesAndMalformedOnesAreSkipped) {
  const Filter base = Filter::parse(log::kDefaultFilter);
  // A bare level replaces only the fallback; named entries from the base stay.
  EXPECT_EQ(Filter::parse("debug", base).level_for("other"), Level::Debug);
  EXPECT_EQ(Filter::parse("debug", base).level_for("quillmere_network"), Level::Info);

  const Filter traced = Filter::parse("quillmere_network=trace", base);
  EXPECT_EQ(traced.level_for("quillmere_network::signaling"), Level::Trace);
  EXPECT_EQ(traced.level_for("quillmere_capture::pipeline"), Level::Info);
  EXPECT_EQ(traced.level_for("other"), Level::Warn);

  // The empty name, the unknown level and the empty directive are skipped; only
  // quillmere_codec=error takes effect.
  const Filter broken = Filter::parse("=info,quillmere=loud,,quillmere_codec=error", base);
  EXPECT_EQ(broken.level_for("quillmere_capture"), Level::Info);
  EXPECT_EQ(broken.level_for("quillmere_codec::h264"), Level::Error);
}

TEST(LogPeerText, EscapesControlCharactersAndBoundsLength) {
  // The newline and byte 0x01 become escapes, and the backslash is doubled.
  EXPECT_EQ(log::peer_text("key\n\x01\\id"), "key\\n\\x01\\\\id");
  EXPECT_EQ(log::peer_text(std::string(300, 'a'), 10), std::string(10, 'a') + "…");
  // With max_bytes 4 the fourth byte starts the second character, which is dropped whole.
  EXPECT_EQ(log::peer_text("가나다", 4), "가…");  // never half a character
}

TEST(LogRateLimit, AllowsOncePerIntervalAndCountsWhatItHeldBack) {
  using namespace std::chrono_literals;
  log::RateLimit limit(1s);
  const std::chrono::steady_clock::time_point t0{};
  // First call: nothing has been held back yet.
  EXPECT_EQ(limit.allow(t0), 0u);
  EXPECT_FALSE(limit.allow(t0 + 500ms));
  EXPECT_FALSE(limit.allow(t0 + 999ms));
  // Exactly one interval later the call is allowed, and it reports the two held-back calls.
  EXPECT_EQ(limit.allow(t0 + 1s), 2u);
}

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path temp_home(const char* name) {
  // The process id keeps concurrent runs apart, and the folder is emptied so leftovers do not
  // count.
  auto home = std::filesystem::temp_directory_path() / fmt::format("qm-log-{}-{}", name, getpid());
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  return home;
}

}  // namespace

// Each scenario runs in a child process: the file logger is set up once per process.
TEST(LogFile, InfoLinesOfOurTargetsLandInHostLogOthersAreFiltered) {
  const auto home = temp_home("file");
  // The child clears XDG_STATE_HOME and QUILLMERE_LOG, so the file lands under
  // HOME/.local/state/quillmere with default filtering; exit code 2 means no logger was installed.
  EXPECT_EXIT(
      {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        unsetenv("QUILLMERE_LOG");
        if (!log::init_file_logging(paths::log_file())) std::exit(2);
        log::Logger("quillmere_host_core::api::host").info("hosting started on {}", "lan");
        log::Logger("libnice::agent").info("platform chatter");
        log::Logger("quillmere_network::media").debug("too verbose");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  const std::string text = read_file(home / ".local/state/quillmere/host.log");
  // Two spaces: the level is padded to five characters, then separated from the target.
  EXPECT_NE(text.find("INFO  quillmere_host_core::api::host] hosting started on lan"), std::string::npos) << text;
  // libnice falls to the Warn fallback, and debug is below Info for quillmere_network.
  EXPECT_EQ(text.find("platform chatter"), std::string::npos);
  EXPECT_EQ(text.find("too verbose"), std::string::npos);
}

TEST(LogFile, FilterVariableAddsDirectivesAndTheFileIsAppended) {
  const auto home = temp_home("env");
  // Two separate children write the same file; both lines being there shows it is appended to, not
  // replaced.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EXIT(
        {
          setenv("HOME", home.c_str(), 1);
          unsetenv("XDG_STATE_HOME");
          setenv("QUILLMERE_LOG", "quillmere_network=trace", 1);
          log::init_file_logging(paths::log_file());
          log::init_file_logging(paths::log_file());  // a second call changes nothing
          log::Logger("quillmere_network::signaling").trace("trace line {}", run);
          log::Logger("quillmere_capture::pipeline").debug("hidden debug");
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
  }
  const std::string text = read_file(home / ".local/state/quillmere/host.log");
  EXPECT_NE(text.find("trace line 0"), std::string::npos);
  EXPECT_NE(text.find("trace line 1"), std::string::npos);
  // QUILLMERE_LOG raised only quillmere_network; quillmere_capture stays at Info.
  EXPECT_EQ(text.find("hidden debug"), std::string::npos);
}

TEST(LogFile, WithHomeUnsetNothingIsWrittenEvenAfterHomeIsSetLater) {
  const auto home = temp_home("unset");
  // The first call fails for lack of HOME and uses up the one-time setup, so setting HOME later
  // changes nothing and no folder is made.
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        if (log::init_file_logging(paths::log_file())) std::exit(2);
        setenv("HOME", home.c_str(), 1);
        if (log::init_file_logging(paths::log_file())) std::exit(3);
        log::Logger("quillmere_host_core::api::host").error("must go nowhere");
        std::exit(log::enabled(Level::Error, "quillmere_host_core") ? 4 : 0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::is_empty(home));
}

TEST(LogFile, AFileInTheWayOfTheFolderMeansNoLogging) {
  const auto home = temp_home("blocked");
  std::filesystem::create_directories(home / ".local");
  // A regular file where the state folder belongs makes creating the quillmere folder inside it
  // fail.
  std::ofstream(home / ".local/state") << "not a folder";
  EXPECT_EXIT(
      {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        std::exit(log::init_file_logging(paths::log_file()) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// What the log holds (e-mails, viewer names, typed keys at debug level) is the
// user's alone, whatever the umask and whatever an older run left behind.
TEST(LogFile, TheFolderAndFileAreTheUsersAloneAndTheFileIsNotInherited) {
  const auto home = temp_home("private");
  const auto folder = home / ".local/state/quillmere";
  // Runs once on a fresh home and once over a folder and file left with wider modes.
  for (const bool left_behind : {false, true}) {
    SCOPED_TRACE(left_behind ? "an older run's folder 0755 and file 0644" : "a fresh home");
    std::filesystem::remove_all(home / ".local");
    if (left_behind) {
      std::filesystem::create_directories(folder);
      chmod(folder.c_str(), 0755);
      std::ofstream(folder / "host.log") << "an older line\n";
      chmod((folder / "host.log").c_str(), 0644);
    }
    // umask 022 alone would give 0755 and 0644; the checks below require 0700 and 0600.
    EXPECT_EXIT(
        {
          umask(022);
          setenv("HOME", home.c_str(), 1);
          unsetenv("XDG_STATE_HOME");
          if (!log::init_file_logging(paths::log_file())) std::exit(2);
          log::Logger("quillmere_host_core::api::host").info("hosting started");
          // Every descriptor on the log file closes on exec.
          for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // Only descriptors whose /proc link names the log file are checked.
            if (std::filesystem::read_symlink(fd.path(), ec) != paths::log_file()) continue;
            if (!(fcntl(std::stoi(fd.path().filename()), F_GETFD) & FD_CLOEXEC)) std::exit(3);
          }
          std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const auto mode = [](const std::filesystem::path& p) {
      struct stat st {};
      stat(p.c_str(), &st);
      // Permission bits in octal, e.g. "700".
      return fmt::format("{:o}", st.st_mode & 07777);
    };
    EXPECT_EQ(mode(folder), "700");
    EXPECT_EQ(mode(folder / "host.log"), "600");
    const std::string text = read_file(folder / "host.log");
    EXPECT_NE(text.find("hosting started"), std::string::npos) << text;
    // Old content survives because the file is opened for append, not recreated.
    EXPECT_EQ(text.find("an older line") != std::string::npos, left_behind) << text;
  }
}

// A Capture enables every level, so this trace line is recorded whatever the filter says.
TEST(LogCapture, SeesEveryLevelWithoutAFileLogger) {
  log::Capture capture;
  log::Logger("quillmere_identity::client").trace("refreshing for {}", "user@example.com");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].target, "quillmere_identity::client");
  EXPECT_TRUE(capture.contains("user@example.com"));
}
