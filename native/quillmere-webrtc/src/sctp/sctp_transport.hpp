#pragma once
// SCTP over DTLS with usrsctp: one AF_CONN socket per association, driven
// entirely from the network thread (usrsctp runs without threads of its own;
// the network thread's tick drives its timers). usrsctp's callbacks only queue
// events; they are delivered after the usrsctp call returns, so a handler can
// send or reset without re-entering usrsctp.
#include <usrsctp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "quillmere_webrtc/error.hpp"

namespace quillmere_webrtc {

struct SctpMessage {
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  std::vector<std::uint8_t> data;
};

struct SctpCallbacks {
  std::function<void(std::span<const std::uint8_t>)> send_packet;  // to DTLS
  std::function<void()> on_connected;
  std::function<void()> on_closed;
  std::function<void(SctpMessage&&)> on_message;
  // The peer reset its outgoing side of these streams (our incoming side).
  std::function<void(const std::vector<std::uint16_t>&)> on_incoming_reset;
  std::function<void()> on_writable;
  // At each acknowledgement: bytes of sent messages that usrsctp still holds
  // (queued, or sent and not yet acknowledged).
  std::function<void(std::size_t)> on_held;
};

struct SctpSendOptions {
  bool unordered = false;
  std::optional<std::uint16_t> max_packet_life_time;
  std::optional<std::uint16_t> max_retransmits;
};

enum class SctpSendStatus { Sent, WouldBlock, Failed };

class SctpTransport {
 public:
  static void init_library();  // once per process

  static Result<std::unique_ptr<SctpTransport>> create(std::uint16_t local_port, std::uint16_t remote_port,
                                                       SctpCallbacks callbacks);
  ~SctpTransport();

  void connect();
  void receive(std::span<const std::uint8_t> packet);  // an SCTP packet out of DTLS
  void tick();  // deliver what the timers queued
  SctpSendStatus send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> data,
                      const SctpSendOptions& options);
  bool reset_stream(std::uint16_t stream);
  bool connected() const { return connected_; }

 private:
  SctpTransport() = default;
  static int on_receive(struct socket*, union sctp_sockstore, void*, std::size_t, struct sctp_rcvinfo, int, void*);
  static int on_conn_output(void*, void*, std::size_t, std::uint8_t, std::uint8_t);
  static int on_send_space(struct socket*, std::uint32_t free, void* ulp_info);
  void on_notification(const std::uint8_t* data, std::size_t len);
  void deliver();

  struct Connected {};
  struct Closed {};
  struct Reset {
    std::vector<std::uint16_t> streams;
  };
  struct Writable {};
  struct Held {
    std::size_t bytes;
  };
  using Event = std::variant<Connected, Closed, Reset, Writable, Held, SctpMessage>;

  struct socket* sock_ = nullptr;
  std::uintptr_t id_ = 0;
  std::uint16_t remote_port_ = 0;
  bool connected_ = false;
  bool delivering_ = false;
  SctpCallbacks callbacks_;
  std::deque<Event> events_;
  std::map<std::uint16_t, SctpMessage> partial_;  // messages still arriving, by stream
};

}  // namespace quillmere_webrtc
