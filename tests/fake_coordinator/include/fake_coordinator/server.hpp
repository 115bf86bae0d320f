#pragma once
// fake_coordinator::Server: the HTTP and WebSocket server that stands in for the
// coordinator in tests, on Beast, with no Beast in this header.
//
//   fake_coordinator::Server server({.tls = true});      // {} for plain http/ws
//   server.route("POST", "/api/x", [](const Request& r) { return Response{200, "{}"}; });
//   server.websocket("/signal", endpoint);               // WsEndpoint callbacks
//   server.start();                                      // 127.0.0.1:0, its own thread
//   server.port();  server.base_url();                   // "https://127.0.0.1:40123"
//   server.ca()->ca_file();                              // with TLS: the CA clients must trust
//   server.script("POST", "/api/x", {.status = 503});    // the next matching request only
//   server.script("GET", "/signal", {.drop = true});     // a WebSocket upgrade dropped
//   server.stop();                                       // every connection closed; also in ~Server
//
// Routes, endpoints and scripts may be added before or after start(), from any
// thread. Handlers and endpoint callbacks run on the server thread one at a time,
// so an endpoint's own state needs a lock only for what tests read from outside.
// A request with no route gets 404; a scripted Reply replaces the route's answer
// (or, for an upgrade, the WebSocket) for as many requests as it was scripted for.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_coordinator/test_ca.hpp"

namespace fake_coordinator {

struct Request {
  std::string method;  // "GET", "POST", …
  std::string target;  // path and query as sent: "/signal?token=abc"
  std::string path;    // without the query
  std::map<std::string, std::string> query;  // decoded query parameters
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::uint64_t connection = 0;  // the TCP connection it came on, numbered from 1

  std::string header(const std::string& lower_case_name) const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
};

// A scripted answer for the next request(s) to a method and path.
struct Reply {
  // For an upgrade, 101 means "go on with the WebSocket" (after the delay).
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // real time before answering
  bool drop = false;                   // close the connection without an answer (after the delay)
};

using Handler = std::function<Response(const Request&)>;

// One accepted WebSocket connection. Safe to use from any thread and after the
// connection (or the server) has gone: calls then do nothing.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual std::uint64_t id() const = 0;
  virtual const Request& request() const = 0;  // the upgrade request
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string bytes) = 0;
  virtual void close() = 0;       // a close frame, then the connection ends
  virtual void drop() = 0;        // the TCP connection closes without a close frame
  // Stops reading and writing: no frames and no pongs go out, while the TCP
  // connection stays open (a coordinator that has gone quiet).
  virtual void go_silent() = 0;
  virtual bool open() const = 0;
};

using WsSessionPtr = std::shared_ptr<WsSession>;

struct WsEndpoint {
  std::function<void(const WsSessionPtr&)> on_open;
  std::function<void(const WsSessionPtr&, const std::string& text)> on_text;
  std::function<void(const WsSessionPtr&)> on_close;  // once, however the connection ended
};

struct ServerOptions {
  bool tls = false;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // The CA that signs the server certificate; a fresh one when absent.
  std::shared_ptr<const TestCa> ca;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void route(const std::string& method, const std::string& path, Handler handler);
  void websocket(const std::string& path, WsEndpoint endpoint);
  void script(const std::string& method, const std::string& path, Reply reply, int times = 1);

  // Binds and starts serving; throws std::runtime_error when the address cannot be bound.
  void start();
  void stop();

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" or "https://…"
  std::string ws_url() const;    // "ws://127.0.0.1:PORT" or "wss://…"
  // The CA that signed the server's certificate; none without TLS.
  std::shared_ptr<const TestCa> ca() const;

  // Every request received so far (upgrade requests included), oldest first.
  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake_coordinator
