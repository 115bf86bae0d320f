// The system clipboard on an Xvfb server of its own, against xclip and a
// scripted X client of the test's own as the host's other applications.
#include <gtest/gtest.h>
// After gtest: Xlib's None and Bool macros would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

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

// An X client that owns CLIPBOARD and answers UTF8_STRING requests as
// scripted, on a thread and a connection of its own.
class ScriptedOwner {
 public:
  enum class Answer {
    Incremental,           // an INCR transfer in chunks
    IncrementalThenStall,  // an INCR transfer that stops after its first chunk
    FirstOnlyLate,         // the first request answered only after the second came
    WhenReleased,          // the first request answered only once the test releases it
  };

  ScriptedOwner(const std::string& display, Answer answer, std::string text, std::size_t chunk = 4096)
      : answer_(answer), text_(std::move(text)), chunk_(chunk) {
    d_ = XOpenDisplay(display.c_str());
    if (!d_) throw std::runtime_error("cannot open " + display);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, clipboard_, window_, CurrentTime);
    XSync(d_, False);
    stop_ = eventfd(0, EFD_CLOEXEC);
    release_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedOwner() {
    signal(stop_);
    thread_.join();
    ::close(stop_);
    ::close(release_);
    XCloseDisplay(d_);
  }

  // The zero-length chunk that ends an incremental transfer was written.
  bool finished() const { return finished_; }
  // UTF8_STRING requests received.
  int requests() const { return requests_; }
  // Answers the request held back (WhenReleased).
  void release() { signal(release_); }

 private:
  void run() {
    for (;;) {
      while (XPending(d_) > 0) {
        XEvent event;
        XNextEvent(d_, &event);
        handle(event);
      }
      pollfd fds[3] = {{stop_, POLLIN, 0}, {ConnectionNumber(d_), POLLIN, 0}, {release_, POLLIN, 0}};
      ::poll(fds, 3, -1);
      if (fds[0].revents & POLLIN) return;
      if (fds[2].revents & POLLIN) answer_held();
    }
  }

  static void signal(int fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(fd, &one, sizeof one);
  }

  void handle(const XEvent& event) {
    if (event.type == SelectionRequest) {
      const XSelectionRequestEvent& request = event.xselectionrequest;
      if (request.target != utf8_) return notify(request, None);
      ++requests_;
      if (answer_ == Answer::FirstOnlyLate) return answer_late(request);
      if (answer_ == Answer::WhenReleased) {
        first_ = request;
        return;
      }
      // The requestor deletes the INCR property to ask for the first chunk.
      XSelectInput(d_, request.requestor, PropertyChangeMask);
      long size = static_cast<long>(text_.size());
      XChangeProperty(d_, request.requestor, request.property, incr_, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&size), 1);
      transfer_ = Transfer{request.requestor, request.property};
      notify(request, request.property);
    } else if (event.type == PropertyNotify && transfer_ && event.xproperty.window == transfer_->requestor &&
               event.xproperty.atom == transfer_->property && event.xproperty.state == PropertyDelete) {
      next_chunk();
    }
  }

  void next_chunk() {
    auto& t = *transfer_;
    if (answer_ == Answer::IncrementalThenStall && t.offset > 0) return;
    const std::size_t n = std::min(chunk_, text_.size() - t.offset);
    // Marked before the empty chunk goes out, so that a reader who got it sees the mark.
    if (n == 0) finished_ = true;
    XChangeProperty(d_, t.requestor, t.property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text_.data() + t.offset), static_cast<int>(n));
    XFlush(d_);
    t.offset += n;
    if (n == 0) transfer_.reset();
  }

  // Keeps the first request waiting; when the second comes, answers it and
  // then, late, the first, whose text lands last.
  void answer_late(const XSelectionRequestEvent& request) {
    if (requests_ == 1) {
      first_ = request;
      return;
    }
    put(request.requestor, request.property, text_);
    if (first_) {
      put(first_->requestor, first_->property, "stale");
      notify(*first_, first_->property);
      first_.reset();
    }
    notify(request, request.property);
  }

  void answer_held() {
    std::uint64_t count;
    [[maybe_unused]] auto ignored = ::read(release_, &count, sizeof count);
    if (!first_) return;
    put(first_->requestor, first_->property, text_);
    notify(*first_, first_->property);
    first_.reset();
  }

  void put(Window requestor, Atom property, const std::string& text) {
    XChangeProperty(d_, requestor, property, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  }

  void notify(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = property;
    reply.time = request.time;
    XSendEvent(d_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  struct Transfer {
    Window requestor;
    Atom property;
    std::size_t offset = 0;
  };

  Answer answer_;
  std::string text_;
  std::size_t chunk_;
  Display* d_ = nullptr;
  Atom clipboard_, utf8_, incr_;
  Window window_;
  int stop_ = -1;
  int release_ = -1;
  std::thread thread_;
  std::atomic<int> requests_{0};
  std::optional<Transfer> transfer_;
  std::optional<XSelectionRequestEvent> first_;
  std::atomic<bool> finished_{false};
};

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

  // What `xclip -o` pastes as the target given; none when it pastes nothing.
  std::optional<std::string> paste(const std::string& target = "UTF8_STRING") {
    auto out = dir.path() / ("paste" + std::to_string(++pastes) + ".txt");
    Process xclip({"xclip", "-o", "-selection", "clipboard", "-t", target}, on_display(out));
    EXPECT_TRUE(quillmere_test::wait_until([&] { return !xclip.running(); }));
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    if (xclip.exit_code() != 0) return std::nullopt;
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

TEST_F(X11ClipboardTest, TheViewersTextIsServedInEveryTextFormatProgramsAskFor) {
  const std::string latin = "héllo\tworld\n";
  const std::string latin_as_latin1 = "h\xE9llo\tworld\n";
  const std::string korean = "héllo, 안녕";
  struct Case {
    const std::string& text;
    std::string target;
    std::optional<std::string> pasted;  // none: refused
  } cases[] = {
      {latin, "UTF8_STRING", latin},      {latin, "text/plain;charset=utf-8", latin},
      {latin, "STRING", latin_as_latin1}, {latin, "TEXT", latin_as_latin1},
      {korean, "UTF8_STRING", korean},    {korean, "text/plain;charset=utf-8", korean},
      {korean, "STRING", std::nullopt},  // Latin-1 cannot hold it, and a lossy copy would paste other text
      {korean, "TEXT", korean},          // the owner's choice of encoding: UTF8_STRING
      {latin, "image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    clipboard->set_text(c.text);
    EXPECT_EQ(paste(c.target), c.pasted) << c.text << " as " << c.target;
  }

  auto targets_of = [&](const std::string& text) {
    clipboard->set_text(text);
    std::istringstream lines(paste("TARGETS").value_or(""));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
  };
  const std::set<std::string> always = {"TARGETS", "TIMESTAMP", "MULTIPLE", "UTF8_STRING", "text/plain;charset=utf-8",
                                        "TEXT"};
  auto with_string = always;
  with_string.insert("STRING");
  EXPECT_EQ(targets_of(latin), with_string);
  EXPECT_EQ(targets_of(korean), always);

  auto stamp = paste("TIMESTAMP");
  ASSERT_TRUE(stamp);
  ASSERT_GE(stamp->size(), 4u);
  std::uint32_t time = 0;
  std::memcpy(&time, stamp->data(), 4);
  EXPECT_NE(time, 0u) << "the server time at which the text became ours";
}

// A MULTIPLE request asks for several targets at once: pairs of a target and
// a property; a pair whose target cannot be served comes back with None.
TEST_F(X11ClipboardTest, AMultipleRequestIsAnsweredPairByPair) {
  clipboard->set_text("안녕");
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom pairs[] = {atom("UTF8_STRING"), atom("P_UTF8"), atom("STRING"), atom("P_STRING"), atom("TEXT"), atom("P_TEXT")};
  XChangeProperty(d, window, atom("P_MULTIPLE"), atom("ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs), 6);
  XConvertSelection(d, atom("CLIPBOARD"), atom("MULTIPLE"), atom("P_MULTIPLE"), window, CurrentTime);
  XEvent event;
  XIfEvent(
      d, &event, [](Display*, XEvent* e, XPointer) -> Bool { return e->type == SelectionNotify; }, nullptr);
  EXPECT_EQ(event.xselection.property, atom("P_MULTIPLE"));

  auto read = [&](Atom property, Atom& type) {
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &items, &after, &data);
    std::string bytes;
    if (data) bytes.assign(reinterpret_cast<char*>(data), format == 32 ? items * sizeof(long) : items);
    if (data) XFree(data);
    return bytes;
  };
  Atom type = None;
  auto answered = read(atom("P_MULTIPLE"), type);
  ASSERT_EQ(answered.size(), 6 * sizeof(long));
  const auto* got = reinterpret_cast<const long*>(answered.data());
  EXPECT_EQ(static_cast<Atom>(got[1]), atom("P_UTF8"));
  EXPECT_EQ(static_cast<Atom>(got[3]), static_cast<Atom>(None)) << "Latin-1 cannot hold 안녕";
  EXPECT_EQ(static_cast<Atom>(got[5]), atom("P_TEXT"));
  EXPECT_EQ(read(atom("P_UTF8"), type), "안녕");
  EXPECT_EQ(read(atom("P_TEXT"), type), "안녕");
  EXPECT_EQ(type, atom("UTF8_STRING"));
  XCloseDisplay(d);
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

// An owner with a text too large for one request hands it over in chunks and
// waits for each to be taken; it must not be left waiting.
TEST_F(X11ClipboardTest, AnIncrementalAnswerIsReadToItsEndAndWhatIsKeptIsBounded) {
  auto text_of = [](std::size_t bytes) {
    std::string text;
    while (text.size() + 3 <= bytes) text += "한";
    return text + std::string(bytes - text.size(), 'a');
  };
  struct Case {
    const char* what;
    ScriptedOwner::Answer answer;
    std::size_t bytes;
    bool read;
    bool finished;
    std::string logged;
  } cases[] = {
      {"a text in chunks", ScriptedOwner::Answer::Incremental, 20'000, true, true, ""},
      {"the longest text the viewer takes", ScriptedOwner::Answer::Incremental, kMaxClipboardTextBytes, true, true, ""},
      {"one byte more: drained, not kept", ScriptedOwner::Answer::Incremental, kMaxClipboardTextBytes + 1, false, true,
       "host clipboard too large (32769 bytes)"},
      {"far more", ScriptedOwner::Answer::Incremental, 1'000'000, false, true,
       "host clipboard too large (1000000 bytes)"},
      {"an owner that stops halfway", ScriptedOwner::Answer::IncrementalThenStall, 20'000, false, false,
       "clipboard: the owner of the clipboard stopped handing over its text"},
  };
  for (const auto& c : cases) {
    quillmere_base::log::Capture logs;
    const std::string text = text_of(c.bytes);
    ScriptedOwner owner(xvfb.display(), c.answer, text);
    auto read = platform->read_text();
    EXPECT_EQ(read.has_value(), c.read) << c.what;
    if (c.read && read) {
      EXPECT_TRUE(*read == text) << c.what << ": " << read->size() << " bytes read";
    }
    EXPECT_EQ(owner.finished(), c.finished) << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(c.logged)) << c.what;
    }
  }

  // After a transfer given up, the next owner's text is read as usual.
  auto after = copy("after the stalled one");
  EXPECT_TRUE(quillmere_test::wait_until([&] { return platform->read_text() == "after the stalled one"; }));
}

TEST_F(X11ClipboardTest, AnAnswerToARequestThatTimedOutIsNotTakenForTheNextOne) {
  ScriptedOwner owner(xvfb.display(), ScriptedOwner::Answer::FirstOnlyLate, "fresh");
  EXPECT_EQ(platform->read_text(), std::nullopt) << "the owner keeps the first request waiting";
  const std::optional<std::string> fresh = "fresh";
  EXPECT_EQ(platform->read_text(), fresh);
  EXPECT_EQ(platform->read_text(), fresh);
}

// The viewer's text is written while a read waits for a slow owner: the
// viewer's input waits for the write, and the owner may keep the read for a second.
TEST_F(X11ClipboardTest, TheViewersTextIsWrittenWhileAReadWaitsForTheOwner) {
  ScriptedOwner owner(xvfb.display(), ScriptedOwner::Answer::WhenReleased, "copied on the host");
  std::optional<std::string> read;
  std::thread reader([&] { read = platform->read_text(); });
  ASSERT_TRUE(quillmere_test::wait_until([&] { return owner.requests() == 1; }));
  EXPECT_TRUE(platform->write_text("from the viewer"));
  owner.release();
  reader.join();
  // Had the write waited for the read, the read would have given up on the owner first.
  EXPECT_EQ(read, "copied on the host");
  EXPECT_EQ(paste(), "from the viewer");
  EXPECT_EQ(platform->read_text(), "from the viewer");
}

TEST_F(X11ClipboardTest, AHostTextLongerThanTheViewerTakesIsNotRead) {
  quillmere_base::log::Capture logs;
  auto held = copy(std::string(kMaxClipboardTextBytes + 8, 'x'));
  std::optional<std::string> read;
  // Read until xclip owns the clipboard and is asked.
  ASSERT_TRUE(quillmere_test::wait_until([&] {
    read = platform->read_text();
    return logs.contains("host clipboard too large (32776 bytes)");
  }));
  EXPECT_EQ(read, std::nullopt);
}

}  // namespace
}  // namespace quillmere_input
