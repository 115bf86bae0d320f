// The engine's media threads: the LAN listening loop and the one-shot
// coordinator session, each on its own run time.
#include <future>
#include <system_error>

#include <boost/asio.hpp>

#include "quillmere_base/log.hpp"
#include "quillmere_base/thread_name.hpp"
#include "quillmere_network/media_spawn.hpp"
#include "quillmere_network/thread_group.hpp"

namespace quillmere_network::host_video {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using media::MediaError;
using media::MediaSessionEnd;

const quillmere_base::log::Logger log{"quillmere_network::host_video"};

constexpr auto kStopPoll = 100ms;
constexpr auto kAfterRejection = 200ms;
constexpr auto kAfterError = 1s;

// What a media thread takes from the engine; it never holds the engine itself.
struct SessionSource {
  StreamFit fit;
  MediaHostHooks hooks;
  std::shared_ptr<FrameReceiver> frames;
  double fps;
};

SessionSource begin(const std::shared_ptr<HostVideoEngine>& engine) {
  auto fit = engine->fit();
  // The session runs on a plain thread that watches its own stop flag, so
  // there is no watcher task for stop_media to abort.
  auto hooks = engine->begin_media({});
  return {fit, std::move(hooks), engine->frames(), engine->fps()};
}

void log_thread_result(const std::optional<std::string>& error) {
  if (error) {
    log.warn("WebRTC media session error: {}", *error);
  } else {
    log.info("WebRTC media session ended");
  }
}

void run_lan_loop(SessionSource source, std::string address) {
  MediaRuntime runtime;
  for (;;) {
    const auto generation = source.fit.begin_run();
    auto session = media::run_media_host(source.hooks, address, source.frames, source.fps, runtime.executors());
    auto result = run_until_cancelled(runtime, source.hooks.stop, std::move(session));
    source.fit.end_run(generation);
    if (!result) break;  // cancelled
    if (*result) {
      if (**result != MediaSessionEnd::ViewerGone) break;
      log.info("LAN viewer left — listening on {} again", address);
      continue;
    }
    const auto& error = result->error();
    // A rejected viewer was logged, with the reason, where it was rejected;
    // the listener goes on without ending the session.
    const bool rejected = error.kind == MediaError::Kind::Unauthorized;
    if (!rejected) log.warn("LAN media session error: {}; listening again in 1s", error.to_string());
    const auto pause = rejected ? kAfterRejection : kAfterError;
    if (source.hooks.stop->load()) break;
    std::this_thread::sleep_for(pause);
  }
  log_thread_result(std::nullopt);
}

void run_cloud_once(SessionSource source, cloud_signaling::CloudSignalingConfig config) {
  MediaRuntime runtime;
  const auto generation = source.fit.begin_run();
  if (port_mapping_enabled()) source.hooks.port_mapper = port_map::PortMapperConfig::engine_default();
  auto session = media::run_media_host_cloud_shared(std::move(config), source.hooks, source.frames, source.fps,
                                                    runtime.executors());
  auto result = run_until_cancelled(runtime, source.hooks.stop, std::move(session));
  source.fit.end_run(generation);
  std::optional<std::string> error;
  if (result && !*result) error = result->error().to_string();
  log_thread_result(error);
}

}  // namespace

namespace {

// An io_context run by threads of one name.
class Pool {
 public:
  Pool(int threads, std::string_view name) : context_(threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, name] {
        quillmere_base::set_thread_name(name);
        context_.run();
      });
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { stop_now(); }

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  // Ends the threads at once; what is queued stays queued until the pool goes.
  void stop_now() {
    work_.reset();
    context_.stop();
    join();
  }
  // Lets the threads run until nothing is left to do, then ends them.
  void finish() {
    work_.reset();
    join();
  }

 private:
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
  std::vector<std::thread> threads_;
};

}  // namespace

struct MediaRuntime::Impl {
  std::optional<Pool> media;
  Pool blocking{3, "quillmere-blocking"};
  Pool input{1, "quillmere-input"};
  ThreadGroup threads;
};

MediaRuntime::MediaRuntime() : impl_(std::make_unique<Impl>()) { impl_->media.emplace(4, "quillmere-media"); }

MediaRuntime::~MediaRuntime() {
  // Nothing of the session runs from here on.
  impl_->media->stop_now();
  // Blocking calls in progress return; their results wait, unrun, for the workers.
  impl_->blocking.finish();
  // Destroys what is still queued for the workers, a session not yet ended
  // among it: its control session aborts the input pipeline, and the
  // speaker guard puts the output back, here on this thread.
  impl_->media.reset();
  // The pipeline drops what it holds unapplied, runs the session-end
  // clean-up and ends.
  impl_->input.finish();
  impl_->threads.join();
}

asio::any_io_executor MediaRuntime::executor() const { return impl_->media->executor(); }

media::SessionExecutors MediaRuntime::executors() const {
  media::SessionExecutors executors;
  executors.blocking = impl_->blocking.executor();
  executors.input = impl_->input.executor();
  executors.start_thread = [impl = impl_.get()](std::function<void()> body) {
    if (!impl->threads.try_spawn(std::move(body)))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
  };
  return executors;
}

std::optional<media::MediaResult> run_until_cancelled(MediaRuntime& runtime, std::shared_ptr<std::atomic<bool>> stop,
                                                      asio::awaitable<media::MediaResult> session) {
  // On a strand: the session's awaitable-operator branches and the tasks it
  // spawns on its executor share state and cancellation slots.
  auto done = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(session), asio::use_future);
  auto take = [&]() -> media::MediaResult {
    try {
      return done.get();
    } catch (const std::exception& e) {
      return std::unexpected(MediaError::webrtc(e.what()));
    }
  };
  while (done.wait_for(kStopPoll) != std::future_status::ready) {
    if (!stop->load()) continue;
    // The session sees the same flag and closes; what it returns is discarded.
    if (done.wait_for(kSessionCloseGrace) == std::future_status::ready) (void)take();
    return std::nullopt;
  }
  return take();
}

void spawn_lan_media(const std::shared_ptr<HostVideoEngine>& engine, std::string address) {
  auto source = begin(engine);
  engine->spawn_thread([source = std::move(source), address = std::move(address)]() mutable {
    run_lan_loop(std::move(source), std::move(address));
  });
}

void spawn_cloud_media(const std::shared_ptr<HostVideoEngine>& engine, cloud_signaling::CloudSignalingConfig config) {
  log.info("starting cloud WebRTC media to peer {}", config.peer_device_id.to_string());
  auto source = begin(engine);
  engine->spawn_thread([source = std::move(source), config = std::move(config)]() mutable {
    run_cloud_once(std::move(source), std::move(config));
  });
}

std::expected<void, std::string> spawn_cloud_media_for_peer(cloud_signaling::CloudSignalingConfig config) {
  auto engine = engine_slot().engine();
  if (!engine) return std::unexpected(std::string("host video engine not started"));
  spawn_cloud_media(engine, std::move(config));
  return {};
}

}  // namespace quillmere_network::host_video
