// The X connection helper against an Xvfb that the tests kill and start again.
#include <gtest/gtest.h>

#include "quillmere_x11/connection.hpp"
#include "quillmere_x11/xcb.hpp"

#include "quillmere_test/services.hpp"

namespace {

// One operation as the backends make it: open, a request with a round trip,
// close what broke. True when the operation succeeded.
bool round_trip(quillmere_x11::Connection& x) {
  if (!x.open()) return false;
  XSync(x.get(), False);
  return !x.close_if_lost();
}

TEST(X11Connection, TheCallAfterTheServerDiedFailsAndTheNextOneConnectsAgain) {
  quillmere_test::XvfbServer xvfb(320, 240);
  quillmere_x11::Connection x(xvfb.display());
  ASSERT_TRUE(round_trip(x));

  xvfb.kill();
  // The connection is still open: the first call meets the break, fails
  // without ending the process, and the broken display is closed.
  EXPECT_TRUE(x.is_open());
  EXPECT_FALSE(round_trip(x));
  EXPECT_FALSE(x.is_open());
  EXPECT_FALSE(x.lost());
  // No server: nothing to connect to.
  EXPECT_FALSE(round_trip(x));

  xvfb.restart();
  ASSERT_TRUE(round_trip(x));
  EXPECT_TRUE(x.is_open());
  EXPECT_EQ(DisplayString(x.get()), xvfb.display());
}

TEST(X11Connection, AProtocolErrorIsLoggedAndTheConnectionCarriesOn) {
  quillmere_test::XvfbServer xvfb(320, 240);
  quillmere_x11::Connection x(xvfb.display());
  ASSERT_TRUE(x.open());
  // A window that is not there: BadWindow, which Xlib's default handler answers by ending the process.
  XWindowAttributes attributes;
  EXPECT_EQ(XGetWindowAttributes(x.get(), 0x7fffff, &attributes), 0);
  XSync(x.get(), False);
  EXPECT_FALSE(x.close_if_lost());
  EXPECT_TRUE(round_trip(x));
}

TEST(X11Connection, XcbFindsTheScreenOfTheDisplayAndNothingWithoutAServer) {
  quillmere_test::XvfbServer xvfb(320, 240);
  auto display = quillmere_x11::open_xcb(xvfb.display());
  ASSERT_TRUE(display);
  ASSERT_NE(display->screen, nullptr);
  EXPECT_EQ(display->screen->width_in_pixels, 320);
  EXPECT_EQ(display->screen->height_in_pixels, 240);

  const std::string name = xvfb.display();
  xvfb.kill();
  EXPECT_FALSE(quillmere_x11::open_xcb(name));
}

}  // namespace
