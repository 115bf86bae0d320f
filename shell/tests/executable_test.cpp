// The quillmere_host executable with the real UI under Xvfb: the window it
// shows, its quit on SIGTERM, and an executable whose native library is
// missing or broken.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "host_peer.hpp"

namespace {

using namespace quillmere_shell::testing;
using quillmere_test::wait_until;
namespace fs = std::filesystem;

// Ids of the mapped windows titled "Quillmere Host".
std::vector<std::string> host_windows(Session& session) {
  std::vector<std::string> ids;
  std::istringstream lines(run({"xdotool", "search", "--onlyvisible", "--name", "^Quillmere Host$"}, session.env(),
                               session.home.path()));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) ids.push_back(line);
  }
  return ids;
}

// "srgb(R,G,B)" of one pixel of the screen, 8 bits a channel.
std::string pixel(Session& session, int x, int y) {
  const std::string text = run({"import", "-window", "root", "-crop", "1x1+" + std::to_string(x) + "+" +
                                std::to_string(y), "txt:-"}, session.env(), session.home.path());
  // "0,0: (1799,2056,6168)  #070708081818  srgb(7,8,24)"
  const auto at = text.find("srgb(");
  return at == std::string::npos ? text : text.substr(at, text.find(')', at) + 1 - at);
}

// The executable in a folder of its own, with `library` (if any) as the native
// library beside it: the UI opens it from there and nowhere else.
fs::path executable_in(const fs::path& folder, const std::optional<fs::path>& library) {
  fs::create_directories(folder);
  fs::copy_file(QM_HOST, folder / "quillmere_host");
  if (library) fs::copy_file(*library, folder / "libquillmere_host_core.so");
  return folder / "quillmere_host";
}

TEST(Executable, ShowsTheWindowAtItsSizeAndColourAndSigtermQuitsItCleanly) {
  Session session;
  quillmere_test::ProcessOptions options;
  options.env = session.env();
  options.env["QT_QUICK_BACKEND"] = "software";
  options.log = session.home.path() / "host.log";
  quillmere_test::Process host({QM_HOST}, options);
  std::vector<std::string> windows;
  ASSERT_TRUE(wait_until([&] { return (windows = host_windows(session)).size() == 1; }, 60s));

  const std::string geometry = run({"xdotool", "getwindowgeometry", windows[0]}, session.env(), session.home.path());
  EXPECT_NE(geometry.find("Geometry: 440x760"), std::string::npos) << geometry;
  // Centred on the 1280 x 800 screen.
  EXPECT_NE(geometry.find("Position: 420,20"), std::string::npos) << geometry;
  const std::string hints = run({"xprop", "-id", windows[0], "WM_NORMAL_HINTS"}, session.env(), session.home.path());
  EXPECT_NE(hints.find("minimum size: 400 by 680"), std::string::npos) << hints;
  // The window's background colour, at its bottom edge.
  EXPECT_TRUE(wait_until([&] { return pixel(session, 420 + 4, 20 + 756) == "srgb(7,8,24)"; }, 20s))
      << pixel(session, 424, 776);
  fs::create_directories(QM_ARTIFACTS);
  run({"import", "-window", "root", (fs::path(QM_ARTIFACTS) / "executable-window.png").string()}, session.env(),
      session.home.path());

  // SIGTERM quits it as its tray does: exit code 0, and under the sanitizers
  // nothing left behind (a leak or a report makes the code non-zero).
  ::kill(host.pid(), SIGTERM);
  ASSERT_TRUE(wait_until([&] { return !host.running(); }, 120s));
  std::stringstream log;
  log << std::ifstream(*options.log).rdbuf();
  EXPECT_EQ(host.exit_code(), 0) << log.str();
}

TEST(Executable, ANativeLibraryThatCannotBeLoadedEndsItWithoutAWindow) {
  Session session;
  const fs::path broken = session.home.path() / "broken.so";
  std::ofstream(broken) << "not a shared library";
  const struct {
    const char* name;
    std::optional<fs::path> library;
  } cases[] = {{"missing", std::nullopt}, {"broken", broken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillmere_test::ProcessOptions options;
    options.env = session.env();
    options.log = session.home.path() / (std::string(c.name) + ".log");
    quillmere_test::Process host({executable_in(session.home.path() / c.name, c.library).string()}, options);
    bool window_seen = false;
    ASSERT_TRUE(wait_until([&] {
      window_seen = window_seen || !host_windows(session).empty();
      return !host.running();
    }, 60s));
    EXPECT_NE(host.exit_code().value_or(0), 0);
    EXPECT_FALSE(window_seen);
    std::stringstream log;
    log << std::ifstream(*options.log).rdbuf();
    EXPECT_NE(log.str().find("Quillmere Host cannot start: "), std::string::npos) << log.str();
  }
}

}  // namespace
