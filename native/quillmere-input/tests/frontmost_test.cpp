/*
 * Tests how Frontmost, reached through the fixture's Injector, names the front program and
 * classifies it. A front window's process is named by the bundle identifier in the Info.plist of
 * the bundle holding its executable, or else by the window's WM_CLASS. That name decides whether
 * keys go to another computer and whether a Windows guest is in front. Results are cached, so a
 * lookup that must see newly set windows first calls later(), and an identifier is kept for as
 * long as the same process stays behind a pid.
 */
#include <fstream>

#include <quillmere_test/process.hpp>

#include "fixture.hpp"

namespace quillmere_input::testing {
namespace {

class FrontmostTest : public InjectorTest {
 protected:
  // A bundle "<name>.app" whose Info.plist names `identifier`; returns its executable.
  std::string make_bundle(const std::string& name, const std::string& identifier) {
    // Only the MacOS directory is created; the returned executable path need not exist as a file.
    const auto contents = dir.path() / (name + ".app") / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
        << identifier << "</string></dict></plist>\n";
    return (contents / "MacOS" / name).string();
  }

  Frontmost& front() { return injector->frontmost(); }
  void later() { clock->advance(Frontmost::kCacheFor); }

  quillmere_test::TempDir dir;
};

TEST_F(FrontmostTest, BundlesAreClassifiedByTheirIdentifier) {
  struct Case {
    std::string identifier;
    bool forwards;
    bool windows_guest;
  };
  // The last case has a known identifier as its prefix yet is not classified, so identifiers are
  // matched whole.
  const Case cases[] = {
      {"com.vmware.fusion", true, true},        {"org.virtualbox.app.VirtualBoxVM", true, true},
      {"com.utmapp.UTM", true, false},          {"com.teamviewer.TeamViewer", true, false},
      {"org.example.quillmere.Viewer", false, false}, {"com.vmware.fusion.helper", false, false},
  };
  // A new pid for each case keeps one case's remembered identifier from answering for the next.
  std::int32_t pid = 500;
  for (const auto& c : cases) {
    apps->set_process(pid, ProcessInfo{make_bundle("App" + std::to_string(pid), c.identifier), 1});
    // A window without a pid, and the host's own window, are skipped.
    apps->set_windows({WindowInfo{std::nullopt, {}}, WindowInfo{kHostPid, {}}, WindowInfo{pid, {}}});
    later();
    EXPECT_EQ(front().frontmost_bundle_id(), c.identifier);
    EXPECT_EQ(front().keys_go_to_another_computer(), c.forwards) << c.identifier;
    EXPECT_EQ(front().windows_guest_in_front(), c.windows_guest) << c.identifier;
    ++pid;
  }
}

TEST_F(FrontmostTest, OtherProgramsAreClassifiedByWmClass) {
  struct Case {
    std::string wm_class;
    bool forwards;
    bool windows_guest;
  };
  // Each class is an instance and a class joined by a NUL, so the lengths are counted by hand, for
  // example 12 + 1 + 18 = 31.
  const Case cases[] = {
      {std::string("VirtualBoxVM\0VirtualBox Machine", 31), true, true},
      {std::string("parsecd\0parsecd", 15), true, true},
      {std::string("anydesk\0Anydesk", 15), true, false},
      {std::string("xterm\0XTerm", 11), false, false},
      {"", false, false},
  };
  apps->set_process(700, ProcessInfo{"/usr/bin/some-program", 1});
  // Windows that do not name their process (no _NET_WM_PID) count by WM_CLASS alone.
  for (const std::optional<std::int32_t> pid : {std::optional<std::int32_t>(700), std::optional<std::int32_t>()}) {
    for (const auto& c : cases) {
      // The xterm window at 701 is reported when the first window is passed over; xterm does not
      // forward, which agrees with the empty case's expectations.
      apps->set_windows({WindowInfo{pid, c.wm_class}, WindowInfo{701, std::string("xterm\0XTerm", 11)}});
      later();
      const auto app = front().frontmost_app();
      EXPECT_EQ(app.bundle_id, std::nullopt);
      // A window with neither a pid nor a class says nothing and is passed over.
      EXPECT_EQ(app.wm_class, pid || !c.wm_class.empty() ? c.wm_class : std::string("xterm\0XTerm", 11));
      EXPECT_EQ(front().keys_go_to_another_computer(), c.forwards) << c.wm_class << " pid " << pid.has_value();
      EXPECT_EQ(front().windows_guest_in_front(), c.windows_guest) << c.wm_class << " pid " << pid.has_value();
    }
  }
}

TEST_F(FrontmostTest, MissingPiecesGiveNoIdentifier) {
  const auto exe = make_bundle("Broken", "x");
  // Broken keeps its executable path but loses Info.plist; Garbled's Info.plist is overwritten
  // with text that is not a plist.
  std::filesystem::remove(dir.path() / "Broken.app" / "Contents" / "Info.plist");
  const auto garbled = make_bundle("Garbled", "x");
  std::ofstream(dir.path() / "Garbled.app" / "Contents" / "Info.plist") << "not a plist";
  struct Case {
    std::vector<WindowInfo> windows;
    std::optional<ProcessInfo> process;
  };
  const Case cases[] = {
      {{}, std::nullopt},                                         // no window
      {{WindowInfo{kHostPid, {}}}, std::nullopt},                // only the host's own
      {{WindowInfo{800, {}}}, std::nullopt},                     // process gone
      {{WindowInfo{800, {}}}, ProcessInfo{exe, 1}},              // no Info.plist
      {{WindowInfo{800, {}}}, ProcessInfo{garbled, 2}},          // Info.plist unreadable
      {{WindowInfo{800, {}}}, ProcessInfo{"/opt/Foo.app/bin/foo", 1}},  // not under Contents/MacOS
  };
  for (const auto& c : cases) {
    apps->set_windows(c.windows);
    // A nullopt process removes pid 800, giving the process-gone case.
    apps->set_process(800, c.process);
    later();
    EXPECT_EQ(front().frontmost_app(), FrontmostApp{});
  }
}

TEST_F(FrontmostTest, ResultIsReusedFor250Milliseconds) {
  apps->set_process(501, ProcessInfo{make_bundle("Vm", "com.vmware.fusion"), 1});
  apps->set_windows({WindowInfo{501, {}}});
  // There is no later() here, because the very first lookup reads the window list.
  EXPECT_TRUE(front().keys_go_to_another_computer());
  apps->set_windows({});  // the user switches away
  clock->advance(std::chrono::milliseconds(249));
  EXPECT_TRUE(front().keys_go_to_another_computer());
  EXPECT_EQ(apps->window_list_reads(), 1);
  clock->advance(std::chrono::milliseconds(1));
  // At exactly 250 ms the cached result expires and the emptied window list is read.
  EXPECT_FALSE(front().keys_go_to_another_computer());
}

TEST_F(FrontmostTest, ReusedPidIsLookedUpAgain) {
  apps->set_windows({WindowInfo{600, {}}});
  apps->set_process(600, ProcessInfo{make_bundle("First", "org.example.First"), 11});
  EXPECT_EQ(front().frontmost_bundle_id(), "org.example.First");
  // Same pid, a later process: the identifier is read again.
  apps->set_process(600, ProcessInfo{make_bundle("Second", "com.utmapp.UTM"), 99});
  later();
  EXPECT_EQ(front().frontmost_bundle_id(), "com.utmapp.UTM");
  // The first bundle's Info.plist changing does not matter for the same process: the memo holds.
  std::filesystem::remove(dir.path() / "Second.app" / "Contents" / "Info.plist");
  later();
  EXPECT_EQ(front().frontmost_bundle_id(), "com.utmapp.UTM");
}

TEST(BundlePaths, TheLastBundleMarkerDecides) {
  EXPECT_EQ(bundle_of("/Applications/A.app/Contents/MacOS/B.app/Contents/MacOS/b"),
            std::filesystem::path("/Applications/A.app/Contents/MacOS/B.app"));
  EXPECT_EQ(bundle_of("/usr/bin/vmware"), std::nullopt);
}

}  // namespace
}  // namespace quillmere_input::testing
