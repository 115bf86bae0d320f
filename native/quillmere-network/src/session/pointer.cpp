/*
 * Tracks pointer state for a control session. It holds the optional pointer channel, the count of
 * held mouse buttons, and a single pending move that becomes "settled" after resting for
 * kSettleAfter. CursorImages keeps a least-recently-used cache of cursor PNGs by hash, so shapes
 * sent without an image can be completed.
 */
#include "quillmere_network/session.hpp"

namespace quillmere_network::session {

using quillmere_protocol::input::MouseEvent;
using quillmere_protocol::input::MouseKind;

void PointerPath::set_channel(std::shared_ptr<ControlChannel> channel) {
  std::lock_guard lock(channel_mutex_);
  channel_ = std::move(channel);
}

// Gives the channel only while it is open, so callers fall back otherwise.
std::shared_ptr<ControlChannel> PointerPath::open_channel() const {
  std::lock_guard lock(channel_mutex_);
  return channel_ && channel_->is_open() ? channel_ : nullptr;
}

// Returns true only for a move while no button is held. A move during a drag returns false and
// keeps any pending move. Down, Up and Scroll drop the pending move so a stale one is not sent
// after them.
bool PointerPath::note(const InputEvent& event) {
  const auto* mouse = std::get_if<MouseEvent>(&event);
  if (!mouse) return false;
  switch (mouse->kind) {
    case MouseKind::Move:
      return buttons_held_.load() == 0;
    case MouseKind::Down:
      buttons_held_.fetch_add(1);
      break;
    case MouseKind::Up: {
      auto held = buttons_held_.load();
      // Decrements only above zero, so an Up without a matching Down leaves 0 instead of wrapping.
      while (held > 0 && !buttons_held_.compare_exchange_weak(held, held - 1)) {
      }
      break;
    }
    case MouseKind::Scroll:
      break;
  }
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
  return false;
}

void PointerPath::set_unsettled(InputEvent event) {
  std::lock_guard lock(pending_mutex_);
  // Replaces any earlier pending move and restarts its resting time.
  pending_.emplace(std::move(event), clock_->now());
}

std::optional<InputEvent> PointerPath::take_settled() {
  std::lock_guard lock(pending_mutex_);
  // The move is handed out only after it has rested for at least kSettleAfter since set_unsettled,
  // then cleared.
  if (!pending_ || clock_->now() - pending_->second < kSettleAfter) return std::nullopt;
  auto event = std::move(pending_->first);
  pending_.reset();
  return event;
}

// Moves the entry to the front, the most recently used end; eviction takes from the back.
void CursorImages::touch(Order::iterator it) { order_.splice(order_.begin(), order_, it); }

quillmere_protocol::CursorShape CursorImages::fill(quillmere_protocol::CursorShape shape) {
  auto found = images_.find(shape.hash);
  // A shape with an image stores it, or replaces the image for a known hash and refreshes its
  // position.
  if (shape.png) {
    if (found != images_.end()) {
      found->second.first = *shape.png;
      touch(found->second.second);
      return shape;
    }
    // With zero capacity nothing is cached, so image-less shapes never get filled.
    if (capacity_ == 0) return shape;
    // At capacity, the least recently used entry is evicted before the new one goes in.
    if (images_.size() >= capacity_) {
      images_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(shape.hash);
    images_.emplace(shape.hash, std::make_pair(*shape.png, order_.begin()));
    return shape;
  }
  if (found != images_.end()) {
    shape.png = found->second.first;
    touch(found->second.second);
  }
  return shape;
}

}  // namespace quillmere_network::session
