/*
 * Lets libnice use a TURN server over TLS by offering it a plain TCP endpoint on 127.0.0.1.
 * start() binds the listener, creates an eventfd and starts one thread running run(). Each
 * connection accepted there gets a Pipe, which open_pipe() fills with a verified TLS session to
 * the server, and run() polls every pipe and copies bytes in both directions. A pipe ends when
 * either side closes or fails, and the destructor signals the eventfd and joins the thread before
 * closing the listener.
 */
#include "ice/tls_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>

#include "ice/candidate.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/thread_name.hpp"

namespace quillmere_webrtc::ice {
namespace {

const quillmere_base::log::Logger log{"quillmere_webrtc::ice"};

constexpr int kHandshakeTimeoutSeconds = 10;

std::string openssl_error() {
  char text[256] = "unknown error";
  // Reports only the oldest queued OpenSSL error and clears the rest, so a later message does not
  // pick up stale entries.
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// A connected TCP socket to the server, or -1. Blocking, with send and receive
// timeouts so a silent server cannot hold the handshake for ever.
int connect_to(const std::string& ip, std::uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // The text is tried as IPv4 and then as IPv6; anything else gives -1 before any socket is made.
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    return -1;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kHandshakeTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. A zero
    // or negative result ends the loop with false.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// One of the agent's connections and its TLS session to the server.
struct TlsTunnel::Pipe {
  int local = -1;
  int remote = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  // The SSL object is freed before the context it was made from.
  ~Pipe() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (remote >= 0) close(remote);
    if (local >= 0) close(local);
  }
};

Result<std::unique_ptr<TlsTunnel>> TlsTunnel::start(const ResolvedServer& server) {
  std::unique_ptr<TlsTunnel> self(new TlsTunnel(server));
  auto fail = [](std::string what) { return std::unexpected(WebrtcError(ErrorKind::Ice, std::move(what))); };
  self->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listener_ < 0) return fail("TURN TLS tunnel: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address carries port 0, so the kernel picks a free loopback port, which getsockname
  // reads back into addr for port().
  if (bind(self->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(self->listener_, 8) != 0 ||
      getsockname(self->listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("TURN TLS tunnel: cannot listen on 127.0.0.1");
  }
  self->port_ = ntohs(addr.sin_port);
  self->wake_ = eventfd(0, EFD_CLOEXEC);
  if (self->wake_ < 0) return fail("TURN TLS tunnel: no eventfd");
  // The thread starts last, after every descriptor it polls exists. It holds a raw pointer, so the
  // destructor joins it before closing anything.
  self->thread_ = std::thread([t = self.get()] { t->run(); });
  return self;
}

TlsTunnel::~TlsTunnel() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) close(wake_);
  if (listener_ >= 0) close(listener_);
}

std::unique_ptr<TlsTunnel::Pipe> TlsTunnel::open_pipe(int local) const {
  auto pipe = std::make_unique<Pipe>();
  pipe->local = local;
  pipe->remote = connect_to(server_.ip, server_.port);
  const std::string name = quillmere_base::log::peer_text(server_.host);
  if (pipe->remote < 0) {
    log.warn("TURN server {} over TLS: no TCP connection", name);
    return nullptr;
  }
  pipe->context = SSL_CTX_new(TLS_client_method());
  if (!pipe->context) return nullptr;
  // Each pipe has its own context, requiring TLS 1.2 or newer and checking the server's
  // certificate against the default trust paths.
  SSL_CTX_set_min_proto_version(pipe->context, TLS1_2_VERSION);
  SSL_CTX_set_verify(pipe->context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(pipe->context);
  // A record without application data (a TLS 1.3 session ticket) must not
  // leave SSL_read waiting for data while the agent's request waits on us.
  SSL_CTX_clear_mode(pipe->context, SSL_MODE_AUTO_RETRY);
  pipe->ssl = SSL_new(pipe->context);
  if (!pipe->ssl) return nullptr;
  SSL_set_fd(pipe->ssl, pipe->remote);
  // The certificate must name what the configuration named: the host name
  // (also sent as SNI), or the IP address when the URL gave one.
  X509_VERIFY_PARAM* param = SSL_get0_param(pipe->ssl);
  if (is_ip_literal(server_.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, server_.host.c_str());
  } else {
    SSL_set_tlsext_host_name(pipe->ssl, server_.host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, server_.host.c_str(), 0);
  }
  // The handshake runs on the blocking socket, bounded by the timeouts connect_to set. When
  // verification caused the failure, the certificate error is logged instead of the OpenSSL queue.
  if (SSL_connect(pipe->ssl) != 1) {
    const long verify = SSL_get_verify_result(pipe->ssl);
    log.warn("TURN server {} over TLS: handshake failed: {}", name,
             verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openssl_error().c_str());
    return nullptr;
  }
  // Handshake done: from here the pipe only moves bytes that are already there.
  timeval none{0, 0};
  // A zero timeval removes the timeouts that bounded the handshake.
  setsockopt(pipe->remote, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  setsockopt(pipe->remote, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  log.info("TURN server {} reached over TLS", name);
  return pipe;
}

void TlsTunnel::run() {
  quillmere_base::set_thread_name("quillmere-turn-tls");
  std::list<std::unique_ptr<Pipe>> pipes;
  std::vector<char> buffer(16384);
  for (;;) {
    // The poll list is rebuilt on each pass: index 0 is the eventfd, 1 is the listener, then one
    // local/remote pair per pipe in list order. That is why i starts at 2 and steps by 2, even
    // past an erased pipe.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& p : pipes) {
      fds.push_back({p->local, POLLIN, 0});
      fds.push_back({p->remote, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the eventfd ends the thread, and the pipes list is destroyed with it.
    if (fds[0].revents) return;
    std::size_t i = 2;
    for (auto it = pipes.begin(); it != pipes.end(); i += 2) {
      Pipe& p = **it;
      bool open = true;
      if (fds[i].revents) {
        const ssize_t n = recv(p.local, buffer.data(), buffer.size(), 0);
        // Data from the agent is encrypted as one write. End of stream, a receive error or a short
        // SSL_write closes the pipe.
        open = n > 0 && SSL_write(p.ssl, buffer.data(), static_cast<int>(n)) == n;
      }
      if (open && fds[i + 1].revents) {
        // poll sees only the socket, so the loop keeps reading while SSL_pending shows decrypted
        // bytes already held by OpenSSL. WANT_READ means no complete record is there yet and keeps
        // the pipe open; any other result closes it.
        do {
          const int n = SSL_read(p.ssl, buffer.data(), static_cast<int>(buffer.size()));
          if (n > 0) {
            open = write_all(p.local, buffer.data(), static_cast<std::size_t>(n));
          } else {
            open = SSL_get_error(p.ssl, n) == SSL_ERROR_WANT_READ;
            break;
          }
        } while (open && SSL_pending(p.ssl) > 0);
      }
      // Erasing destroys the Pipe, which frees its TLS session and closes both sockets.
      it = open ? std::next(it) : pipes.erase(it);
    }
    // After the pipes polled above: a new one has no entry in `fds` yet.
    if (fds[1].revents & POLLIN) {
      const int local = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (local >= 0) {
        // open_pipe runs on this thread, so its connect and handshake finish before the loop polls
        // again.
        if (auto pipe = open_pipe(local)) pipes.push_back(std::move(pipe));
        else close(local);  // the agent sees the relay fail
      }
    }
  }
}

}  // namespace quillmere_webrtc::ice
