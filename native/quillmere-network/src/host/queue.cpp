#include "quillmere_network/queue.hpp"

#include <utility>

namespace quillmere_network::queue {

namespace {
bool goes_first(const InputEvent& event) {
  return std::holds_alternative<quillmere_protocol::ime::ImeCommand>(event) ||
         std::holds_alternative<quillmere_protocol::input_event::SessionEnd>(event);
}
}  // namespace

void InputEventQueue::push(InputEvent event) {
  (goes_first(event) ? urgent_ : normal_).push_back(std::move(event));
}

std::optional<InputEvent> InputEventQueue::pop_next() {
  auto& from = !urgent_.empty() ? urgent_ : normal_;
  if (from.empty()) return std::nullopt;
  InputEvent event = std::move(from.front());
  from.pop_front();
  return event;
}

std::size_t text_bytes(const InputEvent& event) {
  if (const auto* clipboard = std::get_if<quillmere_protocol::input_event::Clipboard>(&event)) {
    return clipboard->text.size();
  }
  if (const auto* insert = std::get_if<quillmere_protocol::input_event::InsertText>(&event)) {
    return insert->text.size();
  }
  return 0;
}

bool is_pointer_move(const InputEvent& event) {
  const auto* mouse = std::get_if<quillmere_protocol::input::MouseEvent>(&event);
  return mouse && mouse->kind == quillmere_protocol::input::MouseKind::Move;
}

void collapse_moves(std::deque<InputEvent>& batch) {
  std::deque<InputEvent> rebuilt;
  for (auto& event : batch) {
    if (is_pointer_move(event) && !rebuilt.empty() && is_pointer_move(rebuilt.back())) rebuilt.pop_back();
    rebuilt.push_back(std::move(event));
  }
  batch = std::move(rebuilt);
}

}  // namespace quillmere_network::queue
