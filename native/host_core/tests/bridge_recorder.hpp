#pragma once
// A stand-in for the UI runtime in native tests: the post function records
// every message per port; a port can be closed so that posts to it fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "quillmere_bridge/abi.h"

namespace quillmere_host_core::testing {

using Message = std::vector<std::uint8_t>;

class PortRecorder {
 public:
  static PortRecorder& instance() {
    static PortRecorder recorder;
    return recorder;
  }

  // Installs the recording post function in the bridge.
  void install() { bridge_store_post_function(&PortRecorder::post); }

  std::int64_t open_port() {
    std::lock_guard lock(mutex_);
    return next_port_++;
  }
  void close_port(std::int64_t port) {
    std::lock_guard lock(mutex_);
    closed_.insert(port);
  }

  std::vector<Message> messages(std::int64_t port) {
    std::lock_guard lock(mutex_);
    return received_[port];
  }

  // Waits for the port's n-th message (counting from 1); nothing after 30 s.
  std::optional<Message> wait_for(std::int64_t port, std::size_t n = 1) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return received_[port].size() >= n; })) {
      return std::nullopt;
    }
    return received_[port][n - 1];
  }

 private:
  static bool post(std::int64_t port, void* object) {
    auto& self = instance();
    const auto* message = static_cast<const QmPortMessage*>(object);
    std::lock_guard lock(self.mutex_);
    if (self.closed_.contains(port)) return false;
    self.received_[port].emplace_back(message->data, message->data + message->length);
    self.arrived_.notify_all();
    return true;
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::int64_t next_port_ = 1000;
  std::set<std::int64_t> closed_;
  std::map<std::int64_t, std::vector<Message>> received_;
};

}  // namespace quillmere_host_core::testing
