// The control session over a WebSocket to the host's control address: binary
// frames out, the host's bare ImeStateEvent frames back as answers.
#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <quillmere_base/log.hpp>
#include <quillmere_coordlink/tls.hpp>

#include "websocket_ops.hpp"

namespace quillmere_network::session {

using namespace websocket_ops;

namespace {

const quillmere_base::log::Logger log{"quillmere_network::session"};

class WebSocketTransport final : public Transport {
 public:
  WebSocketTransport(std::shared_ptr<SessionInner> inner, std::string url)
      : inner_(std::move(inner)), url_(std::move(url)) {}

  asio::awaitable<Outcome<void>> connect() override {
    if (plain_ || secure_) co_return Outcome<void>{};
    asio::steady_timer timer(inner_->executor, inner_->timeout);
    auto opening = open();
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto first = co_await (std::move(opening) || std::move(waiting));
    if (first.index() == 1) {
      drop();
      co_return fail(Kind::ConnectTimeout);
    }
    auto opened = std::get<0>(std::move(first));
    if (!opened) {
      drop();
      co_return opened;
    }
    inner_->connected = true;
    log.info("control session connected to {}", url_);
    co_return Outcome<void>{};
  }

  asio::awaitable<Outcome<void>> send(const quillmere_protocol::InputEvent& event) override {
    auto connected = co_await connect();
    if (!connected) co_return connected;
    auto frame = wire::encode_input_event(event);
    if (!frame) co_return fail(Kind::Wire, frame.error().to_string());
    Outcome<void> sent;
    if (plain_) {
      sent = co_await write(*plain_, *frame);
    } else {
      sent = co_await write(*secure_, *frame);
    }
    co_return sent;
  }

  asio::awaitable<Outcome<ImeStateEvent>> wait_answer() override {
    Outcome<ImeStateEvent> answer;
    if (plain_) {
      answer = co_await read_answer(*plain_, inner_->timeout);
    } else {
      answer = co_await read_answer(*secure_, inner_->timeout);
    }
    // After a failed wait the stream's position is unknown: an answer that comes
    // late would be taken as the next request's. The next command connects afresh.
    if (!answer) drop();
    co_return answer;
  }

  void report_send(const Outcome<void>& sent) override {
    if (!sent) log.warn("scan-code send failed: {}", sent.error().to_string());
  }

  asio::awaitable<void> disconnect() override {
    drop();
    co_return;
  }

 private:
  asio::awaitable<Outcome<void>> open() {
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
      plain_ = std::make_unique<PlainSocket>(std::move(tcp));
      auto upgraded = co_await upgrade(*plain_, *endpoint);
      co_return upgraded;
    }
    if (!tls_) tls_ = quillmere_coordlink::client_context();
    secure_ = std::make_unique<SecureSocket>(std::move(tcp), *tls_);
    if (auto refused = quillmere_coordlink::expect_server(secure_->next_layer().native_handle(), endpoint->host)) {
      co_return fail(Kind::Connect, refused.message());
    }
    auto [tls_error] = co_await secure_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                      asio::as_tuple(asio::use_awaitable));
    if (tls_error) co_return fail(Kind::Connect, tls_error.message());
    auto upgraded = co_await upgrade(*secure_, *endpoint);
    co_return upgraded;
  }

  void drop() {
    plain_.reset();
    secure_.reset();
    inner_->connected = false;
  }

  std::shared_ptr<SessionInner> inner_;
  std::string url_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<PlainSocket> plain_;
  std::unique_ptr<SecureSocket> secure_;
};

}  // namespace

std::shared_ptr<Transport> make_websocket_transport(std::shared_ptr<SessionInner> inner, std::string url) {
  return std::make_shared<WebSocketTransport>(std::move(inner), std::move(url));
}

}  // namespace quillmere_network::session
