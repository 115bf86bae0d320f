// The change-count baseline over a platform whose reads the test holds open,
// as a slow owner of the X11 clipboard does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "quillmere_input/clipboard.hpp"

namespace quillmere_input {
namespace {

// A clipboard whose read takes the text it holds when asked and then waits
// until the test releases it.
class HeldClipboard final : public ClipboardPlatform {
 public:
  std::int64_t change_count() override {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::optional<std::string> read_text() override {
    std::unique_lock lock(mutex_);
    const std::string text = text_;
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    reading_ = released_ = false;
    return text;
  }
  bool write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (!writes_succeed) return false;
    text_ = text;
    ++count_;
    return true;
  }

  // Another application copies on the host.
  void copy(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
    ++count_;
  }
  void wait_until_reading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reading_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  bool writes_succeed = true;  // set before the backend is shared with a reader

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t count_ = 0;
  std::string text_;
  bool reading_ = false;
  bool released_ = false;
};

// A host copy is being read when something else happens. The test's thread
// does that something while the read is held open: had it to wait for the
// read, the test would never end.
TEST(SystemClipboard, WhatHappensWhileAHostCopyIsReadDecidesWhetherTheReadIsReported) {
  struct Case {
    const char* what;
    bool writes_succeed;
    std::function<void(SystemClipboard&, HeldClipboard&)> meanwhile;
    std::optional<std::string> reported;  // by the poll whose read was held
    std::optional<std::string> next;      // by the poll after it
  } cases[] = {
      // The host text read belongs to a clipboard the viewer's text replaced,
      // and the viewer's own text must not come back to it.
      {"the viewer's text arrives", true, [](SystemClipboard& c, HeldClipboard&) { c.set_text("from the viewer"); },
       std::nullopt, std::nullopt},
      {"the viewer's text cannot be written", false,
       [](SystemClipboard& c, HeldClipboard&) { c.set_text("from the viewer"); }, "copied on the host", std::nullopt},
      {"the baseline is reset", true, [](SystemClipboard& c, HeldClipboard&) { c.reset_baseline(); }, std::nullopt,
       std::nullopt},
      {"the host copies again", true, [](SystemClipboard&, HeldClipboard& p) { p.copy("copied again"); },
       "copied on the host", "copied again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto platform = std::make_shared<HeldClipboard>();
    platform->writes_succeed = c.writes_succeed;
    SystemClipboard clipboard(platform);
    platform->copy("copied on the host");

    std::optional<std::string> reported;
    std::thread poll([&] { reported = clipboard.take_change(); });
    platform->wait_until_reading();
    c.meanwhile(clipboard, *platform);
    platform->release();
    poll.join();
    EXPECT_EQ(reported, c.reported);

    std::optional<std::string> next;
    std::thread next_poll([&] { next = clipboard.take_change(); });
    if (c.next) {
      platform->wait_until_reading();
      platform->release();
    }
    next_poll.join();
    EXPECT_EQ(next, c.next);
  }
}

}  // namespace
}  // namespace quillmere_input
