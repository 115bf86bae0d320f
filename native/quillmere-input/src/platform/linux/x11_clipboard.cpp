// The X11 CLIPBOARD selection as the clipboard backend's platform.
//
// On X11 the clipboard is not a store: its owner serves every paste. While the
// viewer's text is on the clipboard we own the selection, so a thread of ours
// must answer other clients' requests for as long as we hold it. The same
// thread counts owner changes (XFixes selection-owner notifications: every
// copy made on the host) and asks the current owner for its text.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <quillmere_base/log.hpp>
#include <quillmere_base/thread_name.hpp>
#include <quillmere_x11/connection.hpp>

#include "quillmere_input/clipboard.hpp"
#include "quillmere_input/linux.hpp"

namespace quillmere_input {

namespace {

const quillmere_base::log::Logger log{"quillmere_input::clipboard"};

// How long the owner of the selection may take to hand over its text.
constexpr std::chrono::milliseconds kOwnerAnswerWithin{1000};

class X11Clipboard final : public ClipboardPlatform {
 public:
  explicit X11Clipboard(std::optional<std::string> display) : x_(std::move(display)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The first change count must be the server's, not a zero from before the connection.
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable { run(started); });
    ready.wait();
  }

  ~X11Clipboard() override {
    submit([this] { stop_ = true; });
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  std::int64_t change_count() override { return count_.load(); }

  std::optional<std::string> read_text() override {
    std::optional<std::string> text;
    submit([&] { text = read_selection(); });
    return text;
  }

  bool write_text(const std::string& text) override {
    bool written = false;
    submit([&] { written = take_ownership(text); });
    return written;
  }

 private:
  // Runs `job` on the clipboard thread and waits for it.
  void submit(std::function<void()> job) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back([&job, &done] {
        job();
        done.set_value();
      });
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof one);
    finished.wait();
  }

  void run(std::promise<void>& started) {
    quillmere_base::set_thread_name("quillmere-clipboard");
    ensure_open();
    started.set_value();
    while (!stop_) {
      pollfd fds[2] = {{wake_, POLLIN, 0}, {x_.is_open() ? ConnectionNumber(x_.get()) : -1, POLLIN, 0}};
      // Xlib may already hold events it read while answering a request.
      if (!(x_.is_open() && XPending(x_.get()) > 0)) ::poll(fds, 2, -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto ignored = ::read(wake_, &count, sizeof count);
      }
      dispatch_pending();
      run_jobs();
    }
    close();
  }

  void run_jobs() {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

  bool ensure_open() {
    if (x_.is_open() && !x_.lost()) return true;
    close();
    if (!x_.open()) return false;
    Display* d = x_.get();
    int error_base = 0;
    if (!XFixesQueryExtension(d, &fixes_event_base_, &error_base)) {
      log.warn("clipboard: the X server has no XFixes; host copies cannot be noticed");
      fixes_event_base_ = -1;
    }
    clipboard_ = XInternAtom(d, "CLIPBOARD", False);
    utf8_ = XInternAtom(d, "UTF8_STRING", False);
    targets_ = XInternAtom(d, "TARGETS", False);
    incr_ = XInternAtom(d, "INCR", False);
    property_ = XInternAtom(d, "QUILLMERE_CLIPBOARD", False);
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    if (fixes_event_base_ >= 0) XFixesSelectSelectionInput(d, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    return !x_.lost();
  }

  void close() {
    if (x_.is_open() && !x_.lost() && window_) XDestroyWindow(x_.get(), window_);
    window_ = 0;
    owned_text_.reset();
    // A broken connection is closed with the helper's one line about it.
    if (!x_.close_if_lost()) x_.close();
  }

  void dispatch_pending() {
    if (!x_.is_open()) return;
    while (!x_.lost() && XPending(x_.get()) > 0) {
      XEvent event;
      XNextEvent(x_.get(), &event);
      handle(event);
    }
    if (x_.lost()) close();
  }

  void handle(const XEvent& event) {
    if (fixes_event_base_ >= 0 && event.type == fixes_event_base_ + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == clipboard_) count_.fetch_add(1);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) owned_text_.reset();
        break;
      case SelectionNotify:
        if (event.xselection.requestor == window_) answer_ = event.xselection;
        break;
      default:
        break;
    }
  }

  // Another client pastes while the viewer's text is ours.
  void serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // Obsolete clients name no property: the target is the property then.
    Atom property = request.property != None ? request.property : request.target;
    reply.property = None;
    if (request.selection == clipboard_ && owned_text_) {
      if (request.target == targets_) {
        Atom offered[] = {targets_, utf8_};
        XChangeProperty(x_.get(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.property = property;
      } else if (request.target == utf8_) {
        XChangeProperty(x_.get(), request.requestor, property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(owned_text_->data()),
                        static_cast<int>(owned_text_->size()));
        reply.property = property;
      }
    }
    XSendEvent(x_.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(x_.get());
  }

  bool take_ownership(const std::string& text) {
    if (!ensure_open()) return false;
    Display* d = x_.get();
    owned_text_ = text;
    XSetSelectionOwner(d, clipboard_, window_, CurrentTime);
    // After the round trip the owner-change notification of our own write is
    // queued; handling it now makes the count the caller reads include it.
    XSync(d, False);
    bool owner = !x_.lost() && XGetSelectionOwner(d, clipboard_) == window_;
    dispatch_pending();
    if (!owner) owned_text_.reset();
    return owner;
  }

  std::optional<std::string> read_selection() {
    if (!ensure_open()) return std::nullopt;
    Display* d = x_.get();
    Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return std::nullopt;
    if (owner == window_) return owned_text_;
    answer_.reset();
    XDeleteProperty(d, window_, property_);
    XConvertSelection(d, clipboard_, utf8_, property_, window_, CurrentTime);
    XFlush(d);
    auto deadline = std::chrono::steady_clock::now() + kOwnerAnswerWithin;
    while (!answer_ && !x_.lost()) {
      dispatch_pending();
      if (answer_ || !x_.is_open()) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    if (!answer_ || !x_.is_open()) {
      log.warn("clipboard: the owner of the clipboard did not hand over its text");
      return std::nullopt;
    }
    if (answer_->property == None) return std::nullopt;  // no text on offer
    return take_property();
  }

  std::optional<std::string> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The whole property in one read (the length is in 32-bit units) and deleted,
    // which also tells the owner that the transfer is complete.
    int status = XGetWindowProperty(x_.get(), window_, property_, 0, 0x7fffffff, True, AnyPropertyType, &type,
                                    &format, &items, &after, &data);
    std::optional<std::string> text;
    // An incremental transfer is only used for texts far larger than the viewer takes.
    if (status == Success && data && type == utf8_ && format == 8) {
      text.emplace(reinterpret_cast<const char*>(data), items);
    }
    if (data) XFree(data);
    return text;
  }

  int wake_ = -1;
  std::thread thread_;
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<std::int64_t> count_{0};

  // The clipboard thread's own.
  bool stop_ = false;
  quillmere_x11::Connection x_;
  int fixes_event_base_ = -1;
  Atom clipboard_ = None, utf8_ = None, targets_ = None, incr_ = None, property_ = None;
  Window window_ = 0;
  std::optional<std::string> owned_text_;
  std::optional<XSelectionEvent> answer_;
};

}  // namespace

std::shared_ptr<ClipboardPlatform> make_x11_clipboard(std::optional<std::string> display) {
  return std::make_shared<X11Clipboard>(std::move(display));
}

std::shared_ptr<ClipboardPlatform> host_clipboard_platform() {
  static const std::shared_ptr<ClipboardPlatform> platform = make_x11_clipboard(std::nullopt);
  return platform;
}

}  // namespace quillmere_input
