#pragma once
// The order in which the host input pipeline applies the viewer's events.
//
// Threads: plain values, owned by one pipeline task; no locking.
#include <cstddef>
#include <deque>
#include <optional>

#include <quillmere_protocol/messages.hpp>

namespace quillmere_network::queue {

using quillmere_protocol::InputEvent;

// What the texts waiting for the pipeline (clipboard, text to type) may hold
// in all: 1 MiB, about thirty of the largest texts a viewer may send. Only
// texts count against it: a key or button release, or the session's end,
// must never be dropped because texts filled the queue before it.
inline constexpr std::size_t kMaxQueuedInputBytes = 1024 * 1024;

// Two first-in-first-out classes: input-source commands and session end go
// ahead of every other event waiting beside them.
class InputEventQueue {
 public:
  void push(InputEvent event);
  // The front of the first class if it holds one, else the front of the second.
  std::optional<InputEvent> pop_next();
  bool empty() const { return urgent_.empty() && normal_.empty(); }

 private:
  std::deque<InputEvent> urgent_;  // Ime, SessionEnd
  std::deque<InputEvent> normal_;
};

// The UTF-8 bytes of the text an event carries; 0 for events without text.
std::size_t text_bytes(const InputEvent& event);

// True for a pointer move (whatever the button).
bool is_pointer_move(const InputEvent& event);

// Merges runs of pointer moves, in place: of consecutive moves only the last
// one stays, with its own position and timestamp. Any other event between two
// moves stops the merging, so a drag's press and release keep their moves.
void collapse_moves(std::deque<InputEvent>& batch);

}  // namespace quillmere_network::queue
