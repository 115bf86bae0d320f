// The pure parts of port mapping: HTTP and XML text, requests, routes, addresses.
#include <gtest/gtest.h>

#include "port_map/nat_pmp.hpp"
#include "quillmere_network/port_map.hpp"
#include "quillmere_network/port_map_route.hpp"
#include "quillmere_network/port_map_upnp.hpp"

namespace quillmere_network::port_map {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using namespace std::string_literals;

// The lookup ignores name case, trims spaces around name and value, and returns the first match,
// so the second Location is ignored.
TEST(UpnpText, HeaderLookupIgnoresCaseTrimsAndSkipsLinesWithoutColon) {
  const std::string text = "HTTP/1.1 200 OK\r\nno colon here\r\n  LOCATION :  http://a/b  \r\nLocation: second\r\n";
  EXPECT_EQ(upnp::header(text, "location"), "http://a/b");
  // The status line has no colon, so it never matches as a header.
  EXPECT_EQ(upnp::header(text, "Http/1.1 200 OK"), std::nullopt);
  EXPECT_EQ(upnp::header("HTTP/1.1 200 OK", "HTTP/1.1 200 OK"), std::nullopt);
  // Bare "\n" ends a line too, and an empty value gives "" rather than nullopt.
  EXPECT_EQ(upnp::header("a:b\nX-Y:\n", "x-y"), "");
  EXPECT_EQ(upnp::header("", "x"), std::nullopt);
}

// Matches the local name after any prefix such as "e:", trims the text, and is case-sensitive; an
// opening tag with attributes does not match.
TEST(UpnpText, TagFindsElementTextByLocalName) {
  struct Case {
    std::string xml, name;
    std::optional<std::string> want;
  } cases[] = {
      {"<a><errorCode> 718 </errorCode></a>", "errorCode", "718"},
      {"<detail><e:UPnPError><e:errorCode>725</e:errorCode></e:UPnPError></detail>", "errorCode", "725"},
      {"<s:Envelope><NewExternalIPAddress>1.2.3.4</NewExternalIPAddress>", "NewExternalIPAddress", "1.2.3.4"},
      {"<errorcode>1</errorcode>", "errorCode", std::nullopt},           // case-sensitive
      {"<errorCode attr=\"x\">1</errorCode>", "errorCode", std::nullopt},  // markup with attributes differs
      {"<errorCode>1", "errorCode", std::nullopt},                         // no "</" after it
      {"<a>x</a><b", "b", std::nullopt},                                   // unterminated markup
      {"<controlURL></controlURL>", "controlURL", ""},
      {"<x>", "y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upnp::tag(c.xml, c.name), c.want) << c.xml;
}

// Chunk sizes are hex byte counts; an extension after ';' is skipped, and a chunk larger than the
// data left keeps what was gathered before it.
TEST(UpnpText, DechunkMeasuresRawBytesAndKeepsWhatItGathered) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", "abcdefghi"},
      {"4;name=value\r\nabcd\r\n0\r\n\r\n", "abcd"},
      {"4\r\nabcd\r\n10\r\nshort\r\n", "abcd"},                   // larger than what follows
      {"3\r\nabc\r\n\r\n\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},        // every CR LF after data skipped
      {"+A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"zz\r\nabc\r\n", ""},
      {"\r\nabc", ""},
      {"ffffffffffffffffffff\r\nx", ""},  // too large to parse
      // A two-byte character cut by the chunk boundary: sizes count bytes.
      {"1\r\n\xC3\r\n2\r\n\xA9!\r\n0\r\n\r\n", "\xC3\xA9!"},
      {"2\r\n\xff\xfe\r\n0\r\n\r\n", "\xff\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(upnp::dechunk(c.body), c.want) << c.body;
}

// Content-Length counts raw bytes and accepts a leading "+"; the Transfer-Encoding value matches
// case-insensitively, and a chunked body is complete only at its zero chunk.
TEST(UpnpText, CompletenessCountsBodyBytes) {
  struct Case {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n012345678", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", true},
      // Three invalid bytes are three bytes, however they decode.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n\xff\xfe\xfd", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\xff\xfe\xfd", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabc", false},
      {"HTTP/1.1 200 OK\r\n\r\nabc", false},  // only the close ends it
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(upnp::complete(c.bytes), c.complete) << c.bytes;
}

// For every split point, including cuts inside the blank line, the first piece alone is incomplete
// and both pieces together complete.
TEST(UpnpText, ScannerFindsTheBlankLineAcrossPieces) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (std::size_t cut = 1; cut < response.size(); ++cut) {
    upnp::ResponseScanner scanner;
    scanner.add(std::string_view(response).substr(0, cut));
    EXPECT_FALSE(scanner.complete()) << cut;
    scanner.add(std::string_view(response).substr(cut));
    EXPECT_TRUE(scanner.complete()) << cut;
  }
}

TEST(UpnpText, ParseResponse) {
  // De-chunking comes before UTF-8 decoding, so a character split across chunks comes out whole.
  auto ok = upnp::parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "\xC3\xA9");  // decoded after de-chunking: é, not two replacements

  // "+404" is accepted, and the invalid byte 0xFF becomes U+FFFD, encoded EF BF BD.
  auto lossy = upnp::parse_response("HTTP/1.1 +404 x\r\n\r\nab\xff");
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->status, 404);
  EXPECT_EQ(lossy->body, "ab\xEF\xBF\xBD");

  // A missing code, an out-of-range code (70000) and a negative code all give the same error.
  for (const std::string& bad : {"HTTP/1.1\r\n\r\n"s, "HTTP/1.1 70000 x\r\n\r\n"s, "HTTP/1.1 -1\r\n\r\n"s}) {
    auto r = upnp::parse_response(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "bad HTTP status line");
  }
  // A head without its blank line is truncated.
  auto truncated = upnp::parse_response("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(), "truncated HTTP response");
}

// A valid prefix cut short gets one replacement; each byte that cannot start or continue a
// sequence gets its own, so the overlong form gives two, the surrogate three and the value above
// U+10FFFF four.
TEST(UpnpText, DecodeLossyReplacesEachBrokenSequence) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                    // cut sequence: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(upnp::decode_lossy(c.bytes), c.want);
}

// Missing port defaults to 80 and missing path to "/"; brackets are stripped from an IPv6 host.
TEST(UpnpText, UrlParts) {
  auto full = upnp::url_parts("http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->host, "192.168.1.1");
  EXPECT_EQ(full->port, 5000);
  EXPECT_EQ(full->path, "/rootDesc.xml");

  auto bare = upnp::url_parts("http://router.lan");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, "router.lan");
  EXPECT_EQ(bare->port, 80);
  EXPECT_EQ(bare->path, "/");

  auto v6 = upnp::url_parts("http://[fe80::1]:80/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "fe80::1");

  // The scheme must be exactly lowercase "http".
  for (const std::string& url : {"https://1.2.3.4/x"s, "HTTP://1.2.3.4/x"s, "ftp://x"s}) {
    auto r = upnp::url_parts(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "not an http URL: " + url);
  }
  // Port 99999 exceeds 65535 and is rejected.
  EXPECT_FALSE(upnp::url_parts("http://1.2.3.4:99999/"));
}

// Preference runs kServiceTypes[0] over [1] over [2], whatever the list order; a relative or empty
// controlURL gains a leading "/", and an absolute one is returned in `absolute` with an empty
// path.
TEST(UpnpText, ControlTargetPrefersServicesInOrder) {
  using upnp::kServiceTypes;
  auto xml = [](std::vector<std::pair<std::string, std::string>> services) {
    std::string s = "<root><device><serviceList>";
    for (auto& [type, url] : services) {
      // A url of "-" leaves out the controlURL element entirely.
      s += "<service><serviceType>" + type + "</serviceType>" + (url == "-" ? "" : "<controlURL>" + url + "</controlURL>") + "</service>";
    }
    return s + "</serviceList></device></root>";
  };
  const std::string ppp(kServiceTypes[2]), ip1(kServiceTypes[1]), ip2(kServiceTypes[0]);
  struct Case {
    std::string body;
    std::string_view type;
    std::string path;
    std::optional<std::string> absolute;
  } cases[] = {
      {xml({{ppp, "/ppp"}, {ip1, "/ip1"}}), kServiceTypes[1], "/ip1", {}},
      {xml({{ip1, "/ip1"}, {ip2, "/ip2"}}), kServiceTypes[0], "/ip2", {}},
      {xml({{ppp, "ctl/PPP"}}), kServiceTypes[2], "/ctl/PPP", {}},
      {xml({{ip1, ""}}), kServiceTypes[1], "/", {}},
      {xml({{ip1, "http://10.0.0.1:49000/ctl"}}), kServiceTypes[1], "", "http://10.0.0.1:49000/ctl"},
  };
  for (const auto& c : cases) {
    auto t = upnp::control_target(c.body);
    ASSERT_TRUE(t) << c.body;
    EXPECT_EQ(t->service_type, c.type);
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->absolute, c.absolute);
  }
  // The first matching service lacks a controlURL, and that is an error even though a later one
  // has it.
  EXPECT_EQ(upnp::control_target(xml({{ip1, "-"}, {ip1, "/later"}})).error().to_string(), "service without controlURL");
  EXPECT_EQ(upnp::control_target(xml({{"urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3"}})).error().to_string(),
            "no WAN connection service");
}

TEST(UpnpText, RequestsAreByteExact) {
  // Byte-exact text: the SSDP multicast host, the first search target and MX 2.
  EXPECT_EQ(upnp::search_request(upnp::kSearchTargets[0]),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
  EXPECT_EQ(upnp::description_request({make_address_v4("10.0.0.1"), 80}, "/d.xml"),
            "GET /d.xml HTTP/1.1\r\nHost: 10.0.0.1:80\r\nConnection: close\r\n\r\n");

  const upnp::Igd igd{"/ctl", {make_address_v4("10.0.0.1"), 5000}, upnp::kServiceTypes[1]};
  // Arguments appear in a fixed order: remote host, external port, protocol UDP, internal port,
  // client, enabled, description and lease.
  const std::string args = upnp::add_port_mapping_arguments(50000, make_address_v4("192.168.1.5"), 40000, 3600);
  EXPECT_EQ(args,
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>50000</NewExternalPort><NewProtocol>UDP</NewProtocol>"
            "<NewInternalPort>40000</NewInternalPort><NewInternalClient>192.168.1.5</NewInternalClient>"
            "<NewEnabled>1</NewEnabled><NewPortMappingDescription>Quillmere</NewPortMappingDescription>"
            "<NewLeaseDuration>3600</NewLeaseDuration>");
  EXPECT_EQ(upnp::delete_port_mapping_arguments(7),
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>7</NewExternalPort><NewProtocol>UDP</NewProtocol>");
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:AddPortMapping "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" + args +
      "</u:AddPortMapping></s:Body></s:Envelope>";
  // Content-Length is the size of the whole SOAP envelope around the arguments.
  EXPECT_EQ(upnp::soap_request(igd, "AddPortMapping", args),
            "POST /ctl HTTP/1.1\r\nHost: 10.0.0.1:5000\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(NatPmpMessages, MapRequestAndReplyAcceptance) {
  // Two bytes, version 0 and opcode 0: the external address query.
  EXPECT_EQ(nat_pmp::external_address_request(), (std::vector<std::uint8_t>{0, 0}));
  // Version 0, opcode 1, two reserved zero bytes, both ports big-endian, then the 32-bit lifetime
  // 3600 = 0x00000E10.
  EXPECT_EQ(nat_pmp::map_request(0x1234, 0xABCD, 3600),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0x12, 0x34, 0xAB, 0xCD, 0, 0, 0x0E, 0x10}));
  const std::uint8_t good[16] = {0, 129};
  const std::uint8_t wrong_version[16] = {1, 129};
  const std::uint8_t wrong_opcode[16] = {0, 128};
  // A 16-byte reply with version 0 and opcode 129 answers opcode 1; 15 bytes where 16 are needed,
  // version 1 or opcode 128 does not.
  EXPECT_TRUE(nat_pmp::answers(good, 16, 16, 1));
  EXPECT_FALSE(nat_pmp::answers(good, 15, 16, 1));
  EXPECT_FALSE(nat_pmp::answers(wrong_version, 16, 16, 1));
  EXPECT_FALSE(nat_pmp::answers(wrong_opcode, 16, 16, 1));
}

TEST(PublicAddress, Table) {
  struct Case {
    const char* address;
    bool is_public;
  } cases[] = {
      {"0.1.2.3", false},       {"10.0.0.1", false},        {"127.0.0.1", false},      {"100.63.255.255", true},
      {"100.64.0.1", false},    {"100.127.255.255", false}, {"100.128.0.0", true},     {"169.254.1.1", false},
      {"169.253.1.1", true},    {"172.15.0.1", true},       {"172.16.0.1", false},     {"172.31.255.255", false},
      {"172.32.0.1", true},     {"192.168.0.1", false},     {"192.169.0.1", true},     {"192.0.2.1", false},
      {"192.0.0.1", true},      {"198.51.100.7", false},    {"198.18.0.1", true},      {"198.19.255.255", true},
      {"203.0.113.9", false},   {"203.0.114.1", true},      {"224.0.0.1", false},      {"239.255.255.250", false},
      {"240.0.0.1", false},     {"255.255.255.255", false}, {"8.8.8.8", true},         {"223.255.255.255", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public(make_address_v4(c.address)), c.is_public) << c.address;
}

// Only up routes with the gateway flag and destination 0 count: tun0 and down0 lose despite lower
// metrics, and eth0 (metric 100) beats wlan0 (600); spaces in the Gateway header and field are
// tolerated.
TEST(Route, ProcNetRouteGivesTheDefaultGatewayWithTheLowestMetric) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t0000A8C0\t00000000\t0001\t0\t0\t600\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t FE01A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"       // no gateway flag
      "down0\t00000000\t0101A8C0\t0002\t0\t0\t10\t00000000\t0\t0\t0\n";     // not up
  auto entry = parse_proc_net_route(table);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->interface, "eth0");
  // FE01A8C0 read little-endian is 192.168.1.254.
  EXPECT_EQ(entry->gateway, make_address_v4("192.168.1.254"));
  EXPECT_FALSE(parse_proc_net_route("Iface\tDestination\tGateway\n"));
  EXPECT_FALSE(parse_proc_net_route(""));

  FixedRouteSource source(table, {{"lo", make_address("127.0.0.1")},
                                  {"eth0", make_address("fe80::1")},
                                  {"eth0", make_address("192.168.1.20")},
                                  {"eth0", make_address("192.168.1.21")}});
  // The interface address is the first IPv4 one of the route's interface: fe80::1 is skipped and
  // .20 comes before .21.
  auto route = default_route(source);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->gateway, make_address_v4("192.168.1.254"));
  EXPECT_EQ(route->interface_address, make_address_v4("192.168.1.20"));

  // No IPv4 address on the interface, or no readable table, gives no route.
  FixedRouteSource no_address(table, {{"eth0", make_address("fe80::1")}});
  EXPECT_FALSE(default_route(no_address));
  FixedRouteSource unreadable(std::nullopt, {});
  EXPECT_FALSE(default_route(unreadable));
}

TEST(Route, KeyValueRouteOutput) {
  // Key-value lines with padded keys and CRLF endings; only the gateway and interface lines are
  // used.
  const std::string output =
      "   route to: default\r\ndestination: default\r\n       mask: default\r\n    gateway: 192.168.1.1\r\n"
      "  interface: en0\r\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\r\n";
  auto entry = parse_route_get(output);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->gateway, make_address_v4("192.168.1.1"));
  EXPECT_EQ(entry->interface, "en0");
  EXPECT_FALSE(parse_route_get("gateway: 192.168.1.1\n"));                      // no interface line
  EXPECT_FALSE(parse_route_get("gateway: fe80::1%en0\ninterface: en0\n"));      // IPv6 gateway
  EXPECT_FALSE(parse_route_get("gateway 192.168.1.1\ninterface: en0\n"));       // no ':'
}

TEST(IoErrorText, FixedTexts) {
  EXPECT_EQ(IoError::timed_out().to_string(), "timed out");
  EXPECT_EQ(IoError::write_zero().to_string(), "write zero");
  EXPECT_EQ(IoError::other("no external address").to_string(), "no external address");
  // A SOAP fault converts to the text of its numeric code.
  EXPECT_EQ(upnp::SoapError{std::uint16_t{718}}.into_io().to_string(), "UPnP error 718");
}

}  // namespace
}  // namespace quillmere_network::port_map
