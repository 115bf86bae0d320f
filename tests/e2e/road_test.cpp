// The whole road on one private desktop: the host app against the development
// coordinator (in this process, on 127.0.0.1:8080 of a private network) with
// the development viewer page in headless Chromium. Each step leaves a
// screenshot of the host's screen and of the viewer page in the artifacts
// folder (e2e-artifacts in the build tree).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <memory>

#include "dev_viewer/dev_viewer.hpp"
#include "host_desktop.hpp"
#include "quillmere_test/viewer_browser.hpp"

namespace fc = fake_coordinator;
using namespace std::chrono_literals;

namespace {

constexpr char kAccount[] = "dev@quillmere.test";
// Where the host window's controls are, in its own coordinates (440 x 760):
// the pair-code button of the sign-in screen and the approval dialog's "허용".
constexpr int kPairSignInX = 220, kPairSignInY = 580;
constexpr int kAllowX = 250, kAllowY = 548;  // beside its text

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillmere_e2e::enter_private_network()) GTEST_SKIP() << "needs root for a private network namespace";
    for (const char* program : {"Xvfb", "openbox", "trayer", "chromium", "pulseaudio", "gnome-keyring-daemon",
                                "import", "xdotool"}) {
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

  void start_host() {
    quillmere_test::ProcessOptions options;
    options.env = desktop_->env();
    // Only this private network's loopback: no public STUN servers.
    options.env["STUN_URLS"] = "";
    options.log = artifacts_ / "host.out";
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

  // The approval dialog's "허용" is the one gold button at its place.
  bool approval_dialog_shown() const {
    const std::string text = desktop_->run({"import", "-window", host_window(), "-crop",
                                            "1x1+" + std::to_string(kAllowX) + "+" + std::to_string(kAllowY), "txt:-"});
    int r = 0, g = 0, b = 0;
    const auto at = text.find("srgb(");
    return at != std::string::npos && std::sscanf(text.c_str() + at, "srgb(%d,%d,%d)", &r, &g, &b) == 3 && r > 180 &&
           g > 140 && b < 130;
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

  void expect_desktop_as_found() {
    EXPECT_FALSE(desktop_->speakers_muted());
    EXPECT_TRUE(desktop_->default_sink().starts_with("speakers")) << desktop_->default_sink();
    EXPECT_EQ(desktop_->gamma(), "1.0:1.0:1.0");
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

TEST_F(Road, FromStartToQuitTheHostLeavesTheDesktopAsItFoundIt) {
  start_host();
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

  // A session request from the page, approved in the host's dialog.
  browser_->evaluate("viewer.hosts().then((h) => viewer.connect(h.find((x) => x.online).id))");
  ASSERT_TRUE(browser_->wait_for("viewer.state.status === 'waiting for the host to approve'", 20s))
      << browser_->evaluate("viewer.state.status").dump();
  ASSERT_TRUE(quillmere_test::wait_until([&] { return approval_dialog_shown(); }, 30s)) << "no approval dialog";
  step("approval-dialog");
  click_host(kAllowX, kAllowY);
  ASSERT_TRUE(browser_->wait_for("viewer.state.status.startsWith('approved') || viewer.state.status === 'connected'",
                                 30s))
      << browser_->evaluate("viewer.state.status").dump();
  step("approved");

  // The session's video: the page's decoder reports frames of the host's screen.
  ASSERT_TRUE(browser_->wait_for("viewer.videoStats().then((s) => s.framesDecoded >= 30)", 120s))
      << browser_->evaluate("viewer.state.status").dump() << browser_->log_tail();
  step("video-decodes");

  // The viewer leaves: the host ends the session and puts the desktop back.
  browser_->evaluate("document.getElementById('disconnect').click()");
  ASSERT_TRUE(quillmere_test::wait_until([&] { return desktop_->default_sink().starts_with("speakers"); }, 60s))
      << desktop_->default_sink();
  step("viewer-left");

  terminate_host();
  expect_desktop_as_found();
  step("host-quit");
}

}  // namespace
