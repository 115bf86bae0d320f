#pragma once
// A WebRTC data channel (SCTP stream plus DCEP open/ack). Channels are made by
// PeerConnection::create_data_channel or announced by the peer through
// PeerConnection::on_data_channel. Every handler runs on the stack's network
// thread, one message at a time per channel; a handler may call send() and
// close(), but must not block.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere_webrtc/error.hpp"

namespace quillmere_webrtc {

namespace detail {
class PeerCore;
struct ChannelCore;
}  // namespace detail

struct DataChannelInit {
  bool ordered = true;
  // Partial reliability: at most one of the two. Neither means fully reliable.
  std::optional<std::uint16_t> max_packet_life_time;  // milliseconds
  std::optional<std::uint16_t> max_retransmits;
  std::string protocol;
};

enum class DataChannelState { Connecting, Open, Closing, Closed };
std::string_view to_string(DataChannelState state);  // "connecting", "open", "closing", "closed"

struct DataChannelMessage {
  bool binary = false;  // false: a string message (UTF-8 text)
  std::vector<std::uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  const std::string& protocol() const;
  bool ordered() const;
  std::optional<std::uint16_t> max_packet_life_time() const;
  std::optional<std::uint16_t> max_retransmits() const;
  std::optional<std::uint16_t> id() const;  // the SCTP stream, known once the association is up
  DataChannelState state() const;
  // Bytes accepted by send() that have not yet left for good, as a browser's
  // bufferedAmount: the channel's own queue plus what the SCTP stack still
  // holds of it (queued, or sent and not yet acknowledged; usrsctp keeps up
  // to 1 MiB). Updated every 10 ms and as acknowledgements free the buffer.
  std::size_t buffered_amount() const;

  Result<void> send(std::string_view text);
  Result<void> send_binary(std::span<const std::uint8_t> bytes);
  // Closes by resetting the stream; on_close follows once both directions are reset.
  void close();

  // Setting a handler replaces the previous one; an empty function removes it.
  void on_open(std::function<void()> handler);
  void on_close(std::function<void()> handler);
  void on_message(std::function<void(const DataChannelMessage&)> handler);
  void on_error(std::function<void(const std::string&)> handler);

 private:
  friend class detail::PeerCore;
  explicit DataChannel(std::shared_ptr<detail::ChannelCore> core);
  std::shared_ptr<detail::ChannelCore> core_;
};

}  // namespace quillmere_webrtc
