// The system clipboard on an Xvfb server of its own, against xclip as the
// host's other applications.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <quillmere_base/log.hpp>
#include <quillmere_test/process.hpp>
#include <quillmere_test/services.hpp>

#include "quillmere_input/clipboard.hpp"
#include "quillmere_input/linux.hpp"

namespace quillmere_input {
namespace {

using quillmere_test::Process;
using quillmere_test::ProcessOptions;
using quillmere_test::TempDir;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillmere_test::have_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    platform = make_x11_clipboard(xvfb.display());
    clipboard = std::make_unique<SystemClipboard>(platform);
  }

  ProcessOptions on_display(std::optional<std::filesystem::path> out = std::nullopt) {
    return {.env = {{"DISPLAY", xvfb.display()}}, .log = std::move(out)};
  }

  // What `xclip -o` pastes; none when it pastes nothing.
  std::string paste() {
    auto out = dir.path() / ("paste" + std::to_string(++pastes) + ".txt");
    Process xclip({"xclip", "-o", "-selection", "clipboard"}, on_display(out));
    EXPECT_TRUE(quillmere_test::wait_until([&] { return !xclip.running(); }));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Copies a file's content with xclip (as the type given), which serves it
  // until it loses the clipboard or this process stops it.
  std::unique_ptr<Process> copy(const std::string& content, const std::string& type = "UTF8_STRING") {
    auto file = dir.path() / ("copy" + std::to_string(++copies));
    std::ofstream(file) << content;
    return std::make_unique<Process>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()},
        on_display());
  }

  // Polls as the media session does until a change is reported.
  std::optional<std::string> next_change() {
    std::optional<std::string> change;
    bool seen = quillmere_test::wait_until([&] {
      change = clipboard->take_change();
      return change.has_value();
    });
    return seen ? change : std::nullopt;
  }

  quillmere_test::XvfbServer xvfb;
  TempDir dir;
  int copies = 0;
  int pastes = 0;
  std::shared_ptr<ClipboardPlatform> platform;
  std::unique_ptr<SystemClipboard> clipboard;
};

TEST_F(X11ClipboardTest, TheViewersTextIsPastedOnTheHostAndNotEchoedBack) {
  clipboard->set_text("héllo, 안녕");
  EXPECT_EQ(paste(), "héllo, 안녕");
  EXPECT_EQ(clipboard->take_change(), std::nullopt);
  EXPECT_EQ(paste(), "héllo, 안녕") << "the clipboard stays served";
  EXPECT_EQ(clipboard->take_change(), std::nullopt);
}

TEST_F(X11ClipboardTest, AHostCopyIsReportedOnceAndANonTextCopyIsConsumedWithoutText) {
  auto first = copy("copied on the host");
  EXPECT_EQ(next_change(), "copied on the host");
  EXPECT_EQ(clipboard->take_change(), std::nullopt);

  auto before = platform->change_count();
  auto image = copy("\x89PNG not really", "image/png");
  ASSERT_TRUE(quillmere_test::wait_until([&] { return platform->change_count() != before; }));
  EXPECT_EQ(clipboard->take_change(), std::nullopt) << "the change is consumed";
  EXPECT_EQ(clipboard->take_change(), std::nullopt);

  // The viewer's text replaces the image; xclip, having lost the clipboard, ends.
  clipboard->set_text("from the viewer");
  EXPECT_TRUE(quillmere_test::wait_until([&] { return !image->running(); }));
  EXPECT_EQ(clipboard->take_change(), std::nullopt);
}

TEST_F(X11ClipboardTest, ABackendCreatedAfterACopyDoesNotReportIt) {
  auto held = copy("before hosting");
  ASSERT_EQ(next_change(), "before hosting");
  SystemClipboard later(platform);
  EXPECT_EQ(later.take_change(), std::nullopt);
}

}  // namespace
}  // namespace quillmere_input
