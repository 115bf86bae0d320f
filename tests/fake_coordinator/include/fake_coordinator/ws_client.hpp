#pragma once
// A blocking WebSocket client for tests (ws:// and wss://), with a time limit on
// every call. With `trusted_ca_pem` set, wss:// trusts only that CA; otherwise the
// system store. Host names are verified and sent as SNI.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace fake_coordinator {

struct WsFrame {
  bool text = true;
  std::string data;
};

class TestWsClient {
 public:
  TestWsClient();
  ~TestWsClient();
  TestWsClient(const TestWsClient&) = delete;
  TestWsClient& operator=(const TestWsClient&) = delete;

  // Returns "" on success, else the error's text.
  std::string connect(const std::string& url, std::optional<std::string> trusted_ca_pem = std::nullopt,
                      std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool send_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool send_binary(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next data frame; none on time-out, close or error (closed() then tells which).
  std::optional<WsFrame> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool closed() const;
  // A close frame (waiting at most `limit` for the peer's answer).
  void close(std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_coordinator
