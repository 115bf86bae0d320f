// The host input pipeline: one task per control channel applying the viewer's
// events in the order they came, after merging runs of pointer moves.
#include "quillmere_network/host.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <stop_token>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <quillmere_base/log.hpp>
#include <quillmere_input/ime.hpp>
#include <quillmere_input/injector.hpp>
#include <quillmere_protocol/latency.hpp>

#include "host/async_channel.hpp"
#include "quillmere_network/queue.hpp"

namespace quillmere_network::host {

namespace {

const quillmere_base::log::Logger log{"quillmere_network::host"};

using quillmere_base::Clock;
using quillmere_protocol::ime::ImeLayout;
using quillmere_protocol::input::MouseEvent;
using quillmere_protocol::input::ScanCodeEvent;
namespace input_event = quillmere_protocol::input_event;

template <class T>
using Channel = detail::Channel<T>;

}  // namespace

// ---- configuration ----------------------------------------------------------

ControlHostConfig ControlHostConfig::default_loopback() {
  ControlHostConfig config;
  config.addr = "127.0.0.1:9847";
  config.ime_handler = std::make_shared<const ImeHandler>(
      [](const ImeCommand& command) { return quillmere_input::handle_ime_command(command); });
  config.session_end_handler = std::make_shared<const SessionEndHandler>([] { quillmere_input::handle_session_end(); });
  return config;
}

ControlHostConfig ControlHostConfig::with_clipboard(std::shared_ptr<quillmere_input::ClipboardBackend> backend) && {
  clipboard_backend = std::move(backend);
  return std::move(*this);
}

ControlHostConfig ControlHostConfig::with_ime_handler(ImeHandler handler) && {
  ime_handler = std::make_shared<const ImeHandler>(std::move(handler));
  return std::move(*this);
}

ControlHostConfig ControlHostConfig::with_session_end_handler(SessionEndHandler handler) && {
  session_end_handler = std::make_shared<const SessionEndHandler>(std::move(handler));
  return std::move(*this);
}

// ---- the channel ends ---------------------------------------------------------

InputSender::InputSender(std::shared_ptr<Channel<InputEvent>> channel) : channel_(std::move(channel)) {
  channel_->attach_sender();
}
InputSender::InputSender(const InputSender& other) : channel_(other.channel_) {
  if (channel_) channel_->attach_sender();
}
InputSender& InputSender::operator=(const InputSender& other) {
  if (this != &other) {
    release();
    channel_ = other.channel_;
    if (channel_) channel_->attach_sender();
  }
  return *this;
}
InputSender::InputSender(InputSender&& other) noexcept : channel_(std::move(other.channel_)) {}
InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}
InputSender::~InputSender() { release(); }

void InputSender::release() {
  if (channel_) std::exchange(channel_, nullptr)->detach_sender();
}

bool InputSender::send(InputEvent event) {
  if (!channel_) return false;
  switch (channel_->push(std::move(event))) {
    case Channel<InputEvent>::Push::Queued:
    case Channel<InputEvent>::Push::Merged:
      return true;
    case Channel<InputEvent>::Push::Displaced:
    case Channel<InputEvent>::Push::Full:
      // Once per pipeline: a flooding viewer must not flood the log as well.
      if (channel_->note_overflow()) {
        log.warn("viewer input queue full ({} events waiting) — dropping input until it drains",
                 channel_->capacity());
      }
      return true;
    case Channel<InputEvent>::Push::BytesFull:
      if (channel_->note_byte_overflow()) {
        log.warn("viewer input queue full ({} bytes waiting) — dropping input until it drains",
                 channel_->byte_capacity());
      }
      return true;
    case Channel<InputEvent>::Push::Closed:
      return false;
  }
  return false;
}

ImeStateReceiver::ImeStateReceiver(std::shared_ptr<Channel<ImeStateEvent>> channel) : channel_(std::move(channel)) {}
ImeStateReceiver::ImeStateReceiver(ImeStateReceiver&& other) noexcept : channel_(std::move(other.channel_)) {}
ImeStateReceiver& ImeStateReceiver::operator=(ImeStateReceiver&& other) noexcept {
  if (this != &other) {
    release();
    channel_ = std::move(other.channel_);
  }
  return *this;
}
ImeStateReceiver::~ImeStateReceiver() { release(); }

void ImeStateReceiver::release() {
  if (channel_) std::exchange(channel_, nullptr)->drop_receiver();
}

boost::asio::awaitable<std::optional<ImeStateEvent>> ImeStateReceiver::recv() {
  if (!channel_) co_return std::nullopt;
  auto channel = channel_;
  co_return co_await channel->pop();
}

std::optional<ImeStateEvent> ImeStateReceiver::try_recv() {
  if (!channel_) return std::nullopt;
  auto next = channel_->try_pop();
  if (!next) return std::nullopt;
  return *next;
}

boost::asio::awaitable<void> PipelineTask::join() const {
  auto done = done_;
  // The task never sends on this channel; it ends when the task lets go of it.
  while (co_await done->pop()) {
  }
}

bool PipelineTask::finished() const {
  auto next = done_->try_pop();
  return !next && next.error() == quillmere_base::RecvError::Closed;
}

void PipelineTask::abort() const {
  auto stop = stop_;
  stop.request_stop();
}

// ---- the task -------------------------------------------------------------------

struct PipelineParts {
  static InputSender sender(std::shared_ptr<Channel<InputEvent>> channel) { return InputSender(std::move(channel)); }
  static ImeStateReceiver receiver(std::shared_ptr<Channel<ImeStateEvent>> channel) {
    return ImeStateReceiver(std::move(channel));
  }
  static PipelineTask task(std::shared_ptr<Channel<bool>> done, std::stop_source stop) {
    return PipelineTask(std::move(done), std::move(stop));
  }
};

namespace {

// Holds one sender's share of a channel for as long as it lives.
template <class T>
class SenderShare {
 public:
  explicit SenderShare(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) { channel_->attach_sender(); }
  SenderShare(const SenderShare&) = delete;
  SenderShare& operator=(const SenderShare&) = delete;
  ~SenderShare() { channel_->detach_sender(); }
  Channel<T>& operator*() const { return *channel_; }
  Channel<T>* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

// Receives for as long as it lives; dropping it fails the senders.
template <class T>
class ReceiverShare {
 public:
  explicit ReceiverShare(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  ReceiverShare(const ReceiverShare&) = delete;
  ReceiverShare& operator=(const ReceiverShare&) = delete;
  ~ReceiverShare() { channel_->drop_receiver(); }
  Channel<T>* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

// The viewer's events applied one after another until the channel ends, the
// state receiver goes or the task is aborted (`stop`). An abort is checked
// before every event, after every ordering wait and between the characters
// of a text, so nothing of a stopped session is applied beyond the event in
// hand; the session-end clean-up runs at the end in every case.
class Pipeline {
 public:
  Pipeline(const ControlHostConfig& config, PipelineEnvironment environment,
           std::shared_ptr<Channel<InputEvent>> input, std::shared_ptr<Channel<ImeStateEvent>> states,
           std::shared_ptr<Channel<bool>> done, std::stop_token stop)
      : done_(std::move(done)),
        ime_handler_(config.ime_handler),
        session_end_handler_(config.session_end_handler),
        clipboard_(config.clipboard_backend),
        viewport_handler_(config.viewport_handler),
        preferences_handler_(config.stream_preferences_handler),
        injector_(environment.injector ? *environment.injector : quillmere_input::host_injector()),
        clock_(environment.clock ? std::move(environment.clock) : Clock::system()),
        sleep_(std::move(environment.sleep)),
        input_(std::move(input)),
        states_(std::move(states)),
        stop_(std::move(stop)) {}

  boost::asio::awaitable<void> run() {
    for (;;) {
      auto first = co_await input_->pop();
      if (!first) break;  // every sender gone and everything taken applied
      batch_.push_back(std::move(*first));
      while (auto more = input_->try_pop()) batch_.push_back(std::move(*more));
      queue::collapse_moves(batch_);
      if (!co_await apply_batch()) break;
    }
    const bool aborted = stop_.stop_requested();
    if (aborted) {
      const auto dropped = unapplied_ + batch_.size() + dropped_from_channel_.load();
      batch_.clear();
      if (dropped > 0) log.info("session over — {} viewer input event(s) dropped without being applied", dropped);
    }
    // A viewer that vanished without ending its session, or a session the
    // host stopped, must not leave keys, modifiers or the pointer button held.
    if (!session_ended_) {
      log.info("{} without a session end — running the session-end clean-up",
               aborted ? "session stopped" : "control channel closed");
      end_session();
    }
  }

 private:
  // False when the task must end (aborted, or the state receiver is gone);
  // what is left of the batch is then not applied.
  boost::asio::awaitable<bool> apply_batch() {
    while (!batch_.empty()) {
      queue_.push(std::move(batch_.front()));
      batch_.pop_front();
      while (auto event = queue_.pop_next()) {
        if (stop_.stop_requested()) {
          ++unapplied_;
          co_return false;
        }
        if (!co_await apply(std::move(*event))) co_return false;
      }
    }
    co_return true;
  }

  boost::asio::awaitable<bool> apply(InputEvent event) {
    if (auto* key = std::get_if<ScanCodeEvent>(&event)) {
      co_await apply_key(*key);
    } else if (auto* command = std::get_if<ImeCommand>(&event)) {
      co_return co_await apply_ime(*command);
    } else if (auto* mouse = std::get_if<MouseEvent>(&event)) {
      apply_mouse(*mouse);
    } else if (std::holds_alternative<input_event::SessionEnd>(event)) {
      end_session();
    } else if (auto* clip = std::get_if<input_event::Clipboard>(&event)) {
      apply_clipboard(clip->text);
    } else if (auto* viewport = std::get_if<input_event::Viewport>(&event)) {
      if (viewport_handler_) (*viewport_handler_)(viewport->width, viewport->height, viewport->scale_percent);
    } else if (auto* text = std::get_if<input_event::InsertText>(&event)) {
      apply_insert_text(text->text);
    } else if (auto* preferences = std::get_if<quillmere_protocol::stream::StreamPreferences>(&event)) {
      if (preferences_handler_) (*preferences_handler_)(*preferences);
    }
    // Ping and ViewerDrawsCursor are answered by the media session and never meant for us.
    co_return true;
  }

  boost::asio::awaitable<void> apply_key(const ScanCodeEvent& key) {
    co_await wait_out(std::exchange(layout_changed_at_, std::nullopt), kKeyAfterLayoutChange);
    if (stop_.stop_requested()) {
      ++unapplied_;
      co_return;
    }
    log.debug("scan 0x{:04X} {} modifiers 0x{:02X}", key.scan_code,
              quillmere_protocol::input::to_string(key.direction), key.modifiers);
    session_ended_ = false;
    quillmere_protocol::latency::begin_input();
    injector_.flush_stuck_keys(key.timestamp_us);
    injector_.track_scan_code(key);
    if (auto injected = injector_.inject_input(key); !injected) {
      log.warn("scan-code inject failed: {}", injected.error().to_string());
    }
    quillmere_protocol::latency::note_input(key.timestamp_us);
    key_applied_at_ = clock_->now();
  }

  boost::asio::awaitable<bool> apply_ime(const ImeCommand& command) {
    co_await wait_out(std::exchange(key_applied_at_, std::nullopt), kImeAfterKey);
    if (stop_.stop_requested()) {
      ++unapplied_;
      co_return true;
    }
    session_ended_ = false;
    auto state = ime_handler_ ? (*ime_handler_)(command)
                              : std::expected<ImeStateEvent, quillmere_input::ImeError>(
                                    std::unexpected(quillmere_input::ImeError::unsupported()));
    if (!state) {
      log.warn("handle_ime_command failed: {}", state.error().to_string());
      co_return true;
    }
    if (reported_layout_ != state->layout) layout_changed_at_ = clock_->now();
    reported_layout_ = state->layout;
    injector_.track_ime_layout(state->layout);
    switch (states_->push(*state)) {
      case Channel<ImeStateEvent>::Push::Closed:
        co_return false;
      case Channel<ImeStateEvent>::Push::Full:
        if (states_full_.first()) log.warn("input-source state queue full — dropping states the viewer has not taken");
        break;
      default:
        break;
    }
    co_return true;
  }

  void apply_mouse(const MouseEvent& mouse) {
    session_ended_ = false;
    quillmere_protocol::latency::begin_input();
    injector_.flush_stuck_keys(mouse.timestamp_us);
    if (auto injected = injector_.inject_mouse(mouse); !injected) {
      log.warn("mouse inject failed: {}", injected.error().to_string());
    }
    quillmere_protocol::latency::note_input(mouse.timestamp_us);
  }

  void end_session() {
    if (session_end_handler_) (*session_end_handler_)();
    session_ended_ = true;
  }

  void apply_clipboard(const std::string& text) {
    if (!clipboard_) {
      log.debug("clipboard sync disabled; dropping viewer clipboard");
      return;
    }
    if (text.size() > kMaxViewerTextBytes) {
      log.warn("viewer clipboard too large ({} bytes)", text.size());
      return;
    }
    clipboard_->set_text(text);
  }

  void apply_insert_text(const std::string& text) {
    if (text.empty()) return;
    if (text.size() > kMaxViewerTextBytes) {
      log.warn("viewer insert text too large ({} bytes)", text.size());
      return;
    }
    session_ended_ = false;
    if (auto injected = injector_.inject_text(text, stop_); !injected) {
      log.warn("insert-text inject failed: {}", injected.error().to_string());
    }
    key_applied_at_ = clock_->now();
  }

  // Waits until `gap` has passed since `since`, if it has not yet.
  boost::asio::awaitable<void> wait_out(std::optional<Clock::TimePoint> since, Clock::Duration gap) {
    if (!since) co_return;
    auto elapsed = clock_->now() - *since;
    if (elapsed >= gap) co_return;
    co_await sleep(gap - elapsed);
  }

  boost::asio::awaitable<void> sleep(Clock::Duration duration) {
    if (sleep_) {
      co_await sleep_(duration);
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  // First, so that it is let go last: join() completes once everything else is released.
  SenderShare<bool> done_;
  std::shared_ptr<const ImeHandler> ime_handler_;
  std::shared_ptr<const SessionEndHandler> session_end_handler_;
  std::shared_ptr<quillmere_input::ClipboardBackend> clipboard_;
  std::shared_ptr<const ViewportHandler> viewport_handler_;
  std::shared_ptr<const StreamPreferencesHandler> preferences_handler_;
  quillmere_input::Injector& injector_;
  std::shared_ptr<Clock> clock_;
  Sleep sleep_;

  ReceiverShare<InputEvent> input_;
  SenderShare<ImeStateEvent> states_;
  std::stop_token stop_;
  std::atomic<std::size_t> dropped_from_channel_{0};
  // After input_: an abort empties the channel at once, which also wakes the
  // task when it waits for input; deregistered before input_ goes.
  std::stop_callback<std::function<void()>> drop_on_stop_{
      stop_, std::function<void()>([this] { dropped_from_channel_ += input_->drop_receiver(); })};
  std::size_t unapplied_ = 0;  // events taken from the channel and not applied after an abort

  std::deque<InputEvent> batch_;
  queue::InputEventQueue queue_;
  std::optional<ImeLayout> reported_layout_;
  std::optional<Clock::TimePoint> layout_changed_at_;
  std::optional<Clock::TimePoint> key_applied_at_;
  bool session_ended_ = false;
  quillmere_base::log::Once states_full_;
};

// The task owns its state for exactly as long as it runs.
boost::asio::awaitable<void> run_pipeline(std::shared_ptr<Pipeline> pipeline) { co_await pipeline->run(); }

}  // namespace

InputPipeline spawn_input_pipeline(const ControlHostConfig& config, boost::asio::any_io_executor executor,
                                   PipelineEnvironment environment) {
  auto input = std::make_shared<Channel<InputEvent>>(
      environment.input_capacity,
      [](const InputEvent& last, const InputEvent& next) {
        return queue::is_pointer_move(last) && queue::is_pointer_move(next);
      },
      [](const InputEvent& event) { return queue::is_pointer_move(event); },
      Channel<InputEvent>::ByteBound{queue::text_bytes, queue::kMaxQueuedInputBytes});
  auto states = std::make_shared<Channel<ImeStateEvent>>(environment.state_capacity);
  auto done = std::make_shared<Channel<bool>>(1);
  std::stop_source stop;

  InputPipeline pipeline{PipelineParts::sender(input), PipelineParts::receiver(states),
                         PipelineParts::task(done, stop)};
  auto task = std::make_shared<Pipeline>(config, std::move(environment), input, states, done, stop.get_token());
  boost::asio::co_spawn(
      executor, run_pipeline(std::move(task)),
      [](std::exception_ptr error) {
        if (!error) return;
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          log.error("input pipeline ended by an exception: {}", e.what());
        } catch (...) {
          log.error("input pipeline ended by an exception");
        }
      });
  return pipeline;
}

}  // namespace quillmere_network::host
