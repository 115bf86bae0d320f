// The host's end of "ctrl" and "ptr": the viewer's input to the input
// pipeline, pongs, host clipboard and input-method state back, and the
// cursor's image and position once the viewer draws the pointer itself.
#include <boost/asio.hpp>

#include "quillmere_base/log.hpp"
#include "quillmere_input/injector.hpp"
#include "quillmere_network/blocking_call.hpp"
#include "quillmere_network/media.hpp"
#include "quillmere_network/wire.hpp"

namespace quillmere_network::media {
namespace detail {
void count_control_frame();
}

namespace {
namespace asio = boost::asio;
using quillmere_protocol::HostEvent;
using quillmere_protocol::InputEvent;
using quillmere_webrtc::DataChannel;
using quillmere_webrtc::DataChannelMessage;
using quillmere_webrtc::DataChannelState;
using namespace std::chrono_literals;

const quillmere_base::log::Logger log{"quillmere_network::media"};

// The viewer may send far faster than input is applied; beyond this many
// waiting events the newest are dropped (pointer moves merge first).
constexpr std::size_t kInputQueueBound = 4096;
constexpr auto kPositionTick = 16ms;
constexpr auto kShapeTick = 50ms;
constexpr auto kPositionRefresh = 250ms;
constexpr auto kClipboardTick = 250ms;
// How often the host-events task looks for input-method states; the
// pipeline's receiver is polled so that the task can end at any tick.
constexpr auto kStateTick = 10ms;
constexpr auto kPipelineDrain = 2s;

const quillmere_protocol::input::MouseEvent* as_mouse(const InputEvent& event) {
  return std::get_if<quillmere_protocol::input::MouseEvent>(&event);
}

void send_host_event(DataChannel& channel, const HostEvent& event, std::string_view encode_warning,
                     bool send_failure_at_debug) {
  auto frame = wire::encode_host_event(event);
  if (!frame) {
    log.warn("{}: {}", encode_warning, frame.error().to_string());
    return;
  }
  if (auto sent = channel.send_binary(*frame); !sent) {
    if (send_failure_at_debug) {
      log.debug("cursor frame not sent: {}", sent.error().to_string());
    } else {
      log.warn("control channel send failed: {}", sent.error().to_string());
    }
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}
}  // namespace

struct ControlChannelSession::State {
  std::shared_ptr<DataChannel> ctrl, ptr;
  std::optional<host::PipelineTask> input_task;
  std::atomic<bool> ended{false};          // the tasks stop at their next tick
  std::atomic<bool> cursor_wanted{false};  // the viewer draws the pointer
  PointerOrder order;
};

ChannelBackends host_channel_backends() {
  ChannelBackends b;
  b.pointer_position = [] { return quillmere_input::host_injector().pointer_position(); };
  b.current_cursor = [](std::uint64_t last_hash) { return quillmere_capture::cursor::current_cursor(last_hash); };
  b.pipeline.input_capacity = kInputQueueBound;
  return b;
}

namespace {

// The cursor task: nothing until the viewer draws the pointer, then position
// every 16 ms when it changes (refreshed every 250 ms) and the shape when its
// hash changes. Both are read on `blocking`: each is an X round trip, and the
// shape a PNG encode as well.
asio::awaitable<void> forward_cursor(std::shared_ptr<ControlChannelSession::State> s,
                                     std::function<void()> on_viewer_cursor, ChannelBackends backends,
                                     asio::any_io_executor blocking) {
  while (!s->cursor_wanted.load()) {
    if (s->ended.load()) co_return;
    co_await pause(kPositionTick);
  }
  if (on_viewer_cursor) on_viewer_cursor();
  on_viewer_cursor = nullptr;
  log.info("viewer draws the pointer — sending its image and position");

  using Clock = std::chrono::steady_clock;
  std::optional<std::optional<std::pair<std::uint16_t, std::uint16_t>>> last_position;
  Clock::time_point last_position_at{};
  Clock::time_point next_shape = Clock::now();
  std::uint64_t last_hash = 0;
  std::vector<std::uint64_t> sent_shapes;
  while (!s->ended.load()) {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> position;
    if (backends.pointer_position) position = co_await call_blocking(blocking, backends.pointer_position);
    const auto now = Clock::now();
    if (!last_position || *last_position != position || now - last_position_at >= kPositionRefresh) {
      last_position = position;
      last_position_at = now;
      quillmere_protocol::CursorPosition event{position ? position->first : std::uint16_t{0},
                                               position ? position->second : std::uint16_t{0}, position.has_value()};
      auto& channel = s->ptr->state() == DataChannelState::Open ? *s->ptr : *s->ctrl;
      send_host_event(channel, event, "cursor frame encode failed", true);
    }
    if (now >= next_shape && backends.current_cursor) {
      next_shape = now + kShapeTick;
      auto read_image = [current = backends.current_cursor, hash = last_hash] { return current(hash); };
      auto image = co_await call_blocking(blocking, std::move(read_image));
      if (image && image->hash != last_hash) {
        last_hash = image->hash;
        send_host_event(*s->ctrl, cursor_shape_event(*image, sent_shapes), "cursor frame encode failed", true);
      }
    }
    co_await pause(kPositionTick);
  }
}

// Host clipboard changes and the pipeline's input-method states to the
// viewer. The clipboard is read on `blocking`: a read waits for the
// selection's owner, up to a second when it is slow.
asio::awaitable<void> forward_host_events(std::shared_ptr<ControlChannelSession::State> s,
                                          std::shared_ptr<quillmere_input::ClipboardBackend> clipboard,
                                          std::shared_ptr<host::ImeStateReceiver> states,
                                          asio::any_io_executor blocking) {
  // Whatever the host clipboard holds at the start is not the viewer's to see.
  auto reset_baseline = [clipboard] { clipboard->reset_baseline(); };
  auto take_change = [clipboard] { return clipboard->take_change(); };
  if (clipboard) co_await call_blocking(blocking, reset_baseline);
  auto next_poll = std::chrono::steady_clock::now();
  while (!s->ended.load()) {
    while (auto state = states->try_recv()) {
      send_host_event(*s->ctrl, HostEvent{*state}, "control frame encode failed", false);
    }
    if (clipboard && std::chrono::steady_clock::now() >= next_poll) {
      next_poll += kClipboardTick;
      if (auto text = co_await call_blocking(blocking, take_change)) {
        if (text->size() > kMaxClipboardBytes) {
          log.warn("host clipboard too large ({} bytes)", text->size());
        } else {
          send_host_event(*s->ctrl, HostEvent{quillmere_protocol::host_event::Clipboard{std::move(*text)}},
                          "control frame encode failed", false);
        }
      }
    }
    co_await pause(kStateTick);
  }
}

void discard_messages(DataChannel& channel) {
  channel.on_message([](const DataChannelMessage&) {});
}

}  // namespace

std::unique_ptr<ControlChannelSession> ControlChannelSession::attach(
    std::shared_ptr<DataChannel> ctrl, std::shared_ptr<DataChannel> ptr, const host::ControlHostConfig& config,
    std::function<void()> on_viewer_cursor, asio::any_io_executor executor, const SessionExecutors& executors,
    ChannelBackends backends) {
  auto pipeline = host::spawn_input_pipeline(config, executors.input, backends.pipeline);
  auto s = std::make_shared<State>();
  s->ctrl = ctrl;
  s->ptr = ptr;
  s->input_task = pipeline.task;

  asio::co_spawn(executor, forward_cursor(s, std::move(on_viewer_cursor), backends, executors.blocking),
                 asio::detached);

  // The handlers hold the channel weakly: a strong reference would keep the
  // channel alive through its own handler.
  ctrl->on_message([weak_ctrl = std::weak_ptr<DataChannel>(ctrl), weak_state = std::weak_ptr<State>(s),
                    input = pipeline.input](const DataChannelMessage& message) mutable {
    detail::count_control_frame();
    auto event = wire::decode_input_event(message.data);
    if (!event) {
      log.warn("invalid control frame: {}", event.error().to_string());
      return;
    }
    if (const auto* ping = std::get_if<quillmere_protocol::input_event::Ping>(&*event)) {
      if (auto channel = weak_ctrl.lock()) {
        if (auto pong = wire::encode_host_event(HostEvent{quillmere_protocol::host_event::Pong{ping->timestamp}}))
          (void)channel->send_binary(*pong);
      }
      return;
    }
    auto state = weak_state.lock();
    if (std::holds_alternative<quillmere_protocol::input_event::ViewerDrawsCursor>(*event)) {
      if (state) state->cursor_wanted.store(true);
      return;
    }
    if (const auto* mouse = as_mouse(*event); mouse && state) state->order.note_mouse(mouse->timestamp_us);
    input.send(std::move(*event));
  });
  ptr->on_message([weak_state = std::weak_ptr<State>(s), input = pipeline.input](const DataChannelMessage& message) mutable {
    auto event = wire::decode_input_event(message.data);
    if (!event) {
      log.warn("invalid pointer frame: {}", event.error().to_string());
      return;
    }
    const auto* mouse = as_mouse(*event);
    if (!mouse || mouse->kind != quillmere_protocol::input::MouseKind::Move) {
      log.debug("ignoring a non-move frame on the pointer channel");
      return;
    }
    auto state = weak_state.lock();
    if (!state || !state->order.take_move(mouse->timestamp_us)) return;
    input.send(std::move(*event));
  });

  auto states = std::make_shared<host::ImeStateReceiver>(std::move(pipeline.states));
  asio::co_spawn(executor, forward_host_events(s, config.clipboard_backend, std::move(states), executors.blocking),
                 asio::detached);
  return std::unique_ptr<ControlChannelSession>(new ControlChannelSession(std::move(s)));
}

void ControlChannelSession::stop_receiving() {
  discard_messages(*state_->ctrl);
  discard_messages(*state_->ptr);
}

asio::awaitable<void> ControlChannelSession::finish(std::unique_ptr<ControlChannelSession> session) {
  session->stop_receiving();
  if (session->state_->input_task) {
    // Polled: the pipeline runs on a thread of its own. The viewer's last
    // input gets this long; the drop below aborts whatever is still queued.
    const auto& task = *session->state_->input_task;
    const auto until = std::chrono::steady_clock::now() + kPipelineDrain;
    while (!task.finished() && std::chrono::steady_clock::now() < until) co_await pause(10ms);
  }
}

ControlChannelSession::~ControlChannelSession() {
  stop_receiving();
  state_->ended.store(true);
  // The pipeline ends once its input senders are gone (the handlers above
  // held them), and runs the session-end clean-up itself, exactly once; what
  // it has not applied yet is dropped, so nothing of this session reaches the
  // desktop later (text typed on after a local unlock, say).
  if (auto task = std::exchange(state_->input_task, std::nullopt)) task->abort();
}

}  // namespace quillmere_network::media
