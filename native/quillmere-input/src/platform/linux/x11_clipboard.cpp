// The X11 CLIPBOARD selection as the clipboard backend's platform.
//
// On X11 the clipboard is not a store: its owner serves every paste. While the
// viewer's text is on the clipboard we own the selection, so a thread of ours
// must answer other clients' requests for as long as we hold it. The same
// thread counts owner changes (XFixes selection-owner notifications: every
// copy made on the host) and asks the current owner for its text.
//
// Serving follows the ICCCM: UTF8_STRING and text/plain;charset=utf-8 give the
// text as it is; STRING gives it as Latin-1 when every character is one STRING
// may hold (Latin-1's graphic characters, tab and newline), and is otherwise
// refused and left out of TARGETS, since a lossy copy would paste other text
// than the viewer's; TEXT leaves the encoding to the owner: STRING where it can
// hold the text, else UTF8_STRING. TIMESTAMP, TARGETS and MULTIPLE complete the
// set. The viewer's texts fit in one request, so nothing is served incrementally.
//
// Reading: each request carries a server timestamp and a property of its own
// (a few rotate), so an answer to a request we gave up on is told from the
// current one, and a late owner writes where we no longer read. An incremental
// (INCR) answer is read to its end, since its owner waits for that; no more than
// the viewer takes is kept, the rest is drained. While a read waits for the
// owner, the viewer's text is written all the same: a slow owner keeps the
// read waiting for up to a second, and the viewer's input waits for the write.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <quillmere_base/log.hpp>
#include <quillmere_base/thread_name.hpp>
#include <quillmere_base/utf8.hpp>
#include <quillmere_x11/connection.hpp>

#include "quillmere_input/clipboard.hpp"
#include "quillmere_input/linux.hpp"

namespace quillmere_input {

namespace {

const quillmere_base::log::Logger log{"quillmere_input::clipboard"};

// How long the owner of the selection may take to answer, and to hand over
// each further chunk of an incremental answer.
constexpr std::chrono::milliseconds kOwnerAnswerWithin{1000};
// Requests rotate over this many properties of our window.
constexpr std::size_t kRequestProperties = 4;

using Deadline = std::chrono::steady_clock::time_point;

Deadline answer_deadline() { return std::chrono::steady_clock::now() + kOwnerAnswerWithin; }

// The text as STRING (ISO Latin-1) when every character is one the ICCCM lets
// STRING hold: Latin-1's graphic characters, tab and newline.
std::optional<std::string> as_latin1(std::string_view utf8) {
  std::string latin1;
  latin1.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    auto [ch, length] = quillmere_base::utf8::decode(utf8, at);
    if (length == 0) return std::nullopt;
    const bool graphic = (ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF);
    if (!graphic && ch != U'\t' && ch != U'\n') return std::nullopt;
    latin1.push_back(static_cast<char>(static_cast<unsigned char>(ch)));
    at += length;
  }
  return latin1;
}

// One property of a window read with XGetWindowProperty, freed with it.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;  // bytes not read
  std::unique_ptr<unsigned char, decltype(&XFree)> data{nullptr, &XFree};

  // Reads at most `max_bytes` (rounded up to whole 32-bit units), leaving the property in place.
  static std::optional<Property> read(Display* d, Window window, Atom property, std::size_t max_bytes) {
    Property p;
    unsigned char* data = nullptr;
    const long units = static_cast<long>((max_bytes + 3) / 4);
    if (XGetWindowProperty(d, window, property, 0, units, False, AnyPropertyType, &p.type, &p.format, &p.items,
                           &p.after, &data) != Success) {
      return std::nullopt;
    }
    p.data.reset(data);
    return p;
  }
  bool is(Atom text_type) const { return type == text_type && format == 8; }
  std::string_view bytes() const {
    return {reinterpret_cast<const char*>(data.get()), data ? static_cast<std::size_t>(items) : 0};
  }
};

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
    submit(Job::Other, [this] { stop_ = true; });
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }

  std::int64_t change_count() override { return count_.load(); }

  std::optional<std::string> read_text() override {
    std::optional<std::string> text;
    submit(Job::Other, [&] { text = read_selection(); });
    return text;
  }

  bool write_text(const std::string& text) override {
    bool written = false;
    submit(Job::Write, [&] { written = take_ownership(text); });
    return written;
  }

 private:
  // Writes may run while a read waits for the owner; every other job waits
  // for the one before it to end.
  enum class Job { Write, Other };
  struct QueuedJob {
    Job kind;
    std::function<void()> run;
  };

  // Runs `job` on the clipboard thread and waits for it.
  void submit(Job kind, std::function<void()> job) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back({kind, [&job, &done] {
                         job();
                         done.set_value();
                       }});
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
      // Xlib may already hold events it read while answering a request, and a
      // read may have taken the wake-up of jobs it left queued.
      if (!(x_.is_open() && XPending(x_.get()) > 0) && !jobs_queued()) ::poll(fds, 2, -1);
      take_wake_up();
      dispatch_pending();
      run_jobs();
    }
    close();
  }

  bool jobs_queued() {
    std::lock_guard lock(jobs_mutex_);
    return !jobs_.empty();
  }

  void take_wake_up() {
    std::uint64_t count;
    [[maybe_unused]] auto ignored = ::read(wake_, &count, sizeof count);
  }

  // Runs the queued jobs, or only the writes, the rest left queued in their order.
  void run_jobs(bool writes_only = false) {
    std::deque<QueuedJob> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      if (!writes_only) {
        jobs.swap(jobs_);
      } else {
        auto writes = std::stable_partition(jobs_.begin(), jobs_.end(),
                                            [](const QueuedJob& job) { return job.kind == Job::Write; });
        std::move(jobs_.begin(), writes, std::back_inserter(jobs));
        jobs_.erase(jobs_.begin(), writes);
      }
    }
    for (auto& job : jobs) job.run();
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
    const char* names[] = {"CLIPBOARD",
                           "UTF8_STRING",
                           "text/plain;charset=utf-8",
                           "TEXT",
                           "TARGETS",
                           "TIMESTAMP",
                           "MULTIPLE",
                           "ATOM_PAIR",
                           "INCR",
                           "QUILLMERE_TIME",
                           "QUILLMERE_CLIPBOARD_0",
                           "QUILLMERE_CLIPBOARD_1",
                           "QUILLMERE_CLIPBOARD_2",
                           "QUILLMERE_CLIPBOARD_3"};
    static_assert(std::size(names) == 10 + kRequestProperties);
    Atom atoms[std::size(names)] = {};
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms);
    clipboard_ = atoms[0];
    utf8_ = atoms[1];
    plain_utf8_ = atoms[2];
    text_ = atoms[3];
    targets_ = atoms[4];
    timestamp_ = atoms[5];
    multiple_ = atoms[6];
    atom_pair_ = atoms[7];
    incr_ = atoms[8];
    time_property_ = atoms[9];
    std::copy_n(atoms + 10, kRequestProperties, request_properties_);
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    // Property changes on our window carry server timestamps and the chunks of incremental answers.
    XSelectInput(d, window_, PropertyChangeMask);
    if (fixes_event_base_ >= 0) XFixesSelectSelectionInput(d, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    return !x_.lost();
  }

  void close() {
    if (x_.is_open() && !x_.lost() && window_) XDestroyWindow(x_.get(), window_);
    window_ = 0;
    owned_text_.reset();
    request_.reset();
    incremental_ = None;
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

  // Handles events until `done` holds; false when the deadline passed or the
  // connection went first. With `writes`, queued writes run meanwhile.
  bool wait_for(const std::function<bool()>& done, Deadline deadline, bool writes = false) {
    for (;;) {
      if (writes) run_jobs(/*writes_only=*/true);
      dispatch_pending();
      if (!x_.is_open()) return false;
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{ConnectionNumber(x_.get()), POLLIN, 0}, {writes ? wake_ : -1, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(left.count()));
      if (fds[1].revents & POLLIN) take_wake_up();
    }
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
        if (answers_current_request(event.xselection)) {
          answer_ = event.xselection;
        } else {
          log.debug("clipboard: an answer to an earlier request was dropped");
        }
        break;
      case PropertyNotify:
        if (event.xproperty.window != window_ || event.xproperty.state != PropertyNewValue) break;
        if (event.xproperty.atom == time_property_) server_time_ = event.xproperty.time;
        if (event.xproperty.atom == incremental_ && incremental_ != None) chunk_ready_ = true;
        break;
      default:
        break;
    }
  }

  // The server's present time: the timestamp of a change to a property of our
  // window (an empty append). Selections are taken and asked for with a real
  // time, as the ICCCM wants, never CurrentTime.
  std::optional<Time> server_time() {
    server_time_.reset();
    XChangeProperty(x_.get(), window_, time_property_, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(x_.get());
    if (!wait_for([&] { return server_time_.has_value(); }, answer_deadline())) return std::nullopt;
    return server_time_;
  }

  // ---- Serving: another client pastes while the viewer's text is ours.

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
      const bool served = request.target == multiple_
                              ? request.property != None && convert_each(request.requestor, request.property)
                              : convert(request.requestor, request.target, property);
      if (served) reply.property = property;
    }
    XSendEvent(x_.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(x_.get());
  }

  // Puts the text on the requestor's property as `target`; false when it cannot be had as that.
  bool convert(Window requestor, Atom target, Atom property) {
    Display* d = x_.get();
    auto put_text = [&](Atom type, const std::string& bytes) {
      XChangeProperty(d, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      return true;
    };
    if (target == targets_) {
      std::vector<Atom> offered = {targets_, timestamp_, multiple_, utf8_, plain_utf8_, text_};
      if (owned_latin1_) offered.push_back(XA_STRING);
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      return true;
    }
    if (target == timestamp_) {
      long since = static_cast<long>(owned_since_);  // format 32 items are longs to Xlib
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&since), 1);
      return true;
    }
    if (target == utf8_ || target == plain_utf8_) return put_text(target, *owned_text_);
    if (target == XA_STRING) return owned_latin1_ && put_text(XA_STRING, *owned_latin1_);
    if (target == text_) return owned_latin1_ ? put_text(XA_STRING, *owned_latin1_) : put_text(utf8_, *owned_text_);
    return false;
  }

  // MULTIPLE: the property holds pairs of a target and a property; each pair is
  // converted, and one that cannot be has its property replaced by None.
  bool convert_each(Window requestor, Atom property) {
    constexpr std::size_t kMaxPairs = 64;
    auto pairs = Property::read(x_.get(), requestor, property, kMaxPairs * 2 * 4);
    if (!pairs || pairs->format != 32 || !pairs->data) return false;
    auto* atoms = reinterpret_cast<Atom*>(pairs->data.get());  // format 32 items are longs to Xlib
    const std::size_t count = pairs->items - pairs->items % 2;
    for (std::size_t i = 0; i < count; i += 2) {
      const bool converted =
          atoms[i] != multiple_ && atoms[i + 1] != None && convert(requestor, atoms[i], atoms[i + 1]);
      if (!converted) atoms[i + 1] = None;
    }
    XChangeProperty(x_.get(), requestor, property, pairs->type == None ? atom_pair_ : pairs->type, 32, PropModeReplace,
                    pairs->data.get(), static_cast<int>(count));
    return true;
  }

  bool take_ownership(const std::string& text) {
    if (!ensure_open()) return false;
    Display* d = x_.get();
    auto time = server_time();
    if (!time) return false;
    owned_text_ = text;
    owned_latin1_ = as_latin1(text);
    owned_since_ = *time;
    XSetSelectionOwner(d, clipboard_, window_, *time);
    // After the round trip the owner-change notification of our own write is
    // queued; handling it now makes the count the caller reads include it.
    XSync(d, False);
    bool owner = !x_.lost() && XGetSelectionOwner(d, clipboard_) == window_;
    dispatch_pending();
    if (!owner) owned_text_.reset();
    return owner;
  }

  // ---- Reading: the host's own copies.

  struct Request {
    Atom property;
    Time time;
  };

  bool answers_current_request(const XSelectionEvent& answer) const {
    // An owner that answers CurrentTime cannot be told apart by its time; its
    // late text still lands on an earlier request's property.
    return request_ && answer.requestor == window_ && answer.selection == clipboard_ && answer.target == utf8_ &&
           (answer.time == request_->time || answer.time == CurrentTime) &&
           (answer.property == request_->property || answer.property == None);
  }

  std::optional<std::string> read_selection() {
    if (!ensure_open()) return std::nullopt;
    Display* d = x_.get();
    Window owner = XGetSelectionOwner(d, clipboard_);
    if (owner == None) return std::nullopt;
    if (owner == window_) return owned_text_;
    auto time = server_time();
    if (!time) return std::nullopt;
    const Atom property = request_properties_[next_request_++ % kRequestProperties];
    XDeleteProperty(d, window_, property);
    request_ = Request{property, *time};
    answer_.reset();
    XConvertSelection(d, clipboard_, utf8_, property, window_, *time);
    XFlush(d);
    const bool answered = wait_for([&] { return answer_.has_value(); }, answer_deadline(), true);
    request_.reset();
    if (!answered) {
      log.warn("clipboard: the owner of the clipboard did not hand over its text");
      return std::nullopt;
    }
    if (answer_->property == None) return std::nullopt;  // no text on offer
    return take_answer(property);
  }

  std::optional<std::string> take_answer(Atom property) {
    Display* d = x_.get();
    // One byte more than is kept tells a text too long; the rest stays unread.
    auto answer = Property::read(d, window_, property, kMaxClipboardTextBytes + 1);
    if (!answer) return std::nullopt;
    if (answer->type == incr_) return read_incrementally(property);
    // Deleting the property tells the owner that the transfer is complete.
    XDeleteProperty(d, window_, property);
    XFlush(d);
    if (!answer->is(utf8_)) return std::nullopt;
    return bounded(std::string(answer->bytes()), answer->items + answer->after);
  }

  // An INCR answer: deleting its property asks for the first chunk; each chunk
  // is written to the property, taken and deleted, which asks for the next;
  // an empty chunk ends the transfer.
  std::optional<std::string> read_incrementally(Atom property) {
    Display* d = x_.get();
    std::string text;
    std::size_t total = 0;
    bool is_text = true;
    incremental_ = property;
    chunk_ready_ = false;
    XDeleteProperty(d, window_, property);
    XFlush(d);
    for (;;) {
      if (!wait_for([&] { return chunk_ready_; }, answer_deadline(), true)) {
        incremental_ = None;
        log.warn("clipboard: the owner of the clipboard stopped handing over its text");
        return std::nullopt;
      }
      chunk_ready_ = false;
      const std::size_t room = total < kMaxClipboardTextBytes ? kMaxClipboardTextBytes - total : 0;
      auto chunk = Property::read(d, window_, property, room + 1);
      if (!chunk) break;  // the connection broke
      XDeleteProperty(d, window_, property);
      XFlush(d);
      const std::size_t size = chunk->items + chunk->after;
      if (size == 0) {
        incremental_ = None;
        if (!is_text) return std::nullopt;
        return bounded(std::move(text), total);
      }
      is_text = is_text && chunk->is(utf8_);
      total += size;
      if (is_text && total <= kMaxClipboardTextBytes) text += chunk->bytes();
    }
    incremental_ = None;
    return std::nullopt;
  }

  static std::optional<std::string> bounded(std::string text, std::size_t size) {
    if (size > kMaxClipboardTextBytes) {
      log.warn("host clipboard too large ({} bytes)", size);
      return std::nullopt;
    }
    return text;
  }

  int wake_ = -1;
  std::thread thread_;
  std::mutex jobs_mutex_;
  std::deque<QueuedJob> jobs_;
  std::atomic<std::int64_t> count_{0};

  // The clipboard thread's own.
  bool stop_ = false;
  quillmere_x11::Connection x_;
  int fixes_event_base_ = -1;
  Atom clipboard_ = None, utf8_ = None, plain_utf8_ = None, text_ = None, targets_ = None, timestamp_ = None,
       multiple_ = None, atom_pair_ = None, incr_ = None, time_property_ = None;
  Atom request_properties_[kRequestProperties] = {};
  std::size_t next_request_ = 0;
  Window window_ = 0;
  std::optional<Time> server_time_;
  // What we serve while the selection is ours.
  std::optional<std::string> owned_text_;
  std::optional<std::string> owned_latin1_;
  Time owned_since_ = CurrentTime;
  // The request waiting for its answer, and the answer.
  std::optional<Request> request_;
  std::optional<XSelectionEvent> answer_;
  // The property of an incremental answer being read, and whether a chunk is on it.
  Atom incremental_ = None;
  bool chunk_ready_ = false;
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
