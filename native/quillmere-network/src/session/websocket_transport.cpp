// The control session over a WebSocket to the host's control address: binary
// frames out, the host's bare ImeStateEvent frames back as answers.
//
// While connected, a reader takes every message the host sends and queues it as
// an answer, as the data channel's message handler does, so an answer left
// over from an earlier exchange is dropped before the next request instead of
// being read as its answer.
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <quillmere_base/log.hpp>
#include <quillmere_coordlink/tls.hpp>

#include "websocket_ops.hpp"

namespace quillmere_network::session {

using namespace websocket_ops;
using namespace asio::experimental::awaitable_operators;

namespace {

const quillmere_base::log::Logger log{"quillmere_network::session"};

// The host's messages waiting to be taken as answers; on the session's strand only.
using AnswerQueue = asio::experimental::channel<void(boost::system::error_code, Outcome<ImeStateEvent>)>;
constexpr std::size_t kQueuedAnswers = 64;

// One WebSocket connection, shared by the worker's writes and the reader while
// an operation is under way, so dropping it never frees a stream in use.
struct Connection {
  std::unique_ptr<PlainSocket> plain;
  std::unique_ptr<SecureSocket> secure;

  asio::awaitable<Outcome<void>> write(const quillmere_protocol::Bytes& frame) {
    if (plain) co_return co_await websocket_ops::write(*plain, frame);
    co_return co_await websocket_ops::write(*secure, frame);
  }
  asio::awaitable<Outcome<ImeStateEvent>> read() {
    if (plain) co_return co_await read_answer(*plain);
    co_return co_await read_answer(*secure);
  }
  // Ends the operations under way (they complete with operation_aborted).
  void close() {
    boost::system::error_code ignored;
    if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
    if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
  }
};

class WebSocketTransport final : public Transport, public std::enable_shared_from_this<WebSocketTransport> {
 public:
  WebSocketTransport(std::shared_ptr<SessionInner> inner, std::string url)
      : inner_(std::move(inner)), url_(std::move(url)), answers_(inner_->executor, kQueuedAnswers) {}

  asio::awaitable<Outcome<void>> connect() override {
    if (connection_) co_return Outcome<void>{};
    auto connection = std::make_shared<Connection>();
    asio::steady_timer timer(inner_->executor, inner_->timeout);
    auto opening = open(*connection);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(opening) || std::move(waiting));
    if (first.index() == 1) co_return fail(Kind::ConnectTimeout);
    auto opened = std::get<0>(std::move(first));
    if (!opened) co_return opened;
    connection_ = connection;
    inner_->connected = true;
    log.info("control session connected to {}", url_);
    auto reading = read_messages(shared_from_this(), std::move(connection));
    asio::co_spawn(inner_->executor, std::move(reading), asio::detached);
    co_return Outcome<void>{};
  }

  asio::awaitable<Outcome<void>> send(const quillmere_protocol::InputEvent& event) override {
    auto connected = co_await connect();
    if (!connected) co_return connected;
    auto frame = wire::encode_input_event(event);
    if (!frame) co_return fail(Kind::Wire, frame.error().to_string());
    auto connection = connection_;
    co_return co_await connection->write(*frame);
  }

  void drop_unclaimed_answers() override {
    while (answers_.try_receive([](boost::system::error_code, Outcome<ImeStateEvent>) {})) {
    }
  }

  asio::awaitable<Outcome<ImeStateEvent>> wait_answer() override {
    asio::steady_timer timer(inner_->executor, inner_->timeout);
    auto answer = answers_.async_receive(asio::as_tuple(asio::use_awaitable));
    auto deadline = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(answer) || std::move(deadline));
    Outcome<ImeStateEvent> outcome = fail(Kind::AnswerTimeout);
    if (first.index() == 0) {
      auto [error, received] = std::get<0>(std::move(first));
      outcome = error ? fail(Kind::ClosedBeforeAnswer) : std::move(received);
    }
    // After a failed wait an answer may still be on its way, and would be taken
    // as the next request's: the next command connects afresh.
    if (!outcome) drop();
    co_return outcome;
  }

  void report_send(const Outcome<void>& sent) override {
    if (!sent) log.warn("scan-code send failed: {}", sent.error().to_string());
  }

  asio::awaitable<void> disconnect() override {
    drop();
    co_return;
  }

 private:
  // Queues each message of the connection as an answer until the connection
  // ends or is dropped; its end is queued too, for a request waiting on it.
  static asio::awaitable<void> read_messages(std::shared_ptr<WebSocketTransport> self,
                                             std::shared_ptr<Connection> connection) {
    for (;;) {
      auto message = co_await connection->read();
      if (self->connection_ != connection) co_return;  // dropped meanwhile
      const bool ended =
          !message && (message.error().kind == Kind::ClosedBeforeAnswer || message.error().kind == Kind::Recv);
      if (ended) self->drop();
      if (!self->answers_.try_send(boost::system::error_code{}, std::move(message))) {
        log.debug("a host message nobody asked for was dropped");
      }
      if (ended) co_return;
    }
  }

  asio::awaitable<Outcome<void>> open(Connection& connection) {
    auto endpoint = quillmere_coordlink::parse_url(url_);
    if (!endpoint) co_return fail(Kind::Connect, endpoint.error());
    if (!endpoint->tls && !client::plain_url_allowed(url_)) {
      co_return fail(Kind::Connect, "plain ws:// carries keys in the clear and is allowed only to this machine");
    }
    asio::ip::tcp::resolver resolver(inner_->executor);
    auto [resolve_error, found] =
        co_await resolver.async_resolve(endpoint->host, endpoint->port, asio::as_tuple(asio::use_awaitable));
    if (resolve_error) co_return fail(Kind::Connect, resolve_error.message());
    beast::tcp_stream tcp(inner_->executor);
    auto [connect_error, peer] = co_await tcp.async_connect(found, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return fail(Kind::Connect, connect_error.message());
    if (!endpoint->tls) {
      connection.plain = std::make_unique<PlainSocket>(std::move(tcp));
      auto upgraded = co_await upgrade(*connection.plain, *endpoint);
      co_return upgraded;
    }
    if (!tls_) tls_ = quillmere_coordlink::client_context();
    connection.secure = std::make_unique<SecureSocket>(std::move(tcp), *tls_);
    if (auto refused =
            quillmere_coordlink::expect_server(connection.secure->next_layer().native_handle(), endpoint->host)) {
      co_return fail(Kind::Connect, refused.message());
    }
    auto [tls_error] = co_await connection.secure->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                                asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return fail(Kind::Connect, tls_error.message());
    auto upgraded = co_await upgrade(*connection.secure, *endpoint);
    co_return upgraded;
  }

  void drop() {
    if (auto connection = std::exchange(connection_, nullptr)) connection->close();
    inner_->connected = false;
  }

  std::shared_ptr<SessionInner> inner_;
  std::string url_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<Connection> connection_;
  AnswerQueue answers_;
};

}  // namespace

std::shared_ptr<Transport> make_websocket_transport(std::shared_ptr<SessionInner> inner, std::string url) {
  return std::make_shared<WebSocketTransport>(std::move(inner), std::move(url));
}

}  // namespace quillmere_network::session
