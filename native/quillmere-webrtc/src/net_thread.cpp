#include "net_thread.hpp"

#include <openssl/crypto.h>
#include <usrsctp.h>

#include <cstdlib>

#include <mutex>
#include <thread>
#include <vector>

#include "quillmere_base/thread_name.hpp"
#include "sctp/sctp_transport.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quillmere_webrtc::detail {
namespace {

std::mutex g_mutex;
std::weak_ptr<NetThread> g_thread;

// Threads whose last connection was released by one of their own tasks: such a
// thread cannot join itself, so it ends its loop and is joined by the next
// acquire() or, at the latest, at process exit.
struct EndedThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;

  void add(std::thread t) {
    std::lock_guard lock(mutex);
    threads.push_back(std::move(t));
  }
  void join_all() {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(threads);
    }
    for (auto& t : ending) t.join();
  }
};
EndedThreads g_ended;

// GLib hands a source's data to the network thread under locks of its own,
// which ThreadSanitizer cannot see (GLib is not instrumented, and its mutexes
// are bare futexes): every such hand-off of ours is announced to it, so that
// what the sending thread wrote before it counts as seen by the network thread.
void handed_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(data);
#endif
}
void taken_over([[maybe_unused]] void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(data);
#endif
}

struct Posted {
  std::function<void()> fn;
};

// A Posted for GLib to run on the network thread.
gpointer hand_over(std::function<void()> fn) {
  auto* posted = new Posted{std::move(fn)};
  handed_over(posted);
  return posted;
}

gboolean run_posted(gpointer data) {
  taken_over(data);
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  taken_over(data);
  delete static_cast<Posted*>(data);
}

// Returns once the thread has nothing else to run: a lowest-priority source is
// dispatched only when no other is ready, so every release queued before it (and
// whatever those queue in turn) has run by then.
void wait_until_idle(NetThread& net) {
  std::promise<void> idle;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_LOW);
  g_source_set_callback(
      source,
      [](gpointer promise) -> gboolean {
        taken_over(promise);
        static_cast<std::promise<void>*>(promise)->set_value();
        return G_SOURCE_REMOVE;
      },
      &idle, nullptr);
  handed_over(&idle);
  g_source_attach(source, net.context());
  g_source_unref(source);
  idle.get_future().wait();
}

// At exit, a thread whose connections are all closed may still be running their
// queued releases, or be ending without anyone to join it. Either way it is
// joined here: it lets the queued releases run while this handler holds the
// thread, so the handler's reference is the last one and its release joins. A
// thread that still serves a live connection is left alone.
void end_network_thread_at_exit() {
  std::shared_ptr<NetThread> net;
  {
    std::lock_guard lock(g_mutex);
    net = g_thread.lock();
  }
  if (net && !net->on_thread()) wait_until_idle(*net);
  net.reset();
  g_ended.join_all();
}

}  // namespace

std::shared_ptr<NetThread> NetThread::acquire() {
  // OpenSSL frees a thread's own state (its random generators among it) when
  // the thread ends, and drops whatever is left in its exit handler, after which
  // a thread that ends can no longer free its state. Exit handlers run last
  // registered first: OpenSSL registers its own here if it has not yet, and ours
  // comes after it, so the network thread ends first.
  static const bool ends_at_exit = [] {
    OPENSSL_init_crypto(0, nullptr);
    return std::atexit(end_network_thread_at_exit) == 0;
  }();
  (void)ends_at_exit;
  // Not under g_mutex: an ending thread's last tasks may release what they like.
  g_ended.join_all();
  std::lock_guard lock(g_mutex);
  if (auto existing = g_thread.lock()) return existing;
  std::shared_ptr<NetThread> fresh(new NetThread());
  g_thread = fresh;
  return fresh;
}

NetThread::NetThread() {
  SctpTransport::init_library();
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> started;
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    main();
  });
  started.get_future().wait();
}

NetThread::~NetThread() {
  g_main_loop_quit(loop_);
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      // The last connection was released by one of its own tasks: the loop
      // ends after this dispatch and the thread cleans up after itself; it is
      // joined later (see EndedThreads).
      g_ended.add(std::move(thread_));
    } else {
      thread_.join();
    }
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void NetThread::main() {
  quillmere_base::set_thread_name("quillmere-webrtc-net");
  // The thread keeps its own references: when the last connection is released
  // by one of its handlers, this object is gone before the loop ends.
  GMainContext* context = g_main_context_ref(context_);
  GMainLoop* loop = g_main_loop_ref(loop_);
  g_main_context_push_thread_default(context);
  GSource* tick = g_timeout_source_new(10);
  g_source_set_callback(tick, &NetThread::on_tick, this, nullptr);
  g_source_attach(tick, context);
  last_tick_us_ = g_get_monotonic_time();
  g_main_loop_run(loop);
  g_source_destroy(tick);
  g_source_unref(tick);
  // Run what is still queued (the last releases), then drop the context.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}

gboolean NetThread::on_tick(gpointer self_ptr) {
  auto* self = static_cast<NetThread*>(self_ptr);
  const gint64 now = g_get_monotonic_time();
  const auto elapsed_ms = static_cast<std::uint32_t>((now - self->last_tick_us_) / 1000);
  if (elapsed_ms > 0) {
    self->last_tick_us_ += static_cast<gint64>(elapsed_ms) * 1000;
    usrsctp_handle_timers(elapsed_ms);
  }
  // A ticker may remove itself (or another) while running.
  std::vector<std::uint64_t> ids;
  for (auto& [id, fn] : self->tickers_) ids.push_back(id);
  for (auto id : ids) {
    auto it = self->tickers_.find(id);
    if (it == self->tickers_.end()) continue;
    auto fn = it->second;
    fn();
  }
  return G_SOURCE_CONTINUE;
}

void NetThread::post(std::function<void()> fn) {
  if (on_thread()) {
    fn();
    return;
  }
  // One queue and at most one wake-up source: a burst of sends from another
  // thread costs one dispatch, not one GLib source each.
  bool wake = false;
  {
    std::lock_guard lock(posted_mutex_);
    wake = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  if (wake) {
    auto self = shared_from_this();
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &run_posted, hand_over([self] { self->drain_posted(); }),
                               &free_posted);
  }
}

void NetThread::drain_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(posted_mutex_);
    batch.swap(posted_);
  }
  for (auto& fn : batch) fn();
}

void NetThread::defer(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &run_posted, hand_over(std::move(fn)), &free_posted);
  g_source_attach(source, context_);
  g_source_unref(source);
}

std::uint64_t NetThread::add_ticker(std::function<void()> fn) {
  const auto id = next_ticker_++;
  tickers_.emplace(id, std::move(fn));
  return id;
}

void NetThread::remove_ticker(std::uint64_t id) { tickers_.erase(id); }

}  // namespace quillmere_webrtc::detail
