/*
 * Tests the environment switch, the XDG paths with and without HOME, and the split between a
 * thread's full name and its short OS name. Variables are set and unset in the test process
 * itself, so each test sets every variable it relies on.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "quillmere_base/env.hpp"
#include "quillmere_base/paths.hpp"
#include "quillmere_base/thread_name.hpp"

using namespace quillmere_base;

TEST(EnvSwitch, OffOnlyWhenExactlyZero) {
  struct Case {
    const char* value;
    bool on;
  };
  // Empty, padded and word values all count as on; only the exact "0" is off.
  for (const Case& c : {Case{nullptr, true}, Case{"", true}, Case{"0", false}, Case{"00", true},
                        Case{" 0", true}, Case{"false", true}, Case{"1", true}}) {
    if (c.value) {
      setenv("QM_TEST_SWITCH", c.value, 1);
    } else {
      unsetenv("QM_TEST_SWITCH");
    }
    EXPECT_EQ(env::switch_on("QM_TEST_SWITCH"), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST(Paths, DeriveFromHomeAndHonourAbsoluteXdgOverrides) {
  setenv("HOME", "/home/ada", 1);
  unsetenv("XDG_STATE_HOME");
  unsetenv("XDG_DATA_HOME");
  // A relative override is ignored and the HOME fallback is used.
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  EXPECT_EQ(paths::log_file().value(), "/home/ada/.local/state/quillmere/host.log");
  EXPECT_EQ(paths::data_dir().value(), "/home/ada/.local/share/quillmere");
  EXPECT_EQ(paths::config_dir().value(), "/home/ada/.config/quillmere");
  setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_EQ(paths::log_file().value(), "/var/tmp/state/quillmere/host.log");
}

TEST(Paths, NothingWhenHomeIsUnset) {
  unsetenv("HOME");
  // An absolute XDG_STATE_HOME does not help without HOME.
  setenv("XDG_STATE_HOME", "/var/tmp/state", 1);
  EXPECT_FALSE(paths::state_dir());
  EXPECT_FALSE(paths::data_dir());
  EXPECT_FALSE(paths::config_dir());
  EXPECT_FALSE(paths::runtime_dir());
  EXPECT_FALSE(paths::log_file());
}

TEST(ThreadName, OsNameIsShortFullNameKeptForLogs) {
  EXPECT_EQ(short_thread_name("quillmere-capture"), "qm-capture");
  EXPECT_EQ(short_thread_name("quillmere-audio-bridge"), "qm-audio-bridge");
  EXPECT_EQ(short_thread_name("quillmere-sleep-watch-long"), "qm-sleep-watch-");
  set_thread_name("quillmere-audio-bridge");
  EXPECT_EQ(thread_name(), "quillmere-audio-bridge");
  // 16 bytes: a 15-character name plus its terminator.
  char os_name[16] = {};
  pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  EXPECT_STREQ(os_name, "qm-audio-bridge");
}
