/*
 * Runs an HTTP and WebSocket server on one background thread with Boost.Asio coroutines, over TLS
 * when a TestCa is present. Test threads register routes, WebSocket endpoints and scripted replies
 * under a mutex, and the server thread reads them per request. Each accepted socket goes through
 * serve, which does the TLS handshake if configured, and then serve_http. serve_http records the
 * request and answers from a queued script, a WebSocket endpoint on upgrade, or a route handler,
 * falling back to 404. Upgraded connections give endpoints a Handle whose calls are posted to the
 * connection, where one writer coroutine drains an outbox. stop joins the thread and destroys all
 * connections.
 */
#include "fake_coordinator/server.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/thread_name.hpp"

namespace fake_coordinator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Makes each co_await yield a tuple of error code and results instead of throwing, so every step
// below checks ec itself and simply ends the coroutine on failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Keys are lower-cased by to_request, so callers must pass lower case; a missing header returns an
// empty string, the same as a header whose value is empty.
std::string Request::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Decodes %XX escapes and turns '+' into a space; a '%' not followed by two hex digits is kept as
// is, so "a%2Fb+c" becomes "a/b c" while "50%" stays "50%".
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

// The path is everything before the first '?'. Query pairs split on '&' and then on the first '='.
// A key without '=' maps to an empty value, and a repeated key keeps its last value, so
// "/x?a=1&b&a=2" gives path "/x", a="2", b="". Header names are lower-cased, and a repeated header
// keeps its last value.
Request to_request(const http::request<http::string_body>& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(r.target).substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      r.query[percent_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
  }
  for (const auto& field : req) {
    r.headers[quillmere_base::ascii::to_lower(field.name_string())] = std::string(field.value());
  }
  r.body = req.body();
  return r;
}

// The server side of one WebSocket, owned by the coroutines that serve it.
// Its methods run on the server thread.
struct ConnBase {
  virtual ~ConnBase() = default;
  virtual asio::any_io_executor executor() = 0;
  virtual void queue(bool text, std::string data) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
  virtual void go_silent() = 0;
  // Atomic because Handle::open reads it from test threads while the server thread clears it.
  std::atomic<bool> is_open{true};
};

// What endpoints hold: safe after the connection and the server have gone.
class Handle final : public WsSession {
 public:
  // Holds only a weak pointer, so an endpoint may keep the handle after the connection ends; every
  // action is posted to the connection's executor, so Conn state is only touched on the server
  // thread.
  Handle(std::uint64_t id, Request request, std::weak_ptr<ConnBase> conn)
      : id_(id), request_(std::move(request)), conn_(std::move(conn)) {}
  std::uint64_t id() const override { return id_; }
  const Request& request() const override { return request_; }
  void send_text(std::string text) override {
    post([text = std::move(text)](ConnBase& c) mutable { c.queue(true, std::move(text)); });
  }
  void send_binary(std::string bytes) override {
    post([bytes = std::move(bytes)](ConnBase& c) mutable { c.queue(false, std::move(bytes)); });
  }
  void close() override { post([](ConnBase& c) { c.close(); }); }
  void drop() override { post([](ConnBase& c) { c.drop(); }); }
  void go_silent() override { post([](ConnBase& c) { c.go_silent(); }); }
  // False once the Conn has been destroyed or marked closed by serve_ws or drop.
  bool open() const override {
    auto c = conn_.lock();
    return c && c->is_open;
  }

 private:
  // If the connection is already gone the action is discarded; the posted lambda captures the
  // shared pointer, which keeps the Conn alive until the action runs.
  template <class F>
  void post(F f) {
    if (auto c = conn_.lock()) asio::post(c->executor(), [c, f = std::move(f)]() mutable { f(*c); });
  }
  std::uint64_t id_;
  Request request_;
  std::weak_ptr<ConnBase> conn_;
};

// Templated over the stream type, so the same code serves plain TCP and TLS connections.
template <class Next>
struct Conn final : ConnBase {
  explicit Conn(Next&& next) : ws(std::move(next)), wake(ws.get_executor()), park(ws.get_executor()) {}
  asio::any_io_executor executor() override { return ws.get_executor(); }

  // Frames are ignored after close or while silent; cancelling wake rouses write_loop, which
  // otherwise waits on a timer that never expires.
  void queue(bool text, std::string data) override {
    if (!is_open || silent) return;
    outbox.emplace_back(text, std::move(data));
    wake.cancel();
  }
  // Only sets a flag: write_loop checks it before the outbox, so the close frame goes out ahead of
  // any frames still queued.
  void close() override {
    want_close = true;
    wake.cancel();
  }
  // Closing the socket fails pending reads and writes; cancelling park frees a silent connection
  // parked in serve_ws, so its on_close still runs.
  void drop() override {
    is_open = false;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    wake.cancel();
    park.cancel();
  }
  // Cancelling only ends the socket operations pending now: a read that is
  // waiting inside the WebSocket stream to answer a ping has none, and would
  // go on answering pings. Shutting down the receiving side ends every read
  // from now on, while the peer sees nothing (no FIN) but silence.
  void go_silent() override {
    silent = true;
    outbox.clear();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    beast::get_lowest_layer(ws).socket().cancel(ignored);
    wake.cancel();
  }

  websocket::stream<Next> ws;
  asio::steady_timer wake;  // cancelled to wake the writer
  asio::steady_timer park;  // a silent connection waits here until dropped
  // Pairs of (is text, payload) in send order, drained only by write_loop.
  std::deque<std::pair<bool, std::string>> outbox;
  bool want_close = false;
  bool silent = false;
};

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}

  ServerOptions options;
  std::shared_ptr<const TestCa> ca;

  // Routes and scripts: written from test threads, read on the server thread.
  mutable std::mutex mutex;
  // Keyed by (method, path), exact match with no pattern matching.
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::map<std::string, WsEndpoint> endpoints;
  // Per (method, path) FIFO of replies, each used once and taking precedence over endpoints and
  // handlers.
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts;
  // Every parsed request in arrival order, including those later dropped or upgraded.
  std::vector<Request> requests;
  // WebSocket session ids start at 1; next_connection numbers TCP connections, so requests sharing
  // a keep-alive connection share a number.
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> next_connection{1};

  // What runs: destroyed by stop(), which closes every connection.
  struct Core {
    asio::io_context io{1};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
  };
  std::unique_ptr<Core> core;
  std::thread thread;
  // The port actually bound, which differs from options.port when that is 0.
  std::uint16_t port = 0;

  // An exhausted deque behaves like no script at all.
  std::optional<Reply> take_script(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts.find({method, path});
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  // Returns a copy so the handler runs outside the lock and may itself call route or script.
  std::optional<Handler> handler(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = handlers.find({method, path});
    if (it == handlers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<WsEndpoint> endpoint(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = endpoints.find(path);
    if (it == endpoints.end()) return std::nullopt;
    return it->second;
  }

  // The single writer per connection, so at most one async_write is in flight. It ends on a write
  // error, after sending a close, or when is_open turns false and wake is cancelled.
  template <class Next>
  awaitable<void> write_loop(std::shared_ptr<Conn<Next>> c) {
    while (c->is_open) {
      if (c->want_close && !c->silent) {
        co_await c->ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
      if (c->outbox.empty() || c->silent) {
        // A maximal expiry means the wait ends only through cancel from queue, close, drop,
        // go_silent or serve_ws.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(use_tuple);
        continue;
      }
      auto [text, data] = std::move(c->outbox.front());
      c->outbox.pop_front();
      // Sets the frame type for this message only, from the flag stored with it.
      c->ws.text(text);
      auto [ec, n] = co_await c->ws.async_write(asio::buffer(data), use_tuple);
      if (ec) co_return;
    }
  }

  // Accepts the upgrade, announces the session through on_open, then reads messages until error or
  // silence and finally reports on_close.
  template <class Next>
  awaitable<void> serve_ws(Next next, http::request<http::string_body> req, Request request,
                           WsEndpoint endpoint) {
    auto conn = std::make_shared<Conn<Next>>(std::move(next));
    // The tcp_stream timeout is cleared because the WebSocket timeouts below govern instead.
    beast::get_lowest_layer(conn->ws).expires_never();
    // 30 second handshake timeout, no idle timeout and no server keep-alive pings.
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
    conn->ws.set_option(timeouts);
    // A message over 4 MiB fails the read and so ends the connection.
    conn->ws.read_message_max(4 * 1024 * 1024);
    auto [ec] = co_await conn->ws.async_accept(req, use_tuple);
    if (ec) co_return;

    auto handle = std::make_shared<Handle>(next_id++, std::move(request), conn);
    WsSessionPtr session = handle;
    if (endpoint.on_open) endpoint.on_open(session);
    // Started after on_open, on the same executor; frames sent from on_open wait in the outbox
    // until it runs.
    asio::co_spawn(conn->ws.get_executor(), write_loop(conn), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await conn->ws.async_read(buffer, use_tuple);
      // After go_silent the shut-down receive side ends the read, and the loop stops even if data
      // arrived.
      if (rec || conn->silent) break;
      if (conn->ws.got_text() && endpoint.on_text) {
        endpoint.on_text(session, beast::buffers_to_string(buffer.data()));
      }
      buffer.consume(buffer.size());
    }
    // A silent connection that was not dropped stays here until drop cancels park or stop destroys
    // the coroutine.
    if (conn->silent && conn->is_open) {
      // Keep the TCP connection open and quiet until the test drops it or the server stops.
      conn->park.expires_at(asio::steady_timer::time_point::max());
      co_await conn->park.async_wait(use_tuple);
    }
    // Marking closed and cancelling wake lets write_loop leave its wait and exit.
    conn->is_open = false;
    conn->wake.cancel();
    if (endpoint.on_close) endpoint.on_close(session);
  }

  // Serves sequential requests on one connection until an error, a non-keep-alive reply or a
  // hand-off to serve_ws.
  template <class Next>
  awaitable<void> serve_http(Next stream) {
    const std::uint64_t connection = next_connection++;
    beast::flat_buffer buffer;
    for (;;) {
      // A fresh parser per request, since a parser handles one message; bodies over 16 MiB fail
      // the read and end the connection.
      http::request_parser<http::string_body> parser;
      parser.body_limit(16 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      Request request = to_request(req);
      request.connection = connection;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      std::optional<Reply> scripted = take_script(request.method, request.path);
      if (scripted && scripted->delay.count() > 0) {
        asio::steady_timer timer(stream.get_executor(), scripted->delay);
        co_await timer.async_wait(use_tuple);
      }
      // A drop script closes the socket without any response.
      if (scripted && scripted->drop) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }
      bool upgrade = websocket::is_upgrade(req);
      // An upgrade is served only when unscripted or scripted with status 101; another scripted
      // status is sent as a plain HTTP reply. A path with no endpoint falls through to the
      // handlers or 404.
      if (upgrade && (!scripted || scripted->status == 101)) {
        if (auto ws = endpoint(request.path)) {
          co_await serve_ws(std::move(stream), std::move(req), std::move(request), std::move(*ws));
          co_return;
        }
      }
      Response response{404, R"({"error":"not found"})"};
      if (scripted) {
        // Scripts carry no extra headers, and a script wins over any registered handler.
        response = Response{scripted->status, scripted->body, scripted->content_type, {}};
      } else if (auto h = handler(request.method, request.path)) {
        try {
          response = (*h)(request);
        } catch (const std::exception& e) {
          // A throwing handler becomes a 500 whose body is the exception message.
          response = Response{500, e.what(), "text/plain", {}};
        }
      }
      http::response<http::string_body> res{static_cast<http::status>(response.status), req.version()};
      res.set(http::field::server, "quillmere-fake-coordinator");
      if (!response.content_type.empty()) res.set(http::field::content_type, response.content_type);
      for (const auto& [name, value] : response.headers) res.set(name, value);
      res.body() = std::move(response.body);
      // An upgrade answered over HTTP never keeps the connection, so the loop ends after this
      // reply.
      res.keep_alive(req.keep_alive() && !upgrade);
      res.prepare_payload();
      auto [wec, written] = co_await http::async_write(stream, res, use_tuple);
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    // Half-closes only the sending side, letting the client see end of stream after the last
    // reply.
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (!core->tls) {
      co_await serve_http(std::move(stream));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *core->tls);
    // The 10 second deadline bounds only the handshake and is cleared afterwards so long-lived
    // connections are not cut.
    beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;  // an untrusting client aborts here
    beast::get_lowest_layer(tls).expires_never();
    co_await serve_http(std::move(tls));
  }

  // Each accepted socket runs in its own detached coroutine; errors other than an abort or a
  // closed acceptor are retried.
  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await core->acceptor.async_accept(use_tuple);
      if (ec) {
        if (!core->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(core->io, serve(std::move(socket)), asio::detached);
    }
  }
};

// The CA exists from construction, so ca() and the https/wss scheme are available before start; a
// supplied options.ca is reused rather than generated.
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.tls) impl_->ca = impl_->options.ca ? impl_->options.ca : TestCa::generate();
}

Server::~Server() { stop(); }

void Server::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[{method, path}] = std::move(handler);
}

void Server::websocket(const std::string& path, WsEndpoint endpoint) {
  std::lock_guard lock(impl_->mutex);
  impl_->endpoints[path] = std::move(endpoint);
}

// Appends times copies of the reply; times of zero or less adds nothing.
void Server::script(const std::string& method, const std::string& path, Reply reply, int times) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < times; ++i) impl_->scripts[{method, path}].push_back(reply);
}

// Does nothing if already running. The TLS context presents the CA's server certificate and
// refuses protocols below TLS 1.2.
void Server::start() {
  if (impl_->core) return;
  auto core = std::make_unique<Impl::Core>();
  if (impl_->ca) {
    core->tls.emplace(ssl::context::tls_server);
    core->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    core->tls->use_certificate_chain(asio::buffer(impl_->ca->cert_pem()));
    core->tls->use_private_key(asio::buffer(impl_->ca->key_pem()), ssl::context::pem);
  }
  beast::error_code ec;
  // make_address parses a numeric address only, so a host name fails here with "bad host".
  tcp::endpoint at(asio::ip::make_address(impl_->options.host, ec), impl_->options.port);
  if (ec) throw std::runtime_error("fake coordinator: bad host " + impl_->options.host);
  core->acceptor.open(at.protocol(), ec);
  if (!ec) core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(at, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fake coordinator: cannot listen: " + ec.message());
  // Read before the core is published, so port() reports the real port as soon as start returns.
  impl_->port = core->acceptor.local_endpoint().port();
  impl_->core = std::move(core);
  asio::co_spawn(impl_->core->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([io = &impl_->core->io] {
    quillmere_base::set_thread_name("fake-coordinator");
    // The work guard keeps run() from returning while idle, so only stop() ends the thread.
    auto work = asio::make_work_guard(*io);
    io->run();
  });
}

void Server::stop() {
  if (!impl_->core) return;
  // Stopping the io_context before the join makes run() return even though the work guard is held.
  impl_->core->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Destroying the io_context destroys every connection's coroutine, and with it its socket.
  impl_->core.reset();
}

std::uint16_t Server::port() const { return impl_->port; }

// The scheme follows whether a CA exists, which the constructor sets from options.tls.
std::string Server::base_url() const {
  return std::string(impl_->ca ? "https://" : "http://") + impl_->options.host + ":" + std::to_string(impl_->port);
}

std::string Server::ws_url() const {
  return std::string(impl_->ca ? "wss://" : "ws://") + impl_->options.host + ":" + std::to_string(impl_->port);
}

std::shared_ptr<const TestCa> Server::ca() const { return impl_->ca; }

// Returns a copy taken under the lock, safe to use while the server keeps recording.
std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace fake_coordinator
