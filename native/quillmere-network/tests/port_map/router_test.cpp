// The mapper against routers of our own on 127.0.0.1: a NAT-PMP server, a unicast
// SSDP responder and an IGD HTTP server. Waits are scaled down; nothing leaves loopback.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "port_map/fakes.hpp"
#include "port_map/method.hpp"
#include "port_map/nat_pmp.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"
#include "quillmere_network/port_map.hpp"
#include "quillmere_network/port_map_upnp.hpp"

namespace quillmere_network::port_map::testing {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

// The local endpoint most tests map; its port 40000 reappears as the expected external port and in
// every expected log line.
const SocketAddressV4 kLocal{kLoopback, 40000};

// Reads bytes 6 and 7 of a NAT-PMP map request as a big-endian port; for map_request(0x1234,
// 0xABCD, 3600) in text_test those bytes are 0xAB, 0xCD, giving 0xABCD. The request must hold at
// least eight bytes.
std::uint16_t port_in(const Bytes& map_request) {
  return static_cast<std::uint16_t>((map_request[6] << 8) | map_request[7]);
}

// An attempt's deadline is long enough that a loaded machine never sends the same
// request twice, for tests that count requests.
constexpr std::chrono::milliseconds kNoRetry = std::chrono::seconds(20);

// Dereferences state_dir() without a check, so it assumes a state directory is configured; tests
// use this file's presence to see whether open mappings are recorded.
std::filesystem::path record_file() { return *quillmere_base::paths::state_dir() / "port-mappings.json"; }

// Each test gets its own io_context, timing, log capture and silent SSDP fake, so no state carries
// between tests in the fixture.
class RouterTest : public ::testing::Test {
 protected:
  // Scaled waits: NAT-PMP attempts 25/50/100 ms, search 200 ms, HTTP 2 s, close 200 ms.
  RouterTest() {
    // After scaling, the HTTP limit and lease scale are set back explicitly; with lease_scale 1.0
    // a lease renews only at its real half-life unless a test lowers it.
    timing = PortMapTiming::scaled(0.1);
    timing.http_limit = 2s;
    timing.lease_scale = 1.0;
  }

  // A mapper on 127.0.0.1 that asks `nat_pmp` (when given) and searches at `ssdp`
  // (when given; elsewhere a port nobody answers).
  std::shared_ptr<PortMapper> mapper(FakeNatPmp* nat_pmp, FakeSsdp* ssdp) {
    // Built fresh on each call, so a test may change `timing` before asking for a mapper and the
    // new values take effect.
    PortMapperConfig config;
    config.interface_ip = kLoopback;
    // Without a NAT-PMP fake the gateway keeps its default, which is how the UPnP-only tests run.
    if (nat_pmp) config.gateway = nat_pmp->address();
    config.ssdp_target = ssdp ? ssdp->address() : quiet_.address();
    // An unreadable route table with no interfaces, on which default_route fails (see text_test),
    // so the gateway and interface named above are what the mapper is given.
    config.routes = std::make_shared<FixedRouteSource>(std::nullopt, std::vector<InterfaceAddress>{});
    config.timing = timing;
    return PortMapper::create(config);
  }

  // Runs the map coroutine on `io` until it finishes; nullopt means no mapping was made or kept.
  std::optional<SocketAddressV4> map(PortMapper& m, SocketAddressV4 local = kLocal) { return run(io, m.map(local)); }

  asio::io_context io;
  PortMapTiming timing;
  // Collects log records so tests can match exact messages and count records.
  quillmere_base::log::Capture logs;

 private:
  // Declared after `io`, so it is built after the io_context and destroyed before it.
  FakeSsdp quiet_{io};
};

// ---- NAT-PMP ----

TEST_F(RouterTest, NatPmpMapsRenewsAtHalfTheLeaseAndUnmapsOnceAtClose) {
  FakeNatPmp router(io);
  // The lease in seconds the fake grants in its map replies.
  router.lifetime = 7;
  timing.lease_scale = 0.01;  // a 7 s lease renews every 35 ms
  timing.nat_pmp_attempts = {kNoRetry, kNoRetry, kNoRetry};  // every map request is a renewal
  auto m = mapper(&router, nullptr);

  // kExternal is the fake's external address; the external port equals the local one.
  EXPECT_EQ(map(*m), (SocketAddressV4{kExternal, 40000}));
  EXPECT_TRUE(logs.contains("NAT-PMP opened 198.18.0.7:40000 → 127.0.0.1:40000"));
  // An open mapping is written to disk so a later run can remove it, as the leftover test shows.
  EXPECT_TRUE(std::filesystem::exists(record_file()));

  // Three map requests means the first mapping plus two renewals.
  ASSERT_TRUE(run_until(io, [&] { return router.with_opcode(1).size() >= 3; }));
  std::vector<SteadyTime> maps;
  // `requests` also holds the opcode-0 external address queries; byte 1 is the opcode, so only map
  // requests and their arrival times are kept.
  for (const auto& r : router.requests) {
    if (r.bytes[1] == 1) maps.push_back(r.at);
  }
  // Renewals ask for the same port as the first mapping, never a new one.
  for (const auto& request : router.with_opcode(1)) EXPECT_EQ(port_in(request), 40000);
  // The renewal's wait starts after the router answered the request before it.
  EXPECT_GE(maps[2] - maps[1], 35ms);

  run(io, m->close());
  EXPECT_TRUE(m->closed());
  // Exactly one unmap although the mapping was sent three times: renewals do not add mappings to
  // delete.
  EXPECT_EQ(router.unmaps(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(map(*m), std::nullopt);  // closed for good
}

TEST_F(RouterTest, NatPmpIgnoresRepliesThatDoNotAnswerUntilTheDeadline) {
  // A well-formed answer to the external address query, returned for every request after the
  // first.
  const Bytes good = FakeNatPmp::external_reply(kExternal);
  Bytes wrong_version = good, wrong_opcode = good;
  wrong_version[0] = 1;
  // A reply's opcode is 128 plus the request's, so 129 answers a map request (opcode 1), not this
  // external address query (opcode 0); see `answers` in text_test.
  wrong_opcode[1] = 129;
  // Eleven bytes, one short of the good reply, so the length check rejects it.
  const Bytes short_reply(good.begin(), good.begin() + 11);
  for (const Bytes& bad : {short_reply, wrong_version, wrong_opcode}) {
    FakeNatPmp router(io);
    // The first request gets the bad reply, every later one the good one; `router` is captured by
    // reference and lives for the whole iteration.
    router.reply = [&](const Bytes&) { return router.requests.size() == 1 ? std::vector<Bytes>{bad} : std::vector<Bytes>{good}; };
    // Only the first attempt is short, so a second request can come only from its 25 ms deadline
    // running out.
    timing.nat_pmp_attempts = {25ms, kNoRetry, kNoRetry};
    const auto asked = std::chrono::steady_clock::now();
    auto ip = run(io, nat_pmp::external_ip(router.address(), kLoopback, timing));
    ASSERT_TRUE(ip);
    EXPECT_EQ(*ip, kExternal);
    // Two requests show the bad reply neither ended the first attempt early nor caused an
    // immediate resend.
    ASSERT_EQ(router.requests.size(), 2u);
    // Measured from before the first send: the router may see that one late on a loaded machine.
    EXPECT_GE(router.requests[1].at - asked, 25ms);
  }
}

TEST_F(RouterTest, NatPmpRefusals) {
  struct Case {
    Bytes map_reply;
    std::string error;
  } cases[] = {
      {FakeNatPmp::map_reply(40000, 40000, 3600, 2), "result code 2"},
      {FakeNatPmp::map_reply(40000, 0, 3600), "router refused the mapping"},
      {FakeNatPmp::map_reply(40000, 40000, 0), "router refused the mapping"},
  };
  // Each case is a reply the router sends with a nonzero result code, a zero second port field or
  // a zero lifetime, and each must fail with the listed text.
  for (const auto& c : cases) {
    FakeNatPmp router(io);
    // Only map requests (opcode 1) get the case's reply; the external address query keeps the
    // default answer, so the failure happens at the mapping step.
    router.reply = [&](const Bytes& request) {
      return request[1] == 1 ? std::vector<Bytes>{c.map_reply} : router.default_reply(request);
    };
    EXPECT_EQ(map(*mapper(&router, nullptr)), std::nullopt);
    EXPECT_TRUE(logs.contains("NAT-PMP could not map 127.0.0.1:40000: " + c.error)) << c.error;
  }
}

TEST_F(RouterTest, SilentNatPmpIsTriedThreeTimesThenUpnpAndTheFailureIsCached) {
  FakeNatPmp router(io);
  // A silent router records requests but never answers.
  router.silent = true;
  FakeSsdp ssdp(io);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(map(*mapper(&router, &ssdp)), std::nullopt);

  // Each attempt waits its whole deadline after its send. The router may see a
  // send late on a loaded machine, so the waits add up from before the first.
  ASSERT_EQ(router.requests.size(), 3u);
  // Attempt deadlines are 25, 50 and 100 ms, so the second send comes at least 25 ms and the third
  // at least 75 ms after `asked`.
  EXPECT_GE(router.requests[1].at - asked, 25ms);
  EXPECT_GE(router.requests[2].at - asked, 25ms + 50ms);
  // After NAT-PMP gives up, UPnP sends one search per search target, in the order of
  // kSearchTargets.
  ASSERT_EQ(ssdp.searches.size(), 2u);
  EXPECT_EQ(ssdp.searches[0], upnp::search_request(upnp::kSearchTargets[0]));
  EXPECT_EQ(ssdp.searches[1], upnp::search_request(upnp::kSearchTargets[1]));
  EXPECT_TRUE(logs.contains("NAT-PMP at " + router.address().to_string() + ": timed out"));
  EXPECT_TRUE(logs.contains("UPnP from 127.0.0.1: timed out"));
  EXPECT_TRUE(logs.contains("no router port mapping (NAT-PMP or UPnP) from 127.0.0.1"));

  // Another session on the same interface within the cache lifetime asks nobody.
  const auto records = logs.records().size();
  EXPECT_EQ(map(*mapper(&router, &ssdp)), std::nullopt);
  EXPECT_EQ(router.requests.size(), 3u);
  EXPECT_EQ(ssdp.searches.size(), 2u);
  EXPECT_EQ(logs.records().size(), records);
}

TEST_F(RouterTest, MappingBehindAnotherNatIsDeletedAtOnce) {
  for (const char* external : {"10.1.2.3", "100.64.0.1"}) {
    FakeNatPmp router(io);
    router.external = make_address_v4(external);
    EXPECT_EQ(map(*mapper(&router, nullptr)), std::nullopt);
    // The mapping was made, so it is deleted once before map returns nullopt.
    EXPECT_EQ(router.unmaps(), 1u);
    EXPECT_TRUE(logs.contains("NAT-PMP mapped 127.0.0.1:40000 to " + std::string(external) +
                              ":40000, which is not reachable from outside (another NAT in front)"));
  }
}

TEST_F(RouterTest, OnlyTheDefaultInterfaceIsMappedAndOnlyWhileOpen) {
  FakeNatPmp router(io);
  PortMapperConfig config;
  config.gateway = router.address();
  config.routes = std::make_shared<FixedRouteSource>(
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\n",
      std::vector<InterfaceAddress>{{"lo", kLoopback}});
  config.timing = timing;
  auto m = PortMapper::create(config);
  EXPECT_EQ(map(*m, {make_address_v4("127.0.0.2"), 40000}), std::nullopt);
  EXPECT_TRUE(router.requests.empty());

  EXPECT_EQ(map(*m), (SocketAddressV4{kExternal, 40000}));  // the route's interface address
  run(io, m->close());
  // After close, a map call sends nothing to the router.
  const auto sent = router.requests.size();
  EXPECT_EQ(map(*m), std::nullopt);
  EXPECT_EQ(router.requests.size(), sent);
}

TEST_F(RouterTest, CloseWhileTheRouterAnswersLeavesTheLateMappingToMap) {
  FakeNatPmp router(io);
  // The fake receives map requests but holds its answers until release().
  router.hold_maps = true;
  auto m = mapper(&router, nullptr);
  // The outer optional says whether map has finished; the inner one is its result.
  std::optional<std::optional<SocketAddressV4>> result;
  // Runs map concurrently with the rest of the test; the completion handler ignores any exception.
  asio::co_spawn(io, m->map(kLocal), [&](std::exception_ptr, std::optional<SocketAddressV4> r) { result = r; });
  // Waits until the map request has reached the router, so close runs while map awaits its answer.
  ASSERT_TRUE(run_until(io, [&] { return !router.with_opcode(1).empty(); }));

  run(io, m->close());  // nothing is open yet
  EXPECT_EQ(router.unmaps(), 0u);
  // The held answer arrives after close, so map itself deletes the late mapping (one unmap),
  // returns nullopt and leaves no record.
  router.release();
  ASSERT_TRUE(run_until(io, [&] { return result.has_value(); }));
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(router.unmaps(), 1u);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

TEST_F(RouterTest, CloseStopsWaitingForASilentRouterAndTheNextStartRemovesTheLeftover) {
  // With three 5 s attempts one unanswered unmap would wait 15 s; close_bound cuts close short at
  // 100 ms.
  timing.nat_pmp_attempts = {5s, 5s, 5s};
  timing.close_bound = 100ms;
  FakeNatPmp router(io);
  auto m = mapper(&router, nullptr);
  ASSERT_TRUE(map(*m));
  ASSERT_TRUE(map(*m, {kLoopback, 40001}));

  // Unmaps from close now go unanswered.
  router.silent = true;
  const auto started = std::chrono::steady_clock::now();
  run(io, m->close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // one unanswered unmap alone waits 15 s
  EXPECT_EQ(router.unmaps(), 2u);  // each asked once
  // The unanswered deletes leave both mappings in the record file.
  EXPECT_TRUE(std::filesystem::exists(record_file()));

  // The next run deletes what is still recorded.
  router.silent = false;
  // A longer bound so the answered unmaps of the cleanup can finish.
  timing.close_bound = 2s;
  // Given only timing, the cleanup works from the record file: two more unmaps make four, and the
  // file is removed.
  run(io, remove_leftover_mappings(timing));
  EXPECT_EQ(router.unmaps(), 4u);
  EXPECT_TRUE(logs.contains("removing 2 router port mappings left by an earlier run"));
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

// ---- UPnP ----

std::string chunked(const std::string& body) {
  const auto half = body.size() / 2;
  auto hex = [](std::size_t n) {
    // Twenty characters hold any size_t in hex plus the terminating NUL.
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(half) + ";x=y\r\n" + body.substr(0, half) +
         "\r\n" + hex(body.size() - half) + "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
}

TEST_F(RouterTest, UpnpDiscoveryReadsEachKindOfDescription) {
  // The names follow kServiceTypes order: index 0 is ip2, 1 is ip1, 2 is ppp.
  const std::string ip2(upnp::kServiceTypes[0]), ip1(upnp::kServiceTypes[1]), ppp(upnp::kServiceTypes[2]);
  // Its address is named in an absolute controlURL, so control requests must go to a different
  // server from the description's.
  FakeIgd elsewhere(io);  // a control URL on another port
  enum class Reply { Close, KeepAlive, Chunked };
  struct Case {
    std::vector<std::pair<std::string, std::string>> services;
    Reply reply;
    std::string_view type;
    std::string path;
    bool on_elsewhere = false;
  } cases[] = {
      {{{ip2, "/ctl/IP2"}}, Reply::Close, upnp::kServiceTypes[0], "/ctl/IP2"},
      {{{ip1, "ctl/IPConn"}}, Reply::KeepAlive, upnp::kServiceTypes[1], "/ctl/IPConn"},
      {{{ppp, "/ctl/PPP"}}, Reply::Chunked, upnp::kServiceTypes[2], "/ctl/PPP"},
      {{{ppp, "/ctl/PPP"}, {ip1, "/ctl/IP1"}}, Reply::Close, upnp::kServiceTypes[1], "/ctl/IP1"},
      {{{ip1, "http://" + elsewhere.address().to_string() + "/other"}}, Reply::KeepAlive, upnp::kServiceTypes[1],
       "/other", true},
  };
  // Cases cover a close-ended, length-ended and chunked description, a relative controlURL that
  // gains a leading "/", a PPP-plus-IP1 list where IP1 wins, and an absolute URL on another
  // server.
  for (const auto& c : cases) {
    FakeIgd igd(io);
    FakeSsdp ssdp(io);
    ssdp.responses = {FakeSsdp::response_with_location(igd.location())};
    const std::string xml = FakeIgd::description_xml(c.services);
    igd.handler = [&](const std::string&) -> HttpReply {
      if (c.reply == Reply::Chunked) return {chunked(xml), true};
      auto reply = FakeIgd::ok(xml);
      reply.close = c.reply != Reply::KeepAlive;  // must end by its length, not by the close
      return reply;
    };
    auto found = run(io, upnp::discover(kLoopback, ssdp.address(), timing));
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->service_type, c.type);
    EXPECT_EQ(found->control_path, c.path);
    EXPECT_EQ(found->control_address, c.on_elsewhere ? elsewhere.address() : igd.address());
    // The first request of every case is the description GET with Connection: close.
    EXPECT_EQ(igd.requests.front(),
              "GET /desc.xml HTTP/1.1\r\nHost: " + igd.address().to_string() + "\r\nConnection: close\r\n\r\n");
  }
}

TEST_F(RouterTest, UpnpSearchSkipsAnswersWithoutLocationAndFailedDescriptions) {
  FakeIgd igd(io);
  FakeSsdp ssdp(io);
  const std::string base = "http://" + igd.address().to_string();
  // The first answer has no LOCATION and is skipped, the second's description returns 404 and is
  // skipped, the third succeeds, so the fourth is never fetched and the fake sees two GETs.
  ssdp.responses = {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n",
                    FakeSsdp::response_with_location(base + "/missing.xml"),
                    FakeSsdp::response_with_location(igd.location()),
                    FakeSsdp::response_with_location(base + "/never-read.xml")};
  auto found = run(io, upnp::discover(kLoopback, ssdp.address(), timing));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->control_path, "/ctl/IPConn");
  EXPECT_EQ(igd.requests.size(), 2u);

  FakeSsdp only_missing(io);
  only_missing.responses = {FakeSsdp::response_with_location(base + "/missing.xml")};
  // With the only description failing, discovery fails with that failure's text.
  auto failed = run(io, upnp::discover(kLoopback, only_missing.address(), timing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "description HTTP 404");
}

TEST_F(RouterTest, UpnpHttpFailures) {
  // Short so the kept-open case times out quickly.
  timing.http_limit = 300ms;
  struct Case {
    std::string name;
    std::optional<HttpReply> reply;  // none: the location itself fails
    std::string location;
    std::string error;
  } cases[] = {
      {"head never ends, then close", HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true}, "", "truncated HTTP response"},
      {"head never ends, kept open", HttpReply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false}, "", "timed out"},
      {"endless response", HttpReply{"HTTP/1.1 200 OK\r\nX-Fill: " + std::string(300 * 1024, 'a'), false}, "",
       "HTTP response too large"},
      {"status line without code", HttpReply{"HTTP/1.1\r\n\r\n", true}, "", "bad HTTP status line"},
      {"IPv6 location", std::nullopt, "http://[::1]:8080/desc.xml", "no IPv4 address"},
      {"https location", std::nullopt, "https://127.0.0.1/desc.xml", "not an http URL: https://127.0.0.1/desc.xml"},
  };
  for (const auto& c : cases) {
    FakeIgd igd(io);
    if (c.reply) igd.handler = [&](const std::string&) { return *c.reply; };
    // Cases without a reply pass a location that fails before any connection is made.
    auto r = run(io, upnp::describe(c.reply ? igd.location() : c.location, timing));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
}

TEST_F(RouterTest, UpnpMapSendsExactRequestsAndDeletesOnceAtClose) {
  FakeIgd igd(io);
  FakeSsdp ssdp(io);
  ssdp.responses = {FakeSsdp::response_with_location(igd.location())};
  auto m = mapper(nullptr, &ssdp);
  EXPECT_EQ(map(*m), (SocketAddressV4{kExternal, 40000}));
  EXPECT_TRUE(logs.contains("UPnP opened 198.18.0.7:40000 → 127.0.0.1:40000"));
  // The mapper asks for the external address first, then adds the mapping.
  ASSERT_EQ(igd.actions(), (std::vector<std::string>{"GetExternalIPAddress", "AddPortMapping"}));

  const std::string add_body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
      "<NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>40000</NewInternalPort>"
      "<NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>Quillmere</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration>"
      "</u:AddPortMapping></s:Body></s:Envelope>";
  // requests[0] is the description GET and requests[1] GetExternalIPAddress, so requests[2] is
  // AddPortMapping; its Content-Length counts add_body's bytes.
  EXPECT_EQ(igd.requests[2], "POST /ctl/IPConn HTTP/1.1\r\nHost: " + igd.address().to_string() +
                                 "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                                 "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
                                 "Content-Length: " + std::to_string(add_body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + add_body);

  run(io, m->close());
  // Close sends exactly one delete, naming external port 40000 and UDP.
  ASSERT_EQ(igd.bodies_of("DeletePortMapping").size(), 1u);
  EXPECT_NE(igd.bodies_of("DeletePortMapping")[0].find(
                "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost>"
                "</NewRemoteHost><NewExternalPort>40000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
                "</u:DeletePortMapping>"),
            std::string::npos);
}

TEST_F(RouterTest, UpnpAddPortMappingFaults) {
  struct Case {
    std::deque<std::uint16_t> faults;
    std::optional<std::chrono::seconds> lease;  // none: the add fails
    std::string error;
  } cases[] = {
      {{718, 718}, 3600s, ""},
      {{725}, 0s, ""},
      {{725, 725}, std::nullopt, "UPnP error 725"},
      {{718, 718, 725, 718}, std::nullopt, "no free external port"},
      {{606}, std::nullopt, "UPnP error 606"},
  };
  for (const auto& c : cases) {
    FakeIgd router(io);
    // One fault is used per AddPortMapping request, in order; once the deque is empty the fake
    // accepts.
    router.add_faults = c.faults;
    const upnp::Igd igd{"/ctl/IPConn", router.address(), upnp::kServiceTypes[1]};
    auto added = run(io, igd.add(kLoopback, 40000, 40000, timing));
    const auto bodies = router.bodies_of("AddPortMapping");
    // Cases with no lease must fail with the listed text.
    if (!c.lease) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().into_io().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(added) << added.error().into_io().to_string();
    EXPECT_EQ(added->lease, *c.lease);
    // One body per fault plus the request that succeeded.
    EXPECT_EQ(bodies.size(), c.faults.size() + 1);
    const auto port = std::stoi(*upnp::tag(bodies.back(), "NewExternalPort"));
    EXPECT_EQ(added->external, (SocketAddressV4{kExternal, static_cast<std::uint16_t>(port)}));
    EXPECT_EQ(upnp::tag(bodies.back(), "NewLeaseDuration"), std::to_string(c.lease->count()));
    // After 718 the request moves to a port of at least 49152; after 725 it keeps port 40000, and
    // the lease then granted is 0.
    if (c.faults.front() == 718) {
      EXPECT_GE(port, 49152);
    } else {
      EXPECT_EQ(port, 40000);
    }
  }

  // A fault without a readable code, and a code behind a namespace prefix.
  FakeIgd router(io);
  const upnp::Igd igd{"/ctl/IPConn", router.address(), upnp::kServiceTypes[1]};
  // A 500 whose body is not a SOAP fault is reported by action name and status.
  router.handler = [](const std::string&) { return HttpReply{"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nnope"}; };
  auto plain = run(io, igd.soap("AddPortMapping", "", timing));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().into_io().to_string(), "AddPortMapping HTTP 500");
  // The fault's code sits under an "e:" prefix and is still read as 718, as tag matches local
  // names.
  router.handler = [](const std::string&) { return FakeIgd::fault(718, "e:"); };
  auto prefixed = run(io, igd.soap("AddPortMapping", "", timing));
  ASSERT_FALSE(prefixed);
  EXPECT_TRUE(prefixed.error().is_upnp(718));
}

TEST_F(RouterTest, UpnpRenewalThatMeetsAConflictLosesTheMappingInsteadOfMovingIt) {
  timing.lease_scale = 1e-5;  // a 3600 s lease renews every 18 ms
  FakeIgd igd(io);
  FakeSsdp ssdp(io);
  ssdp.responses = {FakeSsdp::response_with_location(igd.location())};
  auto m = mapper(nullptr, &ssdp);
  ASSERT_TRUE(map(*m));
  // The renewal's AddPortMapping is answered with a 718 conflict.
  igd.add_faults = {718};
  ASSERT_TRUE(run_until(io, [&] { return logs.contains("now belongs to another mapping"); }));
  EXPECT_TRUE(logs.contains("UPnP lease renewal for 127.0.0.1:40000: UPnP error 718"));
  // Every add, renewal included, names port 40000: a renewal never moves to another port.
  for (const auto& body : igd.bodies_of("AddPortMapping")) EXPECT_EQ(upnp::tag(body, "NewExternalPort"), "40000");

  run(io, m->close());
  EXPECT_TRUE(igd.bodies_of("DeletePortMapping").empty());  // the port is someone else's now
  EXPECT_FALSE(std::filesystem::exists(record_file()));
}

}  // namespace
}  // namespace quillmere_network::port_map::testing
