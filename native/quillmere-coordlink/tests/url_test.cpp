#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "quillmere_coordlink/url.hpp"

using namespace quillmere_coordlink;

TEST(CoordinatorUrl, ParsesTheFourSchemes) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* host_header;
  };
  const Case cases[] = {
      {"https://coord.example", true, "coord.example", "443", "/", "coord.example"},
      {"http://127.0.0.1:8080/auth/refresh", false, "127.0.0.1", "8080", "/auth/refresh", "127.0.0.1:8080"},
      {"wss://coord.example:443/signal?token=a%2Bb", true, "coord.example", "443", "/signal?token=a%2Bb",
       "coord.example"},
      {"ws://[::1]:9000/presence?token=t", false, "::1", "9000", "/presence?token=t", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_url(c.url);
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->tls, c.tls) << c.url;
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->target, c.target) << c.url;
    EXPECT_EQ(host_header(*endpoint), c.host_header) << c.url;
  }
}

TEST(CoordinatorUrl, RefusalsNeverRepeatTheUrl) {
  for (const char* url : {"ftp://coord.example/x?token=secret", "wss:///signal?token=secret", "not a url secret"}) {
    auto endpoint = parse_url(url);
    ASSERT_FALSE(endpoint) << url;
    EXPECT_EQ(endpoint.error().find("secret"), std::string::npos) << endpoint.error();
  }
  EXPECT_EQ(without_query("wss://coord.example/signal?token=secret"), "wss://coord.example/signal");
}

TEST(CoordinatorUrl, PercentEncodingKeepsOnlyTheUnreservedSet) {
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode("a+b/c=d e"), "a%2Bb%2Fc%3Dd%20e");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");  // é: one group per UTF-8 byte
  EXPECT_EQ(percent_encode(""), "");
}

TEST(CoordinatorUrl, LoopbackAddresses) {
  using boost::asio::ip::make_address;
  EXPECT_TRUE(is_loopback(make_address("127.0.0.1")));
  EXPECT_TRUE(is_loopback(make_address("127.3.2.1")));
  EXPECT_TRUE(is_loopback(make_address("::1")));
  EXPECT_TRUE(is_loopback(make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(is_loopback(make_address("192.168.1.10")));
  EXPECT_FALSE(is_loopback(make_address("::ffff:10.0.0.1")));
  EXPECT_FALSE(is_loopback(make_address("2001:db8::1")));
}
