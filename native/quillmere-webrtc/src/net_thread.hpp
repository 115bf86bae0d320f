#pragma once
// The network thread: one per process while any peer connection lives. It
// owns the GLib main context that drives libnice, and a 10 ms tick that drives
// usrsctp's timers, DTLS retransmissions and link inactivity.
#include <glib.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <type_traits>

namespace quillmere_webrtc::detail {

class NetThread : public std::enable_shared_from_this<NetThread> {
 public:
  // The running thread, started when no connection holds one.
  static std::shared_ptr<NetThread> acquire();
  ~NetThread();

  GMainContext* context() const { return context_; }
  bool on_thread() const { return std::this_thread::get_id() == thread_id_; }

  // Runs `fn` on the thread; at once when called from it.
  void post(std::function<void()> fn);

  // Runs `fn` on the thread in a later dispatch, even when called from it
  // (for releasing objects whose callback may be running right now).
  void defer(std::function<void()> fn);

  // Runs `fn` on the thread and returns its result; inline when already there.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_thread()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    post([&task] { task(); });
    return future.get();
  }

  // Called every tick on the thread, until removed (on the thread).
  std::uint64_t add_ticker(std::function<void()> fn);
  void remove_ticker(std::uint64_t id);

 private:
  NetThread();
  void main();
  static gboolean on_tick(gpointer self);
  void drain_posted();

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
  std::map<std::uint64_t, std::function<void()>> tickers_;  // thread only
  std::uint64_t next_ticker_ = 1;
  gint64 last_tick_us_ = 0;
  std::mutex posted_mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace quillmere_webrtc::detail
