#pragma once
// Starting media sessions through the host video engine: the LAN listening
// loop that serves one viewer after another, or one coordinator-relayed
// session per approved viewer device. Only one session runs per engine: every
// spawn first stops the running one.
//
// Threads: the spawn functions may be called from any thread and return at
// once. Each session runs on a thread of its own (one of the engine's, which
// the engine waits for when it goes) that builds the session's run time
// (MediaRuntime: the session on a strand of its 4 worker threads
// "quillmere-media", blocking calls on its threads "quillmere-blocking", the
// input pipeline on its thread "quillmere-input"), blocks on it until the
// session ends or its stop flag is seen, logs the outcome and drops the run
// time, which ends every task the session started.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quillmere_network/cloud_signaling.hpp"
#include "quillmere_network/host_video.hpp"
#include "quillmere_network/media.hpp"

namespace quillmere_network::host_video {

// Replaces any running session by the LAN listening loop on `address` ("0.0.0.0:9848").
void spawn_lan_media(const std::shared_ptr<HostVideoEngine>& engine, std::string address);
// Replaces any running session by one coordinator-relayed session with the configuration's peer device.
void spawn_cloud_media(const std::shared_ptr<HostVideoEngine>& engine, cloud_signaling::CloudSignalingConfig config);
// spawn_cloud_media on the installed engine; without one the configuration is
// dropped and the error is "host video engine not started".
std::expected<void, std::string> spawn_cloud_media_for_peer(cloud_signaling::CloudSignalingConfig config);

// A media session's run time: 4 worker threads "quillmere-media" for the
// session's strand, 3 threads "quillmere-blocking" for its blocking calls, one
// thread "quillmere-input" for its input pipeline, and the threads it starts
// for the session (the audio bridge). Dropping it stops the workers, lets the
// blocking calls in progress return, destroys what is still queued for the
// workers (a session not yet ended with it), lets the input pipeline apply
// what it holds and run the session-end clean-up, and joins every thread.
class MediaRuntime {
 public:
  MediaRuntime();
  ~MediaRuntime();
  MediaRuntime(const MediaRuntime&) = delete;
  MediaRuntime& operator=(const MediaRuntime&) = delete;
  boost::asio::any_io_executor executor() const;
  media::SessionExecutors executors() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// How long a session whose stop flag was seen may take to close before it is
// dropped: the close of "ctrl" (150 ms) and of the router mappings (2 s) fit in it.
inline constexpr auto kSessionCloseGrace = std::chrono::seconds(3);

// Runs the session on `runtime` until it ends (its result) or `stop` is seen
// (none, after letting it close for up to kSessionCloseGrace). Blocks the caller.
std::optional<media::MediaResult> run_until_cancelled(MediaRuntime& runtime, std::shared_ptr<std::atomic<bool>> stop,
                                                      boost::asio::awaitable<media::MediaResult> session);

}  // namespace quillmere_network::host_video
