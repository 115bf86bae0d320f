#include "port_map/fakes.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quillmere_test/process.hpp"

namespace quillmere_network::port_map::testing {
namespace {

// Awaited operations return (error_code, value) instead of throwing, so a loop can tell its own
// socket's closing apart from a passing error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Every test process writes its mapping record into a folder of its own.
class StateDirEnvironment : public ::testing::Environment {
 public:
  // This runs once before any test, and setenv overwrites any inherited value.
  void SetUp() override {
    dir_ = std::make_unique<quillmere_test::TempDir>();
    ::setenv("HOME", dir_->path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_->path() / "state").c_str(), 1);
  }
  // The temporary folder is removed after the last test.
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<quillmere_test::TempDir> dir_;
};

// Registering at static initialization makes the environment apply before main runs the tests;
// gtest takes ownership of the object.
[[maybe_unused]] auto* const state_dir_environment = ::testing::AddGlobalTestEnvironment(new StateDirEnvironment);

// These read big-endian fields, for example bytes 0x12 0x34 read as 0x1234. Callers must check
// that at+1 (or at+3) is inside the buffer.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
// The high byte is appended first, so put32 writes the network order that be32 reads back.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

}  // namespace

// The deadline is checked before each pass, so this returns false once `limit` has elapsed even
// while work is still queued. Each pass runs at most one handler or waits 20 ms, so `done` is
// checked again after every handler.
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // run_one_for leaves the context stopped once it runs out of work, and a stopped context runs
    // nothing more until it is restarted.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  bool finished = false;
  std::exception_ptr error;
  // The handler writes the locals by reference, and this function keeps running the context until
  // `finished` is set or the limit passes.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  if (!run_until(io, [&] { return finished; })) throw std::runtime_error("coroutine did not finish");
  if (error) std::rethrow_exception(error);
}

// The request's body is everything after its first blank line, or empty if the head never ends.
std::string body_of(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// ---- NAT-PMP ----

FakeNatPmp::FakeNatPmp(asio::io_context& io) : socket_(io, {kLoopback, 0}) {
  // The socket was bound to port 0, so the system picks the port, and address() reads it back.
  asio::co_spawn(io, serve(), asio::detached);
}

// Closing with an error_code keeps the destructor from throwing. It also cancels the pending
// receive, which ends serve().
FakeNatPmp::~FakeNatPmp() {
  boost::system::error_code ec;
  socket_.close(ec);
}

SocketAddress FakeNatPmp::address() const { return {kLoopback, socket_.local_endpoint().port()}; }

// The reply opcode is 128, the request's 0 plus the NAT-PMP reply bit. It is followed by the
// result, the uptime and the address, 12 bytes in all.
Bytes FakeNatPmp::external_reply(Ipv4 address, std::uint16_t result) {
  Bytes b{0, 128};
  put16(b, result);
  put32(b, 1234);  // seconds since the router started
  put32(b, address.to_uint());
  return b;
}

Bytes FakeNatPmp::map_reply(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime,
                            std::uint16_t result) {
  // Opcode 129 answers a UDP map, and the reply is 16 bytes: result, uptime, both ports and the
  // lifetime.
  Bytes b{0, 129};
  put16(b, result);
  put32(b, 1234);
  put16(b, internal);
  put16(b, external);
  put32(b, lifetime);
  return b;
}

// Byte 1 is the opcode, and a map needs 12 bytes before ports and lifetime are read. A lifetime of
// 0 is an unmap and gets external port 0. Any other map gets grant_port or the suggested port,
// with this fake's `lifetime` rather than the requested one. Unknown opcodes or short requests get
// no reply at all.
std::vector<Bytes> FakeNatPmp::default_reply(const Bytes& request) const {
  if (request.size() >= 2 && request[1] == 0) return {external_reply(external)};
  if (request.size() >= 12 && request[1] == 1) {
    const auto internal = be16(request, 4), suggested = be16(request, 6);
    if (be32(request, 8) == 0) return {map_reply(internal, 0, 0)};  // unmap
    return {map_reply(internal, grant_port.value_or(suggested), lifetime)};
  }
  return {};
}

std::vector<Bytes> FakeNatPmp::with_opcode(std::uint8_t opcode) const {
  std::vector<Bytes> out;
  for (const auto& r : requests) {
    if (r.bytes.size() >= 2 && r.bytes[1] == opcode) out.push_back(r.bytes);
  }
  return out;
}

std::size_t FakeNatPmp::unmaps() const {
  std::size_t n = 0;
  // An unmap counts only if its request is exactly 12 bytes and its lifetime field is zero.
  for (const auto& r : with_opcode(1)) n += (r.size() == 12 && be32(r, 8) == 0) ? 1 : 0;
  return n;
}

// Held replies are sent synchronously to last_sender_, the source of the most recent request.
// Clearing hold_maps first means later maps are answered at once.
void FakeNatPmp::release() {
  hold_maps = false;
  for (const auto& b : held_) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(b), last_sender_, 0, ec);
  }
  held_.clear();
}

asio::awaitable<void> FakeNatPmp::serve() {
  std::array<std::uint8_t, 512> buffer;
  asio::ip::udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    // Closing the socket ends the loop, while any other receive error just skips that datagram.
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;
    Bytes request(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    // Requests are recorded before the `silent` check, so a silent router still logs what it
    // received.
    requests.push_back({request, std::chrono::steady_clock::now()});
    last_sender_ = sender;
    if (silent) continue;
    for (const auto& b : reply ? reply(request) : default_reply(request)) {
      // Only replies to map requests (opcode 1) are held, so external-address requests are still
      // answered.
      if (hold_maps && request[1] == 1) {
        held_.push_back(b);
        continue;
      }
      // Each reply is awaited before the next one, so a batch from `reply` keeps its order.
      co_await socket_.async_send_to(asio::buffer(b), sender, use_tuple);
    }
  }
}

// ---- SSDP ----

FakeSsdp::FakeSsdp(asio::io_context& io) : socket_(io, {kLoopback, 0}) { asio::co_spawn(io, serve(), asio::detached); }

FakeSsdp::~FakeSsdp() {
  boost::system::error_code ec;
  socket_.close(ec);
}

SocketAddress FakeSsdp::address() const { return {kLoopback, socket_.local_endpoint().port()}; }

std::string FakeSsdp::response_with_location(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "LOCATION: " + location + "\r\nSERVER: Fake/1.0 UPnP/1.1\r\n\r\n";
}

asio::awaitable<void> FakeSsdp::serve() {
  std::array<char, 2048> buffer;
  asio::ip::udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), sender, use_tuple);
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;
    searches.emplace_back(buffer.data(), n);
    // Every search is recorded, but only the first gets the responses, so a retry can be counted
    // without being answered.
    if (searches.size() != 1) continue;
    for (const auto& r : responses) co_await socket_.async_send_to(asio::buffer(r), sender, use_tuple);
  }
}

// ---- IGD HTTP ----

FakeIgd::FakeIgd(asio::io_context& io) : acceptor_(io, {kLoopback, 0}) {
  // The default description names one WANIPConnection:1 service at /ctl/IPConn. A test can
  // overwrite it before running the context.
  description = description_xml({{"urn:schemas-upnp-org:service:WANIPConnection:1", "/ctl/IPConn"}});
  asio::co_spawn(io, serve(), asio::detached);
}

FakeIgd::~FakeIgd() {
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Sockets kept open by a reply with close=false are shut here as well.
  for (auto& s : kept_open_) s->close(ec);
}

SocketAddressV4 FakeIgd::address() const { return {kLoopback, acceptor_.local_endpoint().port()}; }

std::string FakeIgd::location() const { return "http://" + address().to_string() + "/desc.xml"; }

std::string FakeIgd::description_xml(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string xml =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>";
  for (const auto& [type, url] : services) {
    xml += "<service><serviceType>" + type + "</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>";
    // An empty URL leaves out controlURL, so a test can describe a service that has none.
    if (!url.empty()) xml += "<controlURL>" + url + "</controlURL>";
    xml += "<SCPDURL>/scpd.xml</SCPDURL></service>";
  }
  return xml + "</serviceList></device></root>";
}

HttpReply FakeIgd::ok(const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body,
          true};
}

// `prefix` is put before each UPnPError element name, and the code sits inside its element with a
// space on each side.
HttpReply FakeIgd::fault(std::uint16_t code, const std::string& prefix) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<" + prefix + "UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><" + prefix + "errorCode> " +
      std::to_string(code) + " </" + prefix + "errorCode><" + prefix + "errorDescription>x</" + prefix +
      "errorDescription></" + prefix + "UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  return {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
          true};
}

std::vector<std::string> FakeIgd::actions() const {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    // The action is the text between '#' and the closing quote of the SOAPAction header, for
    // example "...:1#AddPortMapping" gives AddPortMapping. The 13 is the length of `SOAPAction:
    // "`, and requests without the header, such as GETs, are skipped.
    const auto at = r.find("SOAPAction: \"");
    if (at == std::string::npos) continue;
    const auto hash = r.find('#', at), end = r.find('"', at + 13);
    out.push_back(r.substr(hash + 1, end - hash - 1));
  }
  return out;
}

std::vector<std::string> FakeIgd::bodies_of(const std::string& action) const {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    // Matching "#name\"" keeps a short name such as "Add" from matching AddPortMapping.
    if (r.find("#" + action + "\"") != std::string::npos) out.push_back(body_of(r));
  }
  return out;
}

HttpReply FakeIgd::default_handler(const std::string& request) {
  if (request.starts_with("GET ")) {
    if (request.starts_with("GET /desc.xml ")) return ok(description);
    return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true};
  }
  // connection() has just recorded this request, so the last action is its own.
  const auto action = actions().back();
  if (action == "GetExternalIPAddress") {
    return ok("<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>" +
              external_ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
  }
  if (action == "AddPortMapping") {
    // Each AddPortMapping call takes one queued fault code; with two codes queued, the first two
    // calls fail and the third succeeds.
    if (!add_faults.empty()) {
      const auto code = add_faults.front();
      add_faults.pop_front();
      return fault(code);
    }
  }
  return ok("<?xml version=\"1.0\"?><s:Envelope><s:Body/></s:Envelope>");
}

asio::awaitable<void> FakeIgd::serve() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) continue;
    // Each connection gets its own detached coroutine, so several connections can be open at once.
    asio::co_spawn(acceptor_.get_executor(), connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeIgd::connection(asio::ip::tcp::socket socket) {
  std::string data;
  // async_read_until may read past the head, and head_end is the offset just after the blank line.
  auto [ec, head_end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", use_tuple);
  if (ec) co_return;
  std::size_t length = 0;
  // Content-Length counts only if the header is found, with this exact case, inside the head.
  // Otherwise the body is taken as empty.
  if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < head_end) {
    length = std::stoul(data.substr(at + 16));
  }
  // Only the part of the body not yet buffered is read, exactly that many bytes.
  if (data.size() < head_end + length) {
    auto [read_ec, n] = co_await asio::async_read(
        socket, asio::dynamic_buffer(data), asio::transfer_exactly(head_end + length - data.size()), use_tuple);
    if (read_ec) co_return;
  }
  // Bytes past the body are dropped from the record.
  requests.push_back(data.substr(0, head_end + length));
  const HttpReply reply = handler ? handler(requests.back()) : default_handler(requests.back());
  co_await asio::async_write(socket, asio::buffer(reply.bytes), use_tuple);
  // A reply with close=false moves the socket into kept_open_, which keeps it open until the
  // destructor. Otherwise it is closed when this coroutine returns.
  if (!reply.close) kept_open_.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
}

}  // namespace quillmere_network::port_map::testing
