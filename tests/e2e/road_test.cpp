// The whole road on one private desktop: the host app against the development
// coordinator (in this process, on 127.0.0.1:8080 of a private network) with
// the development viewer page in headless Chromium. Each step leaves a
// screenshot of the host's screen and of the viewer page in the artifacts
// folder (e2e-artifacts in the build tree), beside the host's log.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "dev_viewer/dev_viewer.hpp"
#include "host_desktop.hpp"
#include "quillmere_base/utf8.hpp"
#include "quillmere_test/viewer_browser.hpp"
#include "x11_fixture.hpp"

namespace fc = fake_coordinator;
using namespace std::chrono_literals;

namespace {

constexpr char kAccount[] = "dev@quillmere.test";
// Where the host window's controls are, in its own coordinates (440 wide):
// the pair-code button of the sign-in screen and the approval dialog's "허용".
constexpr int kPairSignInX = 220, kPairSignInY = 580;
constexpr int kAllowX = 250, kAllowY = 525;  // beside its text
// The error view's "다시 로그인" and the sign-in screen's white "Apple로 로그인",
// beside their text.
constexpr int kReloginX = 150, kReloginY = 560;
constexpr int kAppleSignInX = 60, kAppleSignInY = 452;
constexpr char kCurtainTitle[] = "^Quillmere 원격 제어 중$";

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillmere_e2e::enter_private_network()) GTEST_SKIP() << "needs root for a private network namespace";
    for (const char* program : {"Xvfb", "openbox", "trayer", "chromium", "pulseaudio", "gnome-keyring-daemon",
                                "import", "xdotool", "xwininfo", "xclip", "gdbus"}) {
      if (!quillmere_test::have_program(program)) GTEST_SKIP() << program << " is not installed";
    }
    artifacts_ = std::filesystem::path(QM_E2E_ARTIFACTS);
    std::filesystem::remove_all(artifacts_);
    std::filesystem::create_directories(artifacts_);
    desktop_ = std::make_unique<quillmere_e2e::HostDesktop>();
    server_ = std::make_unique<fc::Server>(fc::ServerOptions{.port = 8080});
    relay_ = std::make_unique<fc::SignalRelay>(*server_);
    identity_ = std::make_unique<fc::IdentityApi>(*server_);
    page_ = std::make_unique<dev_viewer::DevViewer>(
        *server_, *relay_, *identity_, dev_viewer::DevViewerOptions{.page_dir = QM_DEV_VIEWER_WEB, .account_email = kAccount});
    server_->start();
  }

  void TearDown() override {
    host_.reset();
    browser_.reset();
    if (server_) server_->stop();
    // The host's own log lives in the desktop's private HOME, which goes with it.
    if (desktop_) {
      std::error_code ignored;
      std::filesystem::copy_file(desktop_->home() / "state/quillmere/host.log", artifacts_ / "host.log",
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
  }

  void start_host(const std::string& log_name) {
    quillmere_test::ProcessOptions options;
    options.env = desktop_->env();
    // Only this private network's loopback: no public STUN servers.
    options.env["STUN_URLS"] = "";
    options.log = artifacts_ / log_name;
    host_ = std::make_unique<quillmere_test::Process>(std::vector<std::string>{QM_HOST_BIN}, options);
  }

  void open_viewer() {
    browser_ = std::make_unique<quillmere_test::ViewerBrowser>("http://127.0.0.1:8080/", artifacts_ / "chromium");
    ASSERT_TRUE(browser_->wait_for("window.viewer", 30s)) << "the viewer page did not load";
  }

  // Screenshots of both ends after a step.
  void step(const std::string& name) {
    static int n = 0;
    char prefix[16];  // room for any int, so the compiler sees no truncation
    std::snprintf(prefix, sizeof prefix, "%02d-", ++n);
    desktop_->screenshot(artifacts_ / (prefix + name + "-host.png"));
    if (browser_) browser_->screenshot(artifacts_ / (prefix + name + "-viewer.png"));
  }

  std::string host_window() const {
    const auto ids = desktop_->windows("^Quillmere Host$");
    return ids.empty() ? std::string() : ids.front();
  }

  // A left click through XTest at a point of the host window (its own coordinates).
  void click_host(int x, int y) {
    desktop_->run({"xdotool", "mousemove", "--window", host_window(), std::to_string(x), std::to_string(y), "click",
                   "1"});
  }

  // The colour of a point of the host window: {r, g, b}, or none.
  std::optional<std::array<int, 3>> host_pixel(int x, int y) const {
    // ImageMagick's text form: "0,0: (R,G,B)  #RRGGBB  name", 8 bits each.
    const std::string text = desktop_->run({"import", "-window", host_window(), "-crop",
                                            "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8",
                                            "txt:-"});
    std::array<int, 3> rgb{};
    const auto at = text.find("0,0: (");
    if (at == std::string::npos || std::sscanf(text.c_str() + at, "0,0: (%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]) != 3) {
      return std::nullopt;
    }
    return rgb;
  }

  // A filled gold button at a point: the approval dialog's "허용", the error view's "다시 로그인".
  bool gold_button_at(int x, int y) const {
    const auto rgb = host_pixel(x, y);
    return rgb && (*rgb)[0] > 180 && (*rgb)[1] > 140 && (*rgb)[2] < 130;
  }

  // The sign-in screen: its white "Apple로 로그인" button.
  bool sign_in_shown() const {
    const auto rgb = host_pixel(kAppleSignInX, kAppleSignInY);
    return rgb && (*rgb)[0] > 240 && (*rgb)[1] > 240 && (*rgb)[2] > 240;
  }

  std::size_t visible_host_windows() const {
    std::istringstream lines(desktop_->run({"xdotool", "search", "--onlyvisible", "--classname", "^quillmere_host$"}));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]));
    return n;
  }

  bool curtain_up() const { return !desktop_->windows(kCurtainTitle).empty(); }

  std::string host_clipboard() const { return desktop_->run({"xclip", "-o", "-selection", "clipboard"}); }

  // The tray icon's centre on the screen: the host's small window that trayer embeds.
  std::optional<std::pair<int, int>> tray_icon() const {
    // xwininfo's line: <id> "<name>": ("<instance>" "<class>")  WxH+x+y  +X+Y
    constexpr std::string_view kHostClass = R"(("quillmere_host" "Quillmere Host"))";
    std::istringstream tree(desktop_->run({"xwininfo", "-root", "-tree"}));
    for (std::string line; std::getline(tree, line);) {
      const auto at = line.find(kHostClass);
      if (at == std::string::npos) continue;
      int width = 0, height = 0, x = 0, y = 0;
      if (std::sscanf(line.c_str() + at + kHostClass.size(), " %dx%d%*s +%d+%d", &width, &height, &x, &y) == 4 &&
          width <= 64 && height <= 64) {
        return std::pair{x + width / 2, y + height / 2};
      }
    }
    return std::nullopt;
  }

  // The host's token items in the Secret Service (object paths, locked or not).
  int stored_token_items() const {
    const std::string found = desktop_->run(
        {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'xdg:schema': 'com.quillmere.Host.Token'}"});
    int items = 0;
    for (auto at = found.find("/org/freedesktop/secrets/collection/"); at != std::string::npos;
         at = found.find("/org/freedesktop/secrets/collection/", at + 1)) {
      ++items;
    }
    return found.starts_with("(") ? items : -1;
  }

  bool trust_file(const char* name) const {
    return std::filesystem::exists(desktop_->home() / "data/quillmere" / name);
  }

  // The code the host shows once its pairing has started.
  std::string pair_code() const {
    const auto codes = identity_->pair_codes();
    return codes.empty() ? std::string() : codes.front();
  }

  // SIGTERM, as a service manager or a logout ends the host; it quits as from its tray.
  void terminate_host() {
    ::kill(host_->pid(), SIGTERM);
    ASSERT_TRUE(quillmere_test::wait_until([&] { return !host_->running(); }, 120s)) << "the host did not quit";
  }

  // The tray's "종료": a right click on the icon opens its menu, whose last
  // item is "종료" (Up from no selection reaches it, Return takes it).
  void quit_from_tray() {
    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(quillmere_test::wait_until([&] { return (icon = tray_icon()).has_value(); }, 30s)) << "no tray icon";
    // The menu is one more visible window of the host's.
    const auto before = visible_host_windows();
    ASSERT_TRUE(quillmere_test::wait_until([&] {
      desktop_->run({"xdotool", "mousemove", std::to_string(icon->first), std::to_string(icon->second), "click", "3"});
      return quillmere_test::wait_until([&] { return visible_host_windows() > before; }, 5s);
    }, 60s)) << "the tray menu did not open";
    step("tray-menu");
    desktop_->run({"xdotool", "key", "Up", "Return"});
    ASSERT_TRUE(quillmere_test::wait_until([&] { return !host_->running(); }, 120s)) << "the host did not quit";
    EXPECT_EQ(host_->exit_code(), 0) << "see host.out";
  }

  void expect_desktop_as_found() {
    EXPECT_FALSE(desktop_->speakers_muted());
    EXPECT_TRUE(desktop_->default_sink().starts_with("speakers")) << desktop_->default_sink();
    EXPECT_EQ(desktop_->gamma(), "1.0:1.0:1.0");
    EXPECT_EQ(desktop_->brightness(), "1.0");
    EXPECT_EQ(desktop_->inhibitors().find("Quillmere"), std::string::npos) << desktop_->inhibitors();
  }

  std::filesystem::path artifacts_;
  std::unique_ptr<quillmere_e2e::HostDesktop> desktop_;
  std::unique_ptr<fc::Server> server_;
  std::unique_ptr<fc::SignalRelay> relay_;
  std::unique_ptr<fc::IdentityApi> identity_;
  std::unique_ptr<dev_viewer::DevViewer> page_;
  std::unique_ptr<quillmere_test::Process> host_;
  std::unique_ptr<quillmere_test::ViewerBrowser> browser_;
};

TEST_F(Road, SignInSessionQuitFromTheTrayAndSignOut) {
  start_host("host.out");
  ASSERT_TRUE(quillmere_test::wait_until([&] { return !host_window().empty(); }, 60s))
      << "the host window did not appear";
  step("host-started");

  ASSERT_NO_FATAL_FAILURE(open_viewer());
  browser_->evaluate(std::string("viewer.signIn('") + kAccount + "')");
  ASSERT_TRUE(browser_->wait_for("viewer.state.status.startsWith('signed in as')", 20s))
      << browser_->evaluate("viewer.state.status").dump();
  step("viewer-signed-in");

  // Pair-code sign-in: the host window shows a code, the page confirms it.
  ASSERT_TRUE(quillmere_test::wait_until([&] {
    if (!pair_code().empty()) return true;
    click_host(kPairSignInX, kPairSignInY);
    return quillmere_test::wait_until([&] { return !pair_code().empty(); }, 5s);
  }, 60s)) << "the host started no pairing";
  step("pair-code-shown");
  browser_->evaluate("viewer.confirmPair('" + pair_code() + "')");

  // Hosting: the host registers itself and shows up online on the page's list.
  ASSERT_TRUE(browser_->wait_for("viewer.hosts().then((h) => h.some((x) => x.online))", 90s))
      << browser_->evaluate("viewer.hosts()").dump();
  step("hosting");
  EXPECT_GT(stored_token_items(), 0) << "the sign-in is kept in the Secret Service";

  // A session request from the page, approved in the host's dialog.
  browser_->evaluate("viewer.hosts().then((h) => viewer.connect(h.find((x) => x.online).id))");
  ASSERT_TRUE(browser_->wait_for("viewer.state.status === 'waiting for the host to approve'", 20s))
      << browser_->evaluate("viewer.state.status").dump();
  ASSERT_TRUE(quillmere_test::wait_until([&] { return gold_button_at(kAllowX, kAllowY); }, 30s))
      << "no approval dialog";
  step("approval-dialog");
  click_host(kAllowX, kAllowY);
  ASSERT_TRUE(browser_->wait_for("viewer.state.status.startsWith('approved') || viewer.state.status === 'connected'",
                                 30s))
      << browser_->evaluate("viewer.state.status").dump();
  step("approved");
  EXPECT_TRUE(trust_file("trusted_devices") && trust_file("trusted_accounts")) << "the approval trusts the viewer";

  // The session's video: the page's decoder reports frames of the host's
  // screen (which sends them as the screen changes; see the typing below).
  ASSERT_TRUE(browser_->wait_for("viewer.videoStats().then((s) => s.framesDecoded >= 1)", 120s))
      << browser_->evaluate("viewer.state.status").dump() << browser_->log_tail();
  // The privacy screen (on unless switched off) is up while the viewer is
  // there: a curtain over the screen and the displays dimmed.
  ASSERT_TRUE(quillmere_test::wait_until([&] { return curtain_up(); }, 30s)) << "no curtain";
  EXPECT_TRUE(quillmere_test::wait_until([&] { return desktop_->brightness() != "1.0"; }, 30s))
      << "the displays were not dimmed";
  step("video-and-curtain");

  // Text typed on the page reaches the application in front on the host.
  ASSERT_TRUE(browser_->wait_for("viewer.channelsOpen().includes('ctrl')", 30s));
  {
    // The window re-reads the whole key map on each change, as toolkits do
    // (plain Xlib can drop a change that comes while it fetches the one before).
    quillmere_input::testing::TestWindow window(desktop_->display(), QM_INPUT_TEST_WINDOW,
                                                {"--size", "640", "360", "--core-keymap"});
    const std::u32string hello = U"안녕하세요";
    const auto frames_before = browser_->evaluate("viewer.videoStats().then((s) => s.framesDecoded)").dump();
    ASSERT_TRUE(browser_->evaluate("viewer.sendText('안녕하세요')").get<bool>());
    std::u32string typed;
    ASSERT_TRUE(quillmere_test::wait_until([&] {
      typed += window.typed(hello.size() - typed.size());
      return typed.size() >= hello.size();
    }, 60s)) << quillmere_base::utf8::from_u32(typed);
    EXPECT_EQ(quillmere_base::utf8::from_u32(typed), "안녕하세요");
    // The window's new pictures (beneath the curtain) reached the page.
    EXPECT_TRUE(browser_->wait_for("viewer.videoStats().then((s) => s.framesDecoded > " + frames_before + ")", 30s));
    step("text-typed");
  }

  // The clipboard both ways: the page's into the host's X clipboard, and what
  // a host application copies back to the page's "host-clipboard".
  const std::string from_page = "from the page: 안녕하세요";
  ASSERT_TRUE(browser_->evaluate("viewer.sendClipboard('" + from_page + "')").get<bool>());
  EXPECT_TRUE(quillmere_test::wait_until([&] { return host_clipboard() == from_page; }, 30s)) << host_clipboard();
  std::ofstream(desktop_->home() / "copied") << "from the host: 세요";
  quillmere_test::ProcessOptions copier;
  copier.env = desktop_->env();
  copier.log = artifacts_ / "xclip.log";
  quillmere_test::Process owner(
      {"xclip", "-quiet", "-selection", "clipboard", "-i", (desktop_->home() / "copied").string()}, copier);
  EXPECT_TRUE(browser_->wait_for(
      "document.getElementById('host-clipboard').textContent === 'from the host: 세요'", 30s))
      << browser_->evaluate("viewer.state.hostClipboard");
  step("clipboard");

  // The viewer leaves: the curtain comes down and the host puts the desktop back.
  browser_->evaluate("document.getElementById('disconnect').click()");
  ASSERT_TRUE(quillmere_test::wait_until([&] { return !curtain_up(); }, 60s)) << "the curtain stayed up";
  ASSERT_TRUE(quillmere_test::wait_until([&] { return desktop_->default_sink().starts_with("speakers"); }, 60s))
      << desktop_->default_sink();
  EXPECT_TRUE(quillmere_test::wait_until([&] { return desktop_->brightness() == "1.0"; }, 30s))
      << desktop_->brightness();
  step("viewer-left");

  // Quit from the tray leaves nothing of the session behind. (The road's
  // network has no router, so no port mapping was ever made.)
  ASSERT_NO_FATAL_FAILURE(quit_from_tray());
  expect_desktop_as_found();
  step("host-quit");

  // Started again, the host signs in from what it stored; the trusted viewer
  // is let in without a prompt, and a quit while it is still connected (SIGTERM
  // here: the curtain covers the tray) puts the desktop back just the same.
  start_host("host-second.out");
  ASSERT_TRUE(browser_->wait_for("viewer.hosts().then((h) => h.some((x) => x.online))", 90s))
      << browser_->evaluate("viewer.hosts()").dump();
  browser_->evaluate("viewer.hosts().then((h) => viewer.connect(h.find((x) => x.online).id))");
  ASSERT_TRUE(browser_->wait_for("viewer.videoStats().then((s) => s.framesDecoded >= 1)", 120s))
      << browser_->evaluate("viewer.state.status").dump() << browser_->log_tail();
  ASSERT_TRUE(quillmere_test::wait_until([&] { return curtain_up(); }, 30s)) << "no curtain";
  step("trusted-viewer-back");
  ASSERT_NO_FATAL_FAILURE(terminate_host());
  EXPECT_EQ(host_->exit_code(), 0) << "see host-second.out";
  expect_desktop_as_found();
  step("host-quit-during-session");

  // Sign-out: the next start cannot start hosting (the coordinator answers the
  // host's check of its device registration with 503), so the error view
  // offers "다시 로그인", which signs out and clears what the host stored.
  server_->script("GET", "/devices", {.status = 503}, 100);
  start_host("host-restart.out");
  const bool error_view = quillmere_test::wait_until(
      [&] { return !host_window().empty() && gold_button_at(kReloginX, kReloginY); }, 40s);
  step("error-view");
  ASSERT_TRUE(error_view) << "no error view";
  click_host(kReloginX, kReloginY);
  EXPECT_TRUE(quillmere_test::wait_until([&] { return stored_token_items() == 0; }, 30s)) << stored_token_items();
  EXPECT_FALSE(trust_file("trusted_devices"));
  EXPECT_FALSE(trust_file("trusted_accounts"));
  EXPECT_TRUE(quillmere_test::wait_until([&] { return sign_in_shown(); }, 30s)) << "the sign-in screen did not come back";
  step("signed-out");
  terminate_host();
}

}  // namespace
