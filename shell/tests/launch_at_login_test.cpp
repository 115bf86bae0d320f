/*
 * Tests the launch-at-login channel and start-up auto-registration against an autostart desktop
 * entry in a temporary folder. Fixture puts the entry in one of four states.
 * register_launch_at_login answers status, isEnabled, setEnabled and openSystemSettings on a
 * channel. auto_register_login_item_if_needed decides whether to create the entry from three
 * things: the executable's location, the item's status and the kLoginItemAutoRegisteredKey flag.
 * Once the flag is set, later starts leave the entry alone.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <fstream>
#include <sstream>

#include "launch_at_login.hpp"
#include "qt_test_support.hpp"
#include "quillmere_test/process.hpp"

namespace {

using namespace quillmere_channels;
using namespace quillmere_shell;
using quillmere_shell::testing::call;
using quillmere_test::TempDir;
namespace fs = std::filesystem;

// Whole file as text, so tests can check exact lines of the entry.
std::string read(const fs::path& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// A login item in a temporary config folder, in one of the states a user can leave it in.
enum class Start { NoFile, Enabled, HiddenByUser, NoConfigFolder };

// dir is declared first because entry, executable and settings are built from its path. The
// executable path is only named in the entry and is never created.
struct Fixture {
  TempDir dir;
  fs::path entry = dir.path() / "autostart" / "quillmere-host.desktop";
  fs::path executable = dir.path() / "bin" / "quillmere_host";
  Settings settings{QString::fromStdString((dir.path() / "host.conf").string())};
  std::unique_ptr<LoginItem> item;

  explicit Fixture(Start start) {
    // NoConfigFolder gives the item no entry path at all. Enabled registers through the item
    // itself. HiddenByUser writes an entry by hand, with Hidden=true and a different Exec.
    item = make_autostart_item(start == Start::NoConfigFolder ? std::nullopt : std::optional(entry), executable);
    if (start == Start::Enabled) {
      EXPECT_TRUE(item->register_item());
    }
    if (start == Start::HiddenByUser) {
      fs::create_directories(entry.parent_path());
      std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/old/quillmere_host\nHidden=true\n";
    }
  }
};

TEST(LaunchAtLoginChannel, StatusAndSetEnabledFollowTheTable) {
  struct Case {
    Start start;
    const char* status;
    QVariant arguments;
    MethodReply answer;
    bool file_after;
  };
  const auto enabled = [](QVariant v) { return QVariantMap{{"enabled", v}}; };
  const MethodReply bad_args = MethodError{"bad_args", "enabled bool required"};
  // In the HiddenByUser cases status reads notRegistered, yet setEnabled(false) leaves the
  // hand-written file in place. With no config folder, disabling succeeds and enabling is an
  // error. Any enabled value that is not a bool, including 1, "yes", an empty map or no arguments,
  // gets bad_args and leaves the file as it was.
  for (const Case& c : {
           Case{Start::NoFile, "notRegistered", enabled(true), QVariant(true), true},
           Case{Start::NoFile, "notRegistered", enabled(false), QVariant(false), false},
           Case{Start::Enabled, "enabled", enabled(true), QVariant(true), true},
           Case{Start::Enabled, "enabled", enabled(false), QVariant(false), false},
           Case{Start::HiddenByUser, "notRegistered", enabled(true), QVariant(true), true},
           Case{Start::HiddenByUser, "notRegistered", enabled(false), QVariant(false), true},
           Case{Start::NoConfigFolder, "notFound", enabled(false), QVariant(false), false},
           Case{Start::NoConfigFolder, "notFound", enabled(true),
                MethodError{"launch_at_login", "no autostart folder (HOME is not set)"}, false},
           Case{Start::NoFile, "notRegistered", enabled("yes"), bad_args, false},
           Case{Start::NoFile, "notRegistered", QVariantMap{}, bad_args, false},
           Case{Start::NoFile, "notRegistered", QVariant(), bad_args, false},
           Case{Start::Enabled, "enabled", enabled(1), bad_args, true},
       }) {
    Fixture f(c.start);
    Messenger messenger;
    MethodChannel channel(messenger, Side::Host, kLaunchAtLoginChannel);
    // The opener always reports success. The last argument is the folder that openSystemSettings
    // opens.
    register_launch_at_login(channel, *f.item, f.settings, [](const QUrl&) { return true; }, f.entry.parent_path());
    const std::string label = std::string(c.status) + " " + c.arguments.toMap().value("enabled").toString().toStdString();

    EXPECT_EQ(call(messenger, kLaunchAtLoginChannel, "status"), MethodReply(QVariant(QString(c.status)))) << label;
    EXPECT_EQ(call(messenger, kLaunchAtLoginChannel, "isEnabled"),
              MethodReply(QVariant(QString(c.status) == "enabled")))
        << label;
    EXPECT_EQ(call(messenger, kLaunchAtLoginChannel, "setEnabled", c.arguments), c.answer) << label;
    EXPECT_EQ(fs::exists(f.entry), c.file_after) << label;
    // Every well-formed choice becomes the user's, even a refused one.
    const bool well_formed = c.arguments.toMap().value("enabled").typeId() == QMetaType::Bool;
    // In the bad_args cases the flag is never written, so toBool reads false.
    EXPECT_EQ(f.settings.value(kLoginItemAutoRegisteredKey).toBool(), well_formed) << label;
  }
}

TEST(LaunchAtLoginChannel, TheEntryRunsThisExecutableByItsAbsolutePath) {
  Fixture f(Start::NoFile);
  ASSERT_TRUE(f.item->register_item());
  const std::string text = read(f.entry);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  // The Exec line holds the executable's absolute path in double quotes.
  EXPECT_NE(text.find("Exec=\"" + f.executable.string() + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(f.item->status(), LoginItemStatus::Enabled);

  // A '%' in the path is doubled so it is not read as a field code.
  EXPECT_EQ(desktop_exec_value("/opt/My Apps/100%/quillmere_host"), "\"/opt/My Apps/100%%/quillmere_host\"");
  EXPECT_EQ(desktop_exec_value("/opt/a\"b$c`d\\e"), "\"/opt/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\"");
}

TEST(LaunchAtLoginChannel, OpenSystemSettingsOpensTheAutostartFolderAndUnknownMethodsAreNotImplemented) {
  Fixture f(Start::NoFile);
  Messenger messenger;
  MethodChannel channel(messenger, Side::Host, kLaunchAtLoginChannel);
  std::vector<QUrl> opened;
  register_launch_at_login(channel, *f.item, f.settings, [&](const QUrl& url) {
    opened.push_back(url);
    return true;
  }, f.entry.parent_path());
  EXPECT_EQ(call(messenger, kLaunchAtLoginChannel, "openSystemSettings"), MethodReply(QVariant()));
  ASSERT_EQ(opened.size(), 1u);
  // The folder is opened as a file URL and exists after the call, although the NoFile fixture had
  // not made it.
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(f.entry.parent_path().string())));
  EXPECT_TRUE(fs::is_directory(f.entry.parent_path()));
  // Only setEnabled changes the state; "enable" is not one of the channel's methods.
  EXPECT_EQ(call(messenger, kLaunchAtLoginChannel, "enable"), MethodReply(NotImplemented{}));
}

TEST(LoginItemAutoRegistration, PathStatusAndFlagDecideTheEntryAndTheLogLine) {
  enum class Where { Installed, BuildTree, RemovableDisk };
  struct Case {
    Where where;
    Start start;
    bool flag;
    bool file_after;
    bool flag_after;
    const char* line;
  };
  const char* registered = "Registered as macOS Login Item (SMAppService.mainApp)";
  for (const Case& c : {
           // Traced through the rows: an installed executable with no entry and no flag gets the
           // entry, the flag and one log line. With the flag already set, nothing is created. A
           // removable-disk executable never gains an entry or the flag, though an existing entry
           // stays.
           Case{Where::Installed, Start::NoFile, false, true, true, registered},
           Case{Where::Installed, Start::NoFile, true, false, true, ""},  // the user switched it off
           Case{Where::Installed, Start::Enabled, false, true, true, ""},
           Case{Where::Installed, Start::HiddenByUser, true, false, true, ""},
           Case{Where::BuildTree, Start::NoFile, false, false, false, ""},
           Case{Where::RemovableDisk, Start::NoFile, false, false, false, ""},
           Case{Where::RemovableDisk, Start::Enabled, false, true, false, ""},
       }) {
    Fixture f(c.start);
    if (c.flag) f.settings.set_value(kLoginItemAutoRegisteredKey, true);
    fs::path executable = f.executable;
    // A build tree is modelled by a CMakeCache.txt in the folder above the executable's own.
    if (c.where == Where::BuildTree) {
      fs::create_directories(f.dir.path() / "build" / "shell");
      std::ofstream(f.dir.path() / "build" / "CMakeCache.txt") << "";
      executable = f.dir.path() / "build" / "shell" / "quillmere_host";
    }
    // This path is never created; its location alone decides the case.
    if (c.where == Where::RemovableDisk) executable = "/media/owner/USB/quillmere_host";
    std::vector<QString> lines;
    auto_register_login_item_if_needed(executable, *f.item, f.settings, [&](const QString& l) { lines.push_back(l); });
    const std::string label = std::to_string(static_cast<int>(c.where)) + "/" + std::to_string(static_cast<int>(c.start)) +
                              "/" + std::to_string(c.flag);
    EXPECT_EQ(f.item->status() == LoginItemStatus::Enabled, c.file_after) << label;
    EXPECT_EQ(f.settings.value(kLoginItemAutoRegisteredKey).toBool(), c.flag_after) << label;
    // An empty line in the table means no log line is expected.
    if (*c.line) {
      ASSERT_EQ(lines.size(), 1u) << label;
      EXPECT_EQ(lines[0], c.line) << label;
    } else {
      EXPECT_TRUE(lines.empty()) << label;
    }
  }
}

TEST(LoginItemAutoRegistration, AFailureIsLoggedAndTriedAgainAtTheNextStart) {
  TempDir dir;
  // A plain file named autostart stands where the folder must go, so creating the entry fails. The
  // failure is logged with that path, and the flag stays unset so the next start tries again.
  std::ofstream(dir.path() / "autostart") << "a file where the folder should be";
  Settings settings{QString::fromStdString((dir.path() / "host.conf").string())};
  auto item = make_autostart_item(dir.path() / "autostart" / "quillmere-host.desktop", dir.path() / "quillmere_host");
  std::vector<QString> lines;
  auto_register_login_item_if_needed(dir.path() / "quillmere_host", *item, settings,
                                     [&](const QString& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Auto-register Login Item failed: cannot create " +
                          QString::fromStdString((dir.path() / "autostart").string()));
  EXPECT_FALSE(settings.contains(kLoginItemAutoRegisteredKey));
}

}  // namespace
