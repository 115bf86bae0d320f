#pragma once
// The host's input pipeline: the viewer's events from the "ctrl" data channel
// applied on this machine one after another (keys, input-source commands,
// pointer, session end, clipboard text, viewport, text to type, stream
// preferences).
//
// Threads: spawn_input_pipeline starts one coroutine on the executor it is
// given, which must be one of its own (the media session gives it a thread of
// its run time, "quillmere-input"), never a strand that serves anything else.
// That coroutine runs the input library's synchronous operations and the
// configuration's handlers on whichever thread of the executor runs it; they
// may sleep (key pacing, input-source verification) and hold that thread
// meanwhile. The ordering waits (150 ms after a layout change, 80 ms after a
// key) are timers of the coroutine and block nothing. InputSender::send may be
// called from any thread (the WebRTC stack's network thread) and never waits.
// ImeStateReceiver::recv is awaited by one coroutine at a time, on any
// executor.
//
// How the media session uses it: for each attached "ctrl" channel it calls
// spawn_input_pipeline with the engine's ControlHostConfig, sends every decoded
// InputEvent except Ping and ViewerDrawsCursor through `input`, forwards each
// ImeStateEvent from `states` to the viewer, and drops `input` (and `states`)
// when the channel goes away. The pipeline then applies what was queued, runs
// the session-end clean-up if the viewer did not end the session itself, and
// ends; `task.join()` completes then. Once the session is over for good (the
// host stopped it, or the wait for that draining ran out) `task.abort()` ends
// it sooner: nothing more of the session's input is applied, only the clean-up
// runs.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillmere_base/clock.hpp>
#include <quillmere_input/clipboard.hpp>
#include <quillmere_input/error.hpp>
#include <quillmere_protocol/messages.hpp>

namespace quillmere_input {
class Injector;
}

namespace quillmere_network::host {

using quillmere_protocol::InputEvent;
using quillmere_protocol::ime::ImeCommand;
using quillmere_protocol::ime::ImeStateEvent;

// Texts longer than this many UTF-8 bytes (clipboard, text to type) are dropped.
inline constexpr std::size_t kMaxViewerTextBytes = 32'768;
// A key waits this long after an input-source command changed the layout.
inline constexpr std::chrono::milliseconds kKeyAfterLayoutChange{150};
// An input-source command waits this long after a key or typed text.
inline constexpr std::chrono::milliseconds kImeAfterKey{80};

using ImeHandler = std::function<std::expected<ImeStateEvent, quillmere_input::ImeError>(const ImeCommand&)>;
using SessionEndHandler = std::function<void()>;
using ViewportHandler = std::function<void(std::uint32_t width, std::uint32_t height, std::uint16_t scale_percent)>;
using StreamPreferencesHandler = std::function<void(const quillmere_protocol::stream::StreamPreferences&)>;

// The pipeline's configuration. Copies share the handlers and the backend.
struct ControlHostConfig {
  std::string addr;  // the control address; carried, never read by the pipeline
  std::shared_ptr<const ImeHandler> ime_handler;
  std::shared_ptr<const SessionEndHandler> session_end_handler;
  std::shared_ptr<quillmere_input::ClipboardBackend> clipboard_backend;  // none: clipboard sync off
  std::shared_ptr<const ViewportHandler> viewport_handler;               // set per session by the video engine
  std::shared_ptr<const StreamPreferencesHandler> stream_preferences_handler;  // set per session by the video engine

  // "127.0.0.1:9847", the input library's input-source command and
  // session-end clean-up, nothing else.
  static ControlHostConfig default_loopback();
  ControlHostConfig with_clipboard(std::shared_ptr<quillmere_input::ClipboardBackend> backend) &&;
  ControlHostConfig with_ime_handler(ImeHandler handler) &&;
  ControlHostConfig with_session_end_handler(SessionEndHandler handler) &&;
};

namespace detail {
template <class T>
class Channel;
}

// The sending end of the pipeline's input queue. Copies share the queue; the
// pipeline's input ends once every copy is gone.
class InputSender {
 public:
  InputSender(const InputSender& other);
  InputSender& operator=(const InputSender& other);
  InputSender(InputSender&& other) noexcept;
  InputSender& operator=(InputSender&& other) noexcept;
  ~InputSender();

  // Queues the event without waiting. A pointer move replaces a move queued
  // right before it. When the queue is full a queued pointer move makes room
  // for any other event, else the event is dropped (logged once per
  // pipeline); a text that would take the texts queued past
  // queue::kMaxQueuedInputBytes is dropped too (logged once as well). False
  // once the pipeline has ended.
  bool send(InputEvent event);

 private:
  friend struct PipelineParts;
  explicit InputSender(std::shared_ptr<detail::Channel<InputEvent>> channel);
  void release();
  std::shared_ptr<detail::Channel<InputEvent>> channel_;
};

// The receiving end of the input-source states the pipeline reports.
// Dropping it ends the pipeline at its next input-source command.
class ImeStateReceiver {
 public:
  ImeStateReceiver(ImeStateReceiver&& other) noexcept;
  ImeStateReceiver& operator=(ImeStateReceiver&& other) noexcept;
  ImeStateReceiver(const ImeStateReceiver&) = delete;
  ImeStateReceiver& operator=(const ImeStateReceiver&) = delete;
  ~ImeStateReceiver();

  // The next state; none once the pipeline has ended and every state was taken.
  boost::asio::awaitable<std::optional<ImeStateEvent>> recv();
  // A state already reported, without waiting.
  std::optional<ImeStateEvent> try_recv();

 private:
  friend struct PipelineParts;
  explicit ImeStateReceiver(std::shared_ptr<detail::Channel<ImeStateEvent>> channel);
  void release();
  std::shared_ptr<detail::Channel<ImeStateEvent>> channel_;
};

// The pipeline task's handle.
class PipelineTask {
 public:
  // Completes once the task has ended.
  boost::asio::awaitable<void> join() const;
  bool finished() const;
  // Ends the task without applying anything more, from any thread: what is
  // queued is dropped, a text being typed stops after its current character,
  // and the session-end clean-up runs, once, before the task ends (unless the
  // viewer's own session end ran it last). Returns at once.
  void abort() const;

 private:
  friend struct PipelineParts;
  PipelineTask(std::shared_ptr<detail::Channel<bool>> done, std::stop_source stop)
      : done_(std::move(done)), stop_(std::move(stop)) {}
  std::shared_ptr<detail::Channel<bool>> done_;
  std::stop_source stop_;
};

struct InputPipeline {
  InputSender input;
  ImeStateReceiver states;
  PipelineTask task;
};

// Waits for the given duration on the calling coroutine's executor.
using Sleep = std::function<boost::asio::awaitable<void>(quillmere_base::Clock::Duration)>;

// What the pipeline runs on; the defaults are the host's own.
struct PipelineEnvironment {
  quillmere_input::Injector* injector = nullptr;    // none: the process-wide host injector
  std::shared_ptr<quillmere_base::Clock> clock;     // none: the system clock
  Sleep sleep;                                      // none: a timer on the pipeline's executor
  // The viewer can send faster than keys are typed: events beyond this many
  // waiting are dropped (pointer moves merge first).
  std::size_t input_capacity = 1024;
  std::size_t state_capacity = 64;
};

// Starts the pipeline task on `executor` and returns at once; never fails.
InputPipeline spawn_input_pipeline(const ControlHostConfig& config, boost::asio::any_io_executor executor,
                                   PipelineEnvironment environment = {});

}  // namespace quillmere_network::host
