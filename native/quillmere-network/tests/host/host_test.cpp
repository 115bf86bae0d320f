// The host input pipeline over a recording injector, simulated input sources,
// a memory clipboard and a clock that its own sleeps advance.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <quillmere_base/log.hpp>
#include <quillmere_input/injector.hpp>
#include <quillmere_input_sim/recording_backend.hpp>
#include <quillmere_input_sim/stepping_clock.hpp>

#include "quillmere_network/host.hpp"
#include "quillmere_network/queue.hpp"

namespace quillmere_network::host {
namespace {

using namespace std::chrono_literals;
using quillmere_input::EventType;
using quillmere_input::Injector;
using quillmere_input::KeyEvent;
using quillmere_input::sim::SteppingClock;
using quillmere_protocol::ime::ImeLayout;
using quillmere_protocol::ime::SwitchTo;
using quillmere_protocol::input::KeyDirection;
using quillmere_protocol::input::MouseButton;
using quillmere_protocol::input::MouseEvent;
using quillmere_protocol::input::MouseKind;
using quillmere_protocol::input::ScanCodeEvent;
namespace input_event = quillmere_protocol::input_event;
using TimePoint = quillmere_base::Clock::TimePoint;

// A press at 1 µs with no modifiers unless told otherwise.
ScanCodeEvent key(std::uint16_t scan, KeyDirection direction = KeyDirection::Press, std::uint64_t at_us = 1) {
  return {.scan_code = scan, .direction = direction, .modifiers = 0, .timestamp_us = at_us};
}
// Always the left button; a scroll gets delta_y 3, anything else 0, and x is the position the
// tests check.
MouseEvent mouse(MouseKind kind, std::uint16_t x = 0) {
  return {.kind = kind, .x = x, .y = 0, .button = MouseButton::Left, .delta_x = 0, .delta_y = kind == MouseKind::Scroll ? 3 : 0,
          .timestamp_us = 1};
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    // The display covers 0 to 65535 on both axes; the checks that a posted point's x equals the x
    // sent rely on it.
    events->set_display(0, quillmere_input::Rect{0, 0, 65535, 65535});
    // The IME handler records the clock time before delegating, for the timing tests; the session
    // end handler counts calls and forwards them to the injector.
    config = ControlHostConfig::default_loopback()
                 .with_clipboard(clipboard)
                 .with_ime_handler([this](const ImeCommand& command) {
                   ime_calls.push_back(clock->now());
                   return sources->handle_ime_command(command);
                 })
                 .with_session_end_handler([this] {
                   ++session_ends;
                   injector->handle_session_end();
                 });
  }

  PipelineEnvironment environment() {
    return {.injector = injector.get(),
            .clock = clock,
            .sleep = [this](quillmere_base::Clock::Duration d) -> boost::asio::awaitable<void> {
              sleeps.push_back(d);
              clock->advance(d);
              co_return;
            },
            .input_capacity = input_capacity};
  }

  InputPipeline& start() {
    // Only spawned here; nothing runs until settle().
    pipeline.emplace(spawn_input_pipeline(config, context.get_executor(), environment()));
    return *pipeline;
  }

  // Runs the pipeline until it waits for input again.
  void settle() {
    // restart() is needed because a context that has run out of work stays stopped; poll() then
    // runs whatever is ready without blocking.
    context.restart();
    context.poll();
  }

  void send(std::vector<InputEvent> burst) {
    for (auto& event : burst) ASSERT_TRUE(pipeline->input.send(std::move(event)));
    settle();
  }

  std::vector<ImeStateEvent> states() {
    std::vector<ImeStateEvent> got;
    while (auto state = pipeline->states.try_recv()) got.push_back(*state);
    return got;
  }

  // When each key event was posted.
  std::vector<TimePoint> key_times() {
    std::vector<TimePoint> times;
    for (auto& recorded : events->recorded()) {
      if (std::holds_alternative<KeyEvent>(recorded.event)) times.push_back(recorded.at);
    }
    return times;
  }

  // Declared before the backend and injector, which are built with it, so all of them and the
  // environment see one time.
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<quillmere_input::sim::RecordingBackend> events =
      std::make_shared<quillmere_input::sim::RecordingBackend>(clock);
  std::shared_ptr<quillmere_input::sim::SimInputSources> sources = std::make_shared<quillmere_input::sim::SimInputSources>();
  std::shared_ptr<quillmere_input::sim::MemoryClipboard> clipboard = std::make_shared<quillmere_input::sim::MemoryClipboard>();
  std::unique_ptr<Injector> injector = std::make_unique<Injector>(quillmere_input::InjectorParts{
      .events = events, .apps = std::make_shared<quillmere_input::sim::SimAppSource>(), .input_sources = sources,
      .clock = clock, .key_target_pid = std::nullopt, .own_pid = 1});
  ControlHostConfig config;
  // Read by environment() when start() runs, so a test sets it before calling start().
  std::size_t input_capacity = 1024;
  std::vector<TimePoint> ime_calls;
  std::vector<quillmere_base::Clock::Duration> sleeps;
  int session_ends = 0;
  boost::asio::io_context context;
  // Declared last, so the pipeline is destroyed before the context and the injector it uses.
  std::optional<InputPipeline> pipeline;
};

TEST(InputEventQueue, InputSourceCommandsAndSessionEndGoFirst) {
  queue::InputEventQueue queue;
  queue.push(key(0x1E));
  queue.push(ImeCommand{quillmere_protocol::ime::Toggle{}});
  queue.push(mouse(MouseKind::Move));
  queue.push(input_event::SessionEnd{});
  std::vector<std::size_t> order;
  while (auto event = queue.pop_next()) order.push_back(event->index());
  // The numbers are variant indices: the command (1) and the session end (3) come out before the
  // key (0) and the move (2), which keep their arrival order.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 2}));
}

TEST(CollapseMoves, KeepsTheLastOfEachRunOfMoves) {
  struct Case {
    const char* name;
    std::vector<InputEvent> batch;
    std::vector<InputEvent> expected;
  };
  // Ten moves, a press, ten moves and a release collapse to four events, keeping the last move of
  // each run.
  std::vector<InputEvent> drag;
  for (std::uint16_t i = 1; i <= 10; ++i) drag.push_back(mouse(MouseKind::Move, i));
  drag.push_back(mouse(MouseKind::Down, 10));
  for (std::uint16_t i = 11; i <= 20; ++i) drag.push_back(mouse(MouseKind::Move, i));
  drag.push_back(mouse(MouseKind::Up, 20));
  const Case cases[] = {
      {"drag burst", drag,
       {mouse(MouseKind::Move, 10), mouse(MouseKind::Down, 10), mouse(MouseKind::Move, 20), mouse(MouseKind::Up, 20)}},
      {"scroll separates moves", {mouse(MouseKind::Move, 1), mouse(MouseKind::Scroll), mouse(MouseKind::Move, 2)},
       {mouse(MouseKind::Move, 1), mouse(MouseKind::Scroll), mouse(MouseKind::Move, 2)}},
      {"key separates moves", {mouse(MouseKind::Move, 1), key(0x1E), mouse(MouseKind::Move, 2), mouse(MouseKind::Move, 3)},
       {mouse(MouseKind::Move, 1), key(0x1E), mouse(MouseKind::Move, 3)}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    std::deque<InputEvent> batch(c.batch.begin(), c.batch.end());
    // Collapses in place, on a deque.
    queue::collapse_moves(batch);
    EXPECT_EQ(std::vector<InputEvent>(batch.begin(), batch.end()), c.expected) << c.name;
  }
}

TEST_F(PipelineTest, ABurstIsAppliedWithItsMovesCollapsed) {
  start();
  std::vector<InputEvent> burst;
  // Moves to x = 100 through 1000, then 1100 through 2000, so each run's last move is at 1000 and
  // at 2000; a move with the button down is posted as a drag.
  for (std::uint16_t i = 1; i <= 10; ++i) burst.push_back(mouse(MouseKind::Move, i * 100));
  burst.push_back(mouse(MouseKind::Down, 1000));
  for (std::uint16_t i = 11; i <= 20; ++i) burst.push_back(mouse(MouseKind::Move, i * 100));
  burst.push_back(mouse(MouseKind::Up, 2000));
  send(std::move(burst));

  auto pointers = events->pointers();
  ASSERT_EQ(pointers.size(), 4u);
  EXPECT_EQ(pointers[0].type, EventType::MouseMoved);
  EXPECT_EQ(pointers[0].point.x, 1000);
  EXPECT_EQ(pointers[1].type, EventType::LeftMouseDown);
  EXPECT_EQ(pointers[2].type, EventType::LeftMouseDragged);
  EXPECT_EQ(pointers[2].point.x, 2000);
  EXPECT_EQ(pointers[3].type, EventType::LeftMouseUp);
}

TEST_F(PipelineTest, AnInputSourceCommandWaits80MsAfterAKeyOnlyWhileThatIsRecent) {
  start();
  for (auto after : {20ms, 200ms}) {
    send({key(0x1E)});
    TimePoint key_at = key_times().back();
    clock->advance(after);
    send({ImeCommand{SwitchTo{ImeLayout::English}}});
    // At 20 ms after the key, under 80 ms, the command waits until key + 80 ms; at 200 ms it runs
    // at once, at key + 200 ms.
    TimePoint expected = after < 80ms ? key_at + 80ms : key_at + after;
    EXPECT_EQ(ime_calls.back(), expected) << "command " << after.count() << " ms after the key";
    send({key(0x1E, KeyDirection::Release)});
  }
  // An empty text to type changes nothing and arms no wait.
  clock->advance(1s);
  send({ImeCommand{SwitchTo{ImeLayout::English}}});
  auto before = clock->now();
  // The command runs at the same instant, so the empty text armed no wait.
  send({input_event::InsertText{""}, ImeCommand{SwitchTo{ImeLayout::English}}});
  EXPECT_EQ(ime_calls.back(), before);
}

TEST_F(PipelineTest, AKeyWaits150MsAfterACommandChangedTheLayout) {
  start();
  send({ImeCommand{SwitchTo{ImeLayout::Korean}}});
  TimePoint switched = ime_calls.back();
  clock->advance(50ms);
  send({key(0x1E), key(0x1E, KeyDirection::Release)});
  auto times = key_times();
  ASSERT_EQ(times.size(), 2u);
  // The key is due 150 ms after the switch; 50 ms have passed, so the pipeline sleeps the other
  // 100 ms.
  EXPECT_EQ(times[0], switched + 150ms);
  EXPECT_EQ(times[1], times[0]) << "only the first key after the change waits";
  EXPECT_EQ(states().size(), 1u);

  // The same layout again: its state is reported, the next key does not wait.
  clock->advance(1s);
  send({ImeCommand{SwitchTo{ImeLayout::Korean}}});
  auto again = clock->now();
  send({key(0x30)});
  EXPECT_EQ(key_times().back(), again);
  // states() was drained above, so this one state is the new report for the repeated layout.
  EXPECT_EQ(states().size(), 1u);

  // A failed command neither reports a state nor delays the next key.
  sources->fail_commands(quillmere_input::ImeError::unsupported());
  quillmere_base::log::Capture logs;
  clock->advance(1s);
  send({ImeCommand{SwitchTo{ImeLayout::English}}, key(0x30, KeyDirection::Release)});
  // The key is posted at the same instant as the failed command.
  EXPECT_EQ(key_times().back(), ime_calls.back());
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(logs.contains("handle_ime_command failed: IME switching is only implemented on macOS"));
}

TEST_F(PipelineTest, TextsUpTo32768BytesAreAppliedLongerOnesAreDroppedWithTheirSize) {
  start();
  quillmere_base::log::Capture logs;
  // 32,768 bytes is accepted; 32,769 is dropped, the clipboard keeps the old text, and the log
  // gives the size.
  send({input_event::Clipboard{std::string(32'768, 'a')}});
  EXPECT_EQ(clipboard->text(), std::string(32'768, 'a'));
  send({input_event::Clipboard{std::string(32'769, 'b')}});
  EXPECT_EQ(clipboard->text(), std::string(32'768, 'a'));
  EXPECT_TRUE(logs.contains("viewer clipboard too large (32769 bytes)"));
  send({input_event::InsertText{std::string(32'769, 'c')}});
  EXPECT_TRUE(logs.contains("viewer insert text too large (32769 bytes)"));
  EXPECT_TRUE(events->keys().empty());

  config.clipboard_backend = nullptr;
  // The old pipeline is destroyed and settled before the new one starts with clipboard sync off.
  pipeline.reset();
  settle();
  start();
  send({input_event::Clipboard{"x"}});
  EXPECT_TRUE(logs.contains("clipboard sync disabled; dropping viewer clipboard"));
}

TEST_F(PipelineTest, SessionEndReleasesHeldKeysInOrderAndSwitchesKoreanBackToEnglish) {
  start();
  send({ImeCommand{SwitchTo{ImeLayout::Korean}}, key(0x2A), key(0x1E)});
  // Cleared so only what the session end posts is checked.
  events->clear();
  send({input_event::SessionEnd{}});
  EXPECT_EQ(session_ends, 1);
  std::vector<std::uint16_t> released;
  for (const auto& k : events->keys()) {
    EXPECT_FALSE(k.down);
    released.push_back(k.vkey);
  }
  // Released in reverse order of pressing; 0 and 56 are the codes the recording shows for A and
  // left Shift.
  EXPECT_EQ(released, (std::vector<std::uint16_t>{0, 56})) << "A (0x1E) before left Shift (0x2A)";
  EXPECT_EQ(sources->commands().back(), ImeCommand{SwitchTo{ImeLayout::English}});

  // The viewer already ended the session: closing the channel does not clean up again.
  { auto gone = std::move(pipeline->input); }
  settle();
  EXPECT_TRUE(pipeline->task.finished());
  EXPECT_EQ(session_ends, 1);
}

TEST_F(PipelineTest, AChannelClosedWithoutSessionEndStillCleansUpAndEndsTheTask) {
  start();
  send({key(0x2A)});
  {
    // The copy keeps the channel open; when both senders go at the end of the block, the channel
    // closes without a SessionEnd and the clean-up still runs once.
    auto copy = pipeline->input;
    auto gone = std::move(pipeline->input);
    settle();
    EXPECT_FALSE(pipeline->task.finished()) << "a copy of the sender keeps the pipeline";
    EXPECT_TRUE(copy.send(key(0x1E)));
  }
  settle();
  EXPECT_TRUE(pipeline->task.finished());
  EXPECT_EQ(session_ends, 1);
  EXPECT_TRUE(injector->watchdog_pressed_keys().empty());

  bool joined = false;
  boost::asio::co_spawn(context, [&]() -> boost::asio::awaitable<void> {
    co_await pipeline->task.join();
    // Once the task has ended, the state channel is closed and recv yields nothing.
    auto state = co_await pipeline->states.recv();
    joined = !state;
  }, boost::asio::detached);
  settle();
  EXPECT_TRUE(joined);
}

TEST_F(PipelineTest, WithoutAStateReceiverThePipelineEndsAtTheNextInputSourceCommand) {
  start();
  { auto gone = std::move(pipeline->states); }
  send({key(0x1E), mouse(MouseKind::Move, 5)});
  EXPECT_FALSE(pipeline->task.finished());
  pipeline->input.send(ImeCommand{SwitchTo{ImeLayout::Korean}});
  pipeline->input.send(key(0x30));
  settle();
  EXPECT_TRUE(pipeline->task.finished());
  EXPECT_FALSE(pipeline->input.send(key(0x30)));
  EXPECT_EQ(session_ends, 1);
}

TEST_F(PipelineTest, AFullInputQueueDropsEventsAndSaysSoOnce) {
  input_capacity = 4;
  start();
  quillmere_base::log::Capture logs;
  // The pipeline is not running, so the 100 moves merge into one queued move at x = 99. The three
  // viewports fill the 4 slots, and the later moves, finding no move at the tail to merge with,
  // are dropped with one log line.
  for (std::uint16_t i = 0; i < 100; ++i) pipeline->input.send(mouse(MouseKind::Move, i));
  for (int i = 0; i < 3; ++i) pipeline->input.send(input_event::Viewport{});
  // Full, and the last queued event is no move to merge with: these are dropped.
  for (std::uint16_t i = 100; i < 110; ++i) pipeline->input.send(mouse(MouseKind::Move, i));
  settle();
  auto pointers = events->pointers();
  ASSERT_EQ(pointers.size(), 1u) << "queued moves merge into the last";
  EXPECT_EQ(pointers[0].point.x, 99);
  int lines = 0;
  for (const auto& record : logs.records()) lines += record.message.starts_with("viewer input queue full") ? 1 : 0;
  EXPECT_EQ(lines, 1);
}

TEST_F(PipelineTest, AFullInputQueueGivesUpAPointerMoveBeforeAKeyRelease) {
  input_capacity = 4;
  start();
  quillmere_base::log::Capture logs;
  // Queued without the pipeline running: a move, then presses up to the bound.
  pipeline->input.send(mouse(MouseKind::Move, 7));
  for (std::uint16_t scan : {0x1E, 0x1F, 0x20}) pipeline->input.send(key(scan));
  pipeline->input.send(key(0x1E, KeyDirection::Release));  // full: the move makes room
  pipeline->input.send(key(0x1F, KeyDirection::Release));  // full, no move left: dropped
  settle();
  EXPECT_TRUE(events->pointers().empty());
  int downs = 0, ups = 0;
  for (const auto& k : events->keys()) (k.down ? downs : ups) += 1;
  EXPECT_EQ(downs, 3);
  EXPECT_EQ(ups, 1) << "the release that found a move to displace was kept";
  int lines = 0;
  for (const auto& record : logs.records()) lines += record.message.starts_with("viewer input queue full") ? 1 : 0;
  EXPECT_EQ(lines, 1);
}

// A viewer sending the largest texts as fast as it can: the count bound alone
// would let a thousand of them (32 MiB) wait; the byte bound drops texts
// first. It bounds texts only: the releases of what was pressed before the
// flood, and the session's end, still get through.
TEST_F(PipelineTest, TextsBeyondTheByteBoundAreDroppedOnceWarnedWhileReleasesAndTheSessionEndPass) {
  start();
  send({key(0x1E), mouse(MouseKind::Down, 100)});
  quillmere_base::log::Capture logs;
  constexpr std::size_t kTexts = 48;
  // Each text is the index's digits padded to at most kMaxViewerTextBytes; for i of 10 or more, to
  // exactly that size.
  auto text = [](std::size_t i) { return std::to_string(i) + std::string(kMaxViewerTextBytes - 2, 'x'); };
  for (std::size_t i = 0; i < kTexts; ++i) pipeline->input.send(input_event::Clipboard{text(i)});
  pipeline->input.send(key(0x1E, KeyDirection::Release));
  pipeline->input.send(mouse(MouseKind::Up, 200));
  pipeline->input.send(input_event::SessionEnd{});
  // Sent after the session end, once the byte bound is full: dropped, so nothing is typed.
  pipeline->input.send(input_event::InsertText{std::string(64, 'z')});  // past the bound: dropped
  settle();

  auto last = clipboard->text();
  ASSERT_TRUE(last);
  // stoul stops at the first non-digit, so a one-digit index also parses; the last applied index
  // plus one is the number of texts kept.
  const std::size_t kept = std::stoul(last->substr(0, 2)) + 1;
  EXPECT_EQ(kept, queue::kMaxQueuedInputBytes / kMaxViewerTextBytes) << "the bound is filled, then texts are dropped";
  const auto pointers = events->pointers();
  ASSERT_FALSE(pointers.empty());
  EXPECT_EQ(pointers.back().type, EventType::LeftMouseUp);
  EXPECT_EQ(pointers.back().point.x, 200) << "the viewer's own release, not the clean-up's";
  EXPECT_EQ(session_ends, 1);
  EXPECT_FALSE(logs.contains("watchdog: session end — releasing")) << "the key's release was applied";
  EXPECT_TRUE(events->typed().empty());
  int lines = 0;
  for (const auto& record : logs.records()) {
    lines += record.message == "viewer input queue full (1048576 bytes waiting) — dropping input until it drains";
  }
  EXPECT_EQ(lines, 1);
}

// An aborted pipeline (its session is over) finishes the character in hand,
// applies nothing else it holds or is sent, and releases what the viewer held.
TEST_F(PipelineTest, AnAbortStopsTheTextBeingTypedDropsTheRestAndCleansUpOnce) {
  start();
  send({key(0x2A)});  // Shift, held by the viewer
  quillmere_base::log::Capture logs;
  events->clear();
  // a↓ a↑ b↓ b↑ c↓ c↑: the abort comes while "c" is typed.
  events->after_post([this](std::size_t recorded) {
    // The callback gets the count of posts so far: the 6th is the release of "c", after which the
    // abort stops the text. The rest of it is dropped, and the second text and the key are the 2
    // events reported as dropped.
    if (recorded == 6) pipeline->task.abort();
  });
  pipeline->input.send(input_event::InsertText{"abcdefgh"});
  pipeline->input.send(input_event::InsertText{"ijkl"});
  pipeline->input.send(key(0x1E));
  settle();
  // Cleared so the clean-up's own posts cannot abort again.
  events->after_post(nullptr);

  EXPECT_EQ(events->typed(), U"abc");
  EXPECT_TRUE(pipeline->task.finished());
  EXPECT_EQ(session_ends, 1);
  EXPECT_TRUE(injector->watchdog_pressed_keys().empty());
  ASSERT_FALSE(events->keys().empty());
  EXPECT_FALSE(events->keys().back().down) << "Shift released";
  EXPECT_TRUE(logs.contains("session over — 2 viewer input event(s) dropped without being applied"));
  EXPECT_FALSE(pipeline->input.send(key(0x1F)));
}

TEST_F(PipelineTest, AnAbortCleansUpOnceUnlessTheViewersOwnSessionEndWasLast) {
  struct Case {
    const char* name;
    std::vector<InputEvent> before;
    int session_ends;
  };
  // Aborting with a key held cleans up once. After the viewer's own session end there is no second
  // clean-up, but a key pressed after that session end makes the abort clean up again, for 2 in
  // all.
  const Case cases[] = {
      {"idle, a key held", {key(0x2A)}, 1},
      {"after the viewer's session end", {key(0x2A), input_event::SessionEnd{}}, 1},
      {"a key after the viewer's session end", {input_event::SessionEnd{}, key(0x2A)}, 2},
  };
  for (const auto& c : cases) {
    session_ends = 0;
    // Each case replaces the previous pipeline on the same context and injector.
    start();
    send(c.before);
    pipeline->task.abort();
    settle();
    EXPECT_TRUE(pipeline->task.finished()) << c.name;
    EXPECT_EQ(session_ends, c.session_ends) << c.name;
    EXPECT_TRUE(injector->watchdog_pressed_keys().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quillmere_network::host
