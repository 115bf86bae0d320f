#include <gtest/gtest.h>

#include "quillmere_test/services.hpp"

using namespace quillmere_test;

TEST(TestServices, XvfbStartsOnItsOwnDisplayAndComesBackAfterAKill) {
  XvfbServer x;
  ASSERT_EQ(x.display().front(), ':');
  const std::string socket = "/tmp/.X11-unix/X" + x.display().substr(1);
  EXPECT_TRUE(std::filesystem::exists(socket));
  x.kill();
  x.restart();
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(socket); }));
}

TEST(TestServices, PrivateDbusReportsAnAddress) {
  DbusSession bus;
  EXPECT_EQ(bus.address().rfind("unix:", 0), 0u);
}
