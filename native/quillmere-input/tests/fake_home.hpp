/*
 * Points HOME at a fresh temporary directory while a FakeHome lives, optionally writing the given
 * text to Library/Preferences/com.apple.symbolichotkeys.plist under it, and on destruction
 * restores the old HOME or unsets it if there was none. hotkeys_plist and hotkey_entry build that
 * text, with the entries concatenated inside the AppleSymbolicHotKeys dictionary.
 */
#pragma once
// A HOME of the test's own, optionally holding a symbolic-hotkeys preferences file.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <quillmere_test/process.hpp>

namespace quillmere_input::testing {

class FakeHome {
 public:
  explicit FakeHome(std::optional<std::string> plist = std::nullopt) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (plist) {
      auto dir = home_.path() / "Library/Preferences";
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "com.apple.symbolichotkeys.plist") << *plist;
    }
    setenv("HOME", home_.path().c_str(), 1);
  }
  // The destructor body runs before members are destroyed, so HOME is restored while home_'s
  // directory still exists.
  ~FakeHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }
  // Gives the path whether or not a plist was written, so a test can match the cannot-open error
  // against it.
  std::string file() const { return (home_.path() / "Library/Preferences/com.apple.symbolichotkeys.plist").string(); }

 private:
  quillmere_test::TempDir home_;
  std::optional<std::string> old_;
};

inline std::string hotkeys_plist(const std::string& entries) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>AppleSymbolicHotKeys</key><dict>)" +
         entries + "</dict></dict></plist>\n";
}

// One entry; `enabled` is the "<key>enabled</key>…" text or empty.
inline std::string hotkey_entry(const std::string& id, const std::string& enabled, const std::string& parameters) {
  return "<key>" + id + "</key><dict>" + enabled + "<key>value</key><dict><key>parameters</key><array>" + parameters +
         "</array><key>type</key><string>standard</string></dict></dict>";
}

}  // namespace quillmere_input::testing
