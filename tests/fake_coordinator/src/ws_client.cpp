#include "fake_coordinator/ws_client.hpp"

#include <deque>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace fake_coordinator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes co_await return the error code with the results instead of throwing, so each step can turn
// a failure into a message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// connect creates one of the two streams; the closed flag makes writes, reads and close return at
// once.
struct TestWsClient::Impl {
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_client};
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
  std::deque<WsFrame> frames;
  bool closed = false;

  // Closing the socket makes any pending read fail. restart clears a stopped state left by an
  // earlier run, and up to one more second lets pending handlers finish while the members they use
  // still exist.
  ~Impl() {
    shut();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }

  void shut() {
    beast::error_code ignored;
    if (plain) beast::get_lowest_layer(*plain).socket().close(ignored);
    if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
  }

  template <class F>
  auto with_stream(F f) {
    // Precondition: one stream exists. f must return the same type for both stream types, which is
    // why callers with nothing to return give 0.
    return plain ? f(*plain) : f(*secure);
  }

  // Runs the io_context until `done` holds or the time is up.
  bool run_until(const bool& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    return done;
  }

  template <class Stream>
  asio::awaitable<void> read_loop(Stream& ws) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      // Any error, a normal close from the peer included, ends the loop; `closed` then stops read
      // from waiting.
      if (ec) {
        closed = true;
        co_return;
      }
      // got_text tells a text message from a binary one. Consuming the buffer makes the next
      // message start empty.
      frames.push_back(WsFrame{ws.got_text(), beast::buffers_to_string(buffer.data())});
      buffer.consume(buffer.size());
    }
  }
};

TestWsClient::TestWsClient() : impl_(std::make_unique<Impl>()) {}
TestWsClient::~TestWsClient() = default;

std::string TestWsClient::connect(const std::string& url, std::optional<std::string> trusted_ca_pem,
                                  std::chrono::milliseconds limit) {
  auto& im = *impl_;
  bool secure = url.rfind("wss://", 0) == 0;
  if (!secure && url.rfind("ws://", 0) != 0) return "unsupported URL";
  std::string rest = url.substr(secure ? 6 : 5);
  std::string authority = rest.substr(0, rest.find('/'));
  std::string target = rest.size() > authority.size() ? rest.substr(authority.size()) : "/";
  std::string host = authority, port = secure ? "443" : "80";
  // An authority containing ']' is a bracketed IPv6 literal: it keeps the default port and is used
  // whole as the host.
  if (auto colon = authority.rfind(':'); colon != std::string::npos && authority.find(']') == std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }

  if (secure) {
    // The server chain is checked against the given PEM CA if there is one, and otherwise against
    // the system's default store.
    im.tls.set_verify_mode(ssl::verify_peer);
    if (trusted_ca_pem) {
      im.tls.add_certificate_authority(asio::buffer(*trusted_ca_pem));
    } else {
      im.tls.set_default_verify_paths();
    }
    im.secure.emplace(im.io, im.tls);
    SSL* handle = im.secure->next_layer().native_handle();
    beast::error_code ec;
    // A host that parses as an IP address is matched against the certificate's IP entries. A name
    // gets SNI and host-name matching instead.
    asio::ip::make_address(host, ec);
    if (ec) {
      SSL_set_tlsext_host_name(handle, host.c_str());
      SSL_set1_host(handle, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str());
    }
  } else {
    im.plain.emplace(im.io);
  }

  std::string error;
  bool done = false;
  // The coroutine captures connect's locals by reference, and connect waits on `done` before it
  // returns.
  asio::co_spawn(im.io, [&]() -> asio::awaitable<void> {
    tcp::resolver resolver(im.io);
    auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
    if (rec) { error = rec.message(); done = true; co_return; }
    beast::tcp_stream& tcp = im.secure ? beast::get_lowest_layer(*im.secure) : beast::get_lowest_layer(*im.plain);
    auto [cec, ep] = co_await tcp.async_connect(results, use_tuple);
    if (cec) { error = cec.message(); done = true; co_return; }
    if (im.secure) {
      auto [hec] = co_await im.secure->next_layer().async_handshake(ssl::stream_base::client, use_tuple);
      if (hec) { error = hec.message(); done = true; co_return; }
    }
    // Sends authority as the Host header and target as the request path.
    auto [wec] = co_await im.with_stream([&](auto& ws) { return ws.async_handshake(authority, target, use_tuple); });
    if (wec) error = wec.message();
    done = true;
  }, asio::detached);
  // On time-out, closing the socket makes the pending step fail, so the coroutine can end before
  // connect returns.
  if (!im.run_until(done, limit)) {
    im.shut();
    im.run_until(done, std::chrono::seconds(1));
    return "timed out";
  }
  // The read loop starts only after a full handshake, and it runs whenever a later call drives the
  // io_context.
  if (error.empty()) {
    im.with_stream([&](auto& ws) {
      asio::co_spawn(im.io, im.read_loop(ws), asio::detached);
      return 0;
    });
  } else {
    // After a failed connect, writes and close refuse, and read returns nothing at once.
    im.closed = true;
  }
  return error;
}

namespace {
template <class Impl>
bool write(Impl& im, bool text, const std::string& data, std::chrono::milliseconds limit) {
  // Refused before a successful connect, and after the read loop has ended.
  if (im.closed || (!im.plain && !im.secure)) return false;
  bool done = false, ok = false;
  im.with_stream([&](auto& ws) {
    // text() sets the message type for this write and for later ones.
    ws.text(text);
    ws.async_write(asio::buffer(data), [&](beast::error_code ec, std::size_t) {
      ok = !ec;
      done = true;
    });
    return 0;
  });
  im.run_until(done, limit);
  // False when the write failed or had not finished within the limit.
  return done && ok;
}
}  // namespace

bool TestWsClient::send_text(const std::string& text, std::chrono::milliseconds limit) {
  return write(*impl_, true, text, limit);
}

bool TestWsClient::send_binary(const std::string& bytes, std::chrono::milliseconds limit) {
  return write(*impl_, false, bytes, limit);
}

std::optional<WsFrame> TestWsClient::read(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  im.io.restart();
  // Stops on a queued message, an ended connection or the deadline. Messages queued before a close
  // are still handed out.
  while (im.frames.empty() && !im.closed && std::chrono::steady_clock::now() < deadline) {
    im.io.run_one_until(deadline);
  }
  if (im.frames.empty()) return std::nullopt;
  WsFrame frame = std::move(im.frames.front());
  im.frames.pop_front();
  return frame;
}

bool TestWsClient::closed() const { return impl_->closed; }

void TestWsClient::close(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  if (im.closed || (!im.plain && !im.secure)) return;
  bool done = false;
  im.with_stream([&](auto& ws) {
    // The outcome of the close handshake is ignored: only its completion matters.
    ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    return 0;
  });
  im.run_until(done, limit);
  // Let the read loop see the end of the connection.
  im.run_until(im.closed, limit);
}

}  // namespace fake_coordinator
