#pragma once
// The native end of one event stream to the UI: items are posted to the UI
// port the stream call named. Clones share the port; when the last clone is
// dropped the stream's end is posted.
//
// Threads: add() may be called from any thread; the owner of a sink (a hub)
// serialises its own posts so that every sink sees events in one order.
#include <cstdint>
#include <memory>
#include <span>

#include "quillmere_bridge/codec.hpp"

namespace quillmere_host_core::bridge {

// Posts one message to a UI port through the post function the UI stored.
// False when there is none yet or the port is closed.
bool post_to_port(std::int64_t port, std::span<const std::uint8_t> message);

// Posts the end-of-stream message; a failure is logged and nothing else happens.
void post_end_of_stream(std::int64_t port);

template <class Item>
class StreamSink {
 public:
  explicit StreamSink(std::int64_t port) : port_(std::make_shared<const Port>(port)) {}

  // Posts the item; false when it was not delivered (the owner then drops the sink).
  bool add(const Item& item) const { return post_to_port(port_->number, quillmere_bridge::value_message(item)); }

  std::int64_t port() const { return port_->number; }

 private:
  struct Port {
    explicit Port(std::int64_t n) : number(n) {}
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    ~Port() { post_end_of_stream(number); }
    std::int64_t number;
  };
  std::shared_ptr<const Port> port_;
};

}  // namespace quillmere_host_core::bridge
