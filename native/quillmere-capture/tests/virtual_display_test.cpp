/*
 * Tests the virtual display: the table that turns a viewer's size and scale into a mode, and, on
 * real X servers, creation through the RandR backend, mirroring, detecting and mending a broken
 * mirror, and putting the user's layout back on destruction. DummyXorg starts Xorg on the dummy
 * driver from a written config, learns the display number through -displayfd, and runs xrandr
 * against it, parsing the output into one geometry string per active output. The dummy-Xorg test
 * needs root and Xorg and is skipped otherwise; the Xvfb test expects creation to fail.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "quillmere_capture/virtual_display.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"

namespace {

using namespace std::chrono_literals;
using namespace quillmere_capture::virtual_display;
using quillmere_test::Process;
using quillmere_test::ProcessOptions;
using quillmere_test::TempDir;

TEST(VirtualModeForViewer, FollowsTheTable) {
  struct Case { std::uint32_t w, h; std::uint16_t scale; std::uint32_t mw, mh; bool hidpi; };
  // The rows show division by scale (2880x1800 at 200 gives 1440x900), HiDPI starting at scale 150
  // (1366x768 at 149 and at 150 both give 1138x640), small sizes grown (800x600 to 1024x768),
  // large ones capped (5120x2880 to 4096x2304), and scale 0 keeping the size as given.
  for (auto c : {Case{2880, 1800, 200, 1440, 900, true}, Case{1170, 2532, 300, 640, 1384, true},
                 Case{800, 600, 100, 1024, 768, false}, Case{5120, 2880, 100, 4096, 2304, false},
                 Case{5120, 2880, 200, 2048, 1152, true}, Case{1366, 768, 149, 1138, 640, false},
                 Case{1366, 768, 150, 1138, 640, true}, Case{100, 50, 100, 1280, 640, false},
                 Case{1920, 1080, 0, 1920, 1080, false}}) {
    auto mode = VirtualMode::for_viewer(c.w, c.h, c.scale);
    ASSERT_TRUE(mode) << c.w << "x" << c.h << "@" << c.scale;
    EXPECT_EQ(*mode, (VirtualMode{c.mw, c.mh, c.hidpi})) << c.w << "x" << c.h << "@" << c.scale << " gave "
                                                         << mode->width << "x" << mode->height;
  }
  // A zero width or height yields no mode at all.
  EXPECT_FALSE(VirtualMode::for_viewer(0, 1080, 100));
  EXPECT_FALSE(VirtualMode::for_viewer(1920, 0, 100));
}

// An Xorg server on the dummy driver, which has spare outputs DUMMY1..DUMMY15.
struct DummyXorg {
  TempDir dir;
  std::unique_ptr<Process> process;
  std::string display;

  DummyXorg() {
    // Virtual 8192x4096 gives the screen room for several outputs side by side, as the user layout
    // below needs.
    std::ofstream(dir.path() / "xorg.conf") << R"(
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 256000
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 8192 4096
  EndSubSection
EndSection
)";
    ProcessOptions options;
    // With -displayfd 3, Xorg writes its display number on fd 3 once it is ready; if no line
    // arrives within 20 s the constructor throws.
    options.pipe_fd = 3;
    options.log = dir.path() / "xorg.out";
    process = std::make_unique<Process>(
        std::vector<std::string>{"Xorg", "-noreset", "-nolisten", "tcp", "-ac", "-config",
                                 (dir.path() / "xorg.conf").string(), "-logfile", (dir.path() / "Xorg.log").string(),
                                 "-displayfd", "3"},
        options);
    auto number = process->read_pipe_line(20s);
    if (!number) throw std::runtime_error("Xorg did not start");
    display = ":" + *number;
  }

  std::string xrandr(std::vector<std::string> args) {
    // The static counter gives every call its own output file, so a later xrandr never overwrites
    // an earlier one's output.
    static int n = 0;
    const auto out = dir.path() / ("xrandr-" + std::to_string(++n));
    args.insert(args.begin(), "xrandr");
    ProcessOptions options;
    options.env = {{"DISPLAY", display}};
    options.log = out;
    Process p(args, options);
    // Waits up to 10 s for xrandr to exit, so the file holds its full output before it is read.
    quillmere_test::wait_until([&] { return !p.running(); }, 10s);
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    return text.str();
  }

  // Each active output: "primary WxH+X+Y" or "WxH+X+Y".
  std::map<std::string, std::string> layout() {
    std::map<std::string, std::string> outputs;
    std::istringstream lines(xrandr({}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string name, state, next;
      // Output lines read "NAME connected [primary] WxH+X+Y …": the third word is either "primary"
      // or the geometry. Disconnected outputs, mode lines and connected outputs without a '+'
      // geometry (no mode set) are skipped.
      words >> name >> state >> next;
      if (state != "connected") continue;
      if (next == "primary") {
        words >> next;
        if (next.find('+') != std::string::npos) outputs[name] = "primary " + next;
      } else if (next.find('+') != std::string::npos) {
        outputs[name] = next;
      }
    }
    return outputs;
  }
};

TEST(VirtualDisplayOnDummyXorg, MirrorsOntoASpareOutputAndPutsTheUsersLayoutBack) {
  if (geteuid() != 0 || !quillmere_test::have_program("Xorg")) GTEST_SKIP() << "needs root and Xorg";
  DummyXorg x;
  // The user's layout: DUMMY2 mirrors DUMMY0 at the origin, DUMMY3 extends to the right.
  x.xrandr({"--newmode", "user1024", "65.00", "1024", "1048", "1184", "1344", "768", "771", "777", "806"});
  for (const char* output : {"DUMMY2", "DUMMY3"}) x.xrandr({"--addmode", output, "user1024"});
  x.xrandr({"--output", "DUMMY2", "--mode", "user1024", "--pos", "0x0", "--output", "DUMMY3", "--mode", "user1024",
            "--pos", "2048x0", "--output", "DUMMY0", "--primary"});
  const auto before = x.layout();
  // DUMMY0, DUMMY2 and DUMMY3 are active; every other dummy output is spare.
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before.at("DUMMY3"), "1024x768+2048+0");

  {
    auto created = VirtualDisplay::create(make_randr_backend(x.display));
    ASSERT_TRUE(created) << created.error().to_string();
    auto& display = *created;
    // Holds before any mode is set, as the message says.
    EXPECT_TRUE(display.mirror_intact()) << "not mirrored yet";
    ASSERT_TRUE(display.set_mode({1440, 900, false}));
    EXPECT_TRUE(display.mirrored());
    EXPECT_TRUE(display.mirror_intact());

    const auto during = x.layout();
    // The virtual output is a fourth active output; every output at +0+0 means all of them mirror
    // it, and exactly one is the primary 1440x900.
    ASSERT_EQ(during.size(), 4u);
    int virtual_outputs = 0;
    for (const auto& [name, geometry] : during) {
      if (geometry == "primary 1440x900+0+0") ++virtual_outputs;
      EXPECT_TRUE(geometry.ends_with("+0+0")) << name << " " << geometry;
    }
    EXPECT_EQ(virtual_outputs, 1);

    // The user moves a display away: the mirror is no longer intact, and re-mirroring mends it.
    x.xrandr({"--output", "DUMMY3", "--pos", "1440x0"});
    // DUMMY3 now sits at 1440x0, off the origin, so the check must fail until remirror moves it
    // back.
    EXPECT_FALSE(display.mirror_intact());
    ASSERT_TRUE(display.remirror());
    EXPECT_TRUE(display.mirror_intact());
  }
  // The display was destroyed at the end of the block above, which must leave exactly the layout
  // recorded before.
  EXPECT_EQ(x.layout(), before);
}

TEST(VirtualDisplayOnXvfb, WithoutASpareOutputCreationFails) {
  quillmere_test::XvfbServer xvfb;
  auto created = VirtualDisplay::create(make_randr_backend(xvfb.display()));
  ASSERT_FALSE(created);
  // Xvfb has no spare output to take, so create must fail with this error.
  EXPECT_EQ(created.error().to_string(), "virtual display: CGVirtualDisplay unavailable or creation refused");
}

}  // namespace
