// Where the sign-in callback's socket goes: the runtime folder only when it is
// the user's own, else the state folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "quillmere_test/process.hpp"

#include "web_auth.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere_shell::default_auth_callback_socket;

// Uses lstat, so a symlink reports its own mode, not its target's; the permission bits, sticky bit
// included, come back in octal without a leading zero, e.g. 01777 gives "1777" and 0700 gives
// "700".
std::string mode_of(const fs::path& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return fmt::format("{:o}", st.st_mode & 07777);
}

// Puts the variables back as the test found them.
struct SavedEnv {
  // Each variable keeps its value, or nullopt when it was unset, so the destructor can unset it
  // instead of setting it to an empty string.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  SavedEnv() {
    for (const char* name : {"HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = getenv(name);
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (const auto& [name, value] : saved) value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
};

TEST(RuntimeFolder, OnlyAFolderOfTheUsersOwnHoldsTheSignInSocket) {
  const SavedEnv saved;
  // in_runtime picks the expected socket: runtime/quillmere/auth-callback when true, else
  // state/quillmere/auth-callback under the case's home.
  const struct {
    const char* what;
    std::function<void(const fs::path& runtime, const fs::path& home)> prepare;
    bool in_runtime;
  } cases[] = {
      {"the user's own (0700)", [](const fs::path&, const fs::path&) {}, true},
      {"shared with everyone (1777)", [](const fs::path& r, const fs::path&) { chmod(r.c_str(), 01777); }, false},
      {"readable by others (0755)", [](const fs::path& r, const fs::path&) { chmod(r.c_str(), 0755); }, false},
      {"a link to a private folder",
       [](const fs::path& r, const fs::path& home) {
         // The runtime path becomes a link to a 0700 folder; the target is private, yet the state
         // folder is expected.
         fs::remove(r);
         fs::create_directory(home / "elsewhere");
         chmod((home / "elsewhere").c_str(), 0700);
         fs::create_symlink(home / "elsewhere", r);
       },
       false},
      {"its quillmere folder a link to another",
       [](const fs::path& r, const fs::path& home) {
         // Only the quillmere subfolder is a link; the runtime folder itself stays a real 0700
         // folder.
         fs::create_directory(home / "planted");
         fs::create_symlink(home / "planted", r / "quillmere");
       },
       false},
      {"its quillmere folder left 0755 by an older run",
       [](const fs::path& r, const fs::path&) {
         // This case still expects the runtime folder, and the check on the parent's mode expects
         // it back at 700 afterwards.
         fs::create_directory(r / "quillmere");
         chmod((r / "quillmere").c_str(), 0755);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home per case, so folders and links from one case cannot reach the next.
    quillmere_test::TempDir home;  // 0700
    const fs::path runtime = home.path() / "run";
    fs::create_directory(runtime);
    chmod(runtime.c_str(), 0700);
    c.prepare(runtime, home.path());
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const auto socket = default_auth_callback_socket();
    ASSERT_TRUE(socket);
    const fs::path expected =
        c.in_runtime ? runtime / "quillmere" / "auth-callback" : home.path() / "state" / "quillmere" / "auth-callback";
    EXPECT_EQ(*socket, expected);
    EXPECT_EQ(mode_of(socket->parent_path()), "700");
  }

  quillmere_test::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_auth_callback_socket(), home.path() / "state" / "quillmere" / "auth-callback");
  // XDG_STATE_HOME is still set here, yet without HOME no socket path is returned.
  unsetenv("HOME");
  EXPECT_EQ(default_auth_callback_socket(), std::nullopt);
}

}  // namespace
