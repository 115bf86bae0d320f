// The viewer page against the host's own media session: the page answers the
// offer that the host's cloud media sends through the development coordinator,
// decodes the host's video, gets pongs on "ctrl", and the clipboard crosses
// both ways (page → host's X clipboard, host's X clipboard → page).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "dev_viewer/dev_viewer.hpp"
#include "quillmere_input/clipboard.hpp"
#include "quillmere_network/host.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_test/process.hpp"
#include "quillmere_test/services.hpp"
#include "quillmere_test/viewer_browser.hpp"

namespace fc = fake_coordinator;
namespace net = quillmere_network;
using namespace std::chrono_literals;

namespace {

std::string x_clipboard() {
  std::string out;
  if (FILE* pipe = popen("xclip -o -selection clipboard 2>/dev/null", "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(ViewerPageMedia, ShowsTheHostsVideoAndCarriesTheClipboardBothWays) {
  // A missing tool makes the test skip, not fail.
  for (const char* program : {"Xvfb", "chromium", "xclip"}) {
    if (!quillmere_test::have_program(program)) GTEST_SKIP() << program << " is not installed";
  }
  quillmere_test::XvfbServer x;
  // DISPLAY is set on this process so that xclip, which popen starts with this process's
  // environment, talks to this Xvfb.
  setenv("DISPLAY", x.display().c_str(), 1);
  // Loopback only: no public STUN servers, no router, ICE on 127.0.0.1.
  setenv("STUN_URLS", "", 1);
  setenv("QUILLMERE_PORT_MAPPING", "0", 1);
  // Reads the current settings and writes them back with only local_addresses changed, so every
  // other setting keeps its value.
  auto settings = net::media::session_settings();
  settings.local_addresses = {"127.0.0.1"};
  net::media::set_session_settings(settings);

  fc::Server server;
  fc::SignalRelay relay(server);
  fc::IdentityApi identity(server);
  dev_viewer::DevViewer page(server, relay, identity, {.page_dir = QM_DEV_VIEWER_DIR "/web"});
  server.start();

  auto engine = net::host_video::HostVideoEngine::start(quillmere_codec::profile::NetworkProfile::Lan);
  // On failure, the message carries the engine's error text.
  ASSERT_TRUE(engine.has_value()) << engine.error();
  (*engine)->enable_control_channel(net::host::ControlHostConfig::default_loopback().with_clipboard(
      std::make_shared<quillmere_input::SystemClipboard>()));

  quillmere_test::TempDir dir;
  quillmere_test::ViewerBrowser browser(server.base_url() + "/", dir.path());
  ASSERT_TRUE(browser.wait_for("window.viewer", 30s));
  const auto account = browser.evaluate("viewer.signIn('dev@quillmere.test')");
  // The same fresh id is written into the page's state and parsed for the host's signaling config,
  // so both ends name one host.
  const std::string host_id = fc::random_uuid();
  browser.evaluate("viewer.state.host = '" + host_id + "'");

  net::host_video::spawn_cloud_media(
      *engine, net::cloud_signaling::CloudSignalingConfig{
                   server.base_url(), "host-token", *net::cloud_signaling::Uuid::parse(host_id),
                   *net::cloud_signaling::Uuid::parse(account["device_id"].get<std::string>()), nullptr});
  // On failure, the message shows the page's status and the tail of the browser log.
  EXPECT_TRUE(browser.wait_for("viewer.videoStats().then((s) => s.framesDecoded > 0)", 90s))
      << browser.evaluate("viewer.state.status") << browser.log_tail();
  // rttMs turns non-null only after a pong has come back on "ctrl".
  EXPECT_TRUE(browser.wait_for("viewer.state.rttMs !== null", 30s)) << "no pong on ctrl";
  browser.screenshot(dir.path() / "page.png");

  // The Korean text checks that non-ASCII UTF-8 survives the crossing unchanged.
  const std::string from_page = "from the page: 안녕하세요";
  EXPECT_TRUE(browser.evaluate("viewer.sendClipboard('" + from_page + "')").get<bool>());
  EXPECT_TRUE(quillmere_test::wait_until([&] { return x_clipboard() == from_page; }, 30s)) << x_clipboard();

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xclip reads it.
  std::ofstream(dir.path() / "copied") << "from the host";
  quillmere_test::ProcessOptions options;
  options.log = dir.path() / "xclip.log";
  // With -quiet, xclip stays in the foreground and owns the clipboard while `owner` lives.
  quillmere_test::Process owner({"xclip", "-quiet", "-selection", "clipboard", "-i", (dir.path() / "copied").string()},
                                options);
  EXPECT_TRUE(browser.wait_for("viewer.state.hostClipboard === 'from the host'", 30s))
      << browser.evaluate("viewer.state.hostClipboard");

  (*engine)->stop_media();
}

}  // namespace
