/*
 * Gives the user a DataChannel handle over a ChannelCore shared with the peer. The getters read
 * the core's atomics, or its fixed init values, from any thread. Sending and closing check the
 * channel on the calling thread and then post the real work to the network thread. The peer is
 * held only weakly, so a channel whose peer is gone reports Closed or ignores close.
 */
#include "quillmere_webrtc/data_channel.hpp"

#include "peer/peer_core.hpp"

namespace quillmere_webrtc {

using detail::ChannelCore;

std::string_view to_string(DataChannelState state) {
  switch (state) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}

DataChannel::DataChannel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return core_->label; }
const std::string& DataChannel::protocol() const { return core_->init.protocol; }
bool DataChannel::ordered() const { return core_->init.ordered; }
std::optional<std::uint16_t> DataChannel::max_packet_life_time() const { return core_->init.max_packet_life_time; }
std::optional<std::uint16_t> DataChannel::max_retransmits() const { return core_->init.max_retransmits; }

std::optional<std::uint16_t> DataChannel::id() const {
  const int stream = core_->stream.load();
  // A negative stream means no SCTP stream id has been assigned yet.
  if (stream < 0) return std::nullopt;
  return static_cast<std::uint16_t>(stream);
}

DataChannelState DataChannel::state() const { return core_->state.load(); }
std::size_t DataChannel::buffered_amount() const { return core_->buffered.load(); }

namespace {

Result<void> enqueue(const std::shared_ptr<ChannelCore>& core, std::uint32_t ppid, std::span<const std::uint8_t> bytes) {
  auto peer = core->peer.lock();
  if (!peer || core->state.load() != DataChannelState::Open) {
    return std::unexpected(WebrtcError(ErrorKind::Closed, "data channel is not open"));
  }
  // Messages over the peer's announced maximum message size are refused here rather than on the
  // network thread.
  if (bytes.size() > peer->remote_max_message_size()) {
    return std::unexpected(WebrtcError(ErrorKind::InvalidArgument, "message larger than the peer accepts"));
  }
  // The bytes are copied, since the caller's span need not outlive this call.
  detail::Outgoing message{ppid, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  // The buffered amount rises at once on the calling thread, before the network thread has queued
  // anything.
  core->buffered += message.data.size();
  peer->net().post([peer, core, message = std::move(message)]() mutable {
    peer->channel_enqueue(core, std::move(message));
  });
  return {};
}

}  // namespace

Result<void> DataChannel::send(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // An empty string is sent under its own PPID, kStringEmpty, rather than kString; the same
  // applies to empty binary messages.
  return enqueue(core_, text.empty() ? dcep::kStringEmpty : dcep::kString, {bytes, text.size()});
}

Result<void> DataChannel::send_binary(std::span<const std::uint8_t> bytes) {
  return enqueue(core_, bytes.empty() ? dcep::kBinaryEmpty : dcep::kBinary, bytes);
}

void DataChannel::close() {
  auto peer = core_->peer.lock();
  // With the peer gone there is nothing to close, and the call does nothing.
  if (!peer) return;
  peer->net().post([peer, core = core_] { peer->channel_close(core); });
}

// The handlers are stored on the core rather than on this handle.
void DataChannel::on_open(std::function<void()> h) { core_->on_open.set(std::move(h)); }
void DataChannel::on_close(std::function<void()> h) { core_->on_close.set(std::move(h)); }
void DataChannel::on_message(std::function<void(const DataChannelMessage&)> h) { core_->on_message.set(std::move(h)); }
void DataChannel::on_error(std::function<void(const std::string&)> h) { core_->on_error.set(std::move(h)); }

}  // namespace quillmere_webrtc
