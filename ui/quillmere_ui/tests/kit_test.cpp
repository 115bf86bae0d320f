// The kit's logic: the notices parser, the licence registry and the frame's growth.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "frame_growth.hpp"
#include "legal.hpp"

namespace quillmere_ui {
namespace {

// Each case runs under its name, so a failure reports which layout broke. Equality is
// LicenceEntry's defaulted ==, which compares both the package list and the text.
TEST(LicenceNotices, EntriesAreReadFromTheirLayoutAndOthersSkipped) {
  struct Case {
    const char* name;
    const char* notices;
    std::vector<LicenceEntry> entries;
  };
  // "  libbar  " is trimmed and " (9)" empties and is dropped. The last case lacks the empty line
  // after the packages, so the anchored pattern does not match.
  const std::vector<Case> cases = {
      {"no separator: the only chunk is the header", "PACKAGES:\nlibfoo (1.0)\n\nMIT", {}},
      {"header skipped, one entry",
       "header text\n\n=====\n\nPACKAGES:\nlibfoo (1.2-3 from debian)\n\nMIT licence\n\nsecond paragraph",
       {{{"libfoo"}, "MIT licence\n\nsecond paragraph"}}},
      {"several packages, a line without a version, empty names dropped",
       "h\n\n=====\n\nPACKAGES:\n  libbar  \n (9)\nlibbaz (2)\n\nBSD",
       {{{"libbar", "libbaz"}, "BSD"}}},
      {"a chunk without the PACKAGES line is skipped, the next one read",
       "h\n\n=====\n\nnot an entry\n\n=====\n\nPACKAGES:\nlibok (1)\n\nISC",
       {{{"libok"}, "ISC"}}},
      {"a chunk without an empty line after the packages is skipped", "h\n\n=====\n\nPACKAGES:\nlibno (1)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_licence_notices(QString::fromUtf8(c.notices)), c.entries);
  }
}

TEST(LicenceNotices, TheBuiltNoticesHoldTheNativeLibrarysPackagesAndRegisterOnce) {
  // QCoreApplication keeps a reference to argc, so it must outlive the application object. argv
  // ends with a null pointer.
  int argc = 1;
  char name[] = "kit_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // The second call hits the static guard, so exactly one producer is registered.
  registerCoreThirdPartyLicenses();
  registerCoreThirdPartyLicenses();
  EXPECT_EQ(registered_producers(), 1);
  const auto entries = registered_licences();
  // These expectations depend on the build having generated the notices resource with more than
  // ten entries, including the libssl3 package.
  ASSERT_GT(entries.size(), 10u);
  bool openssl = false;
  for (const auto& entry : entries) {
    openssl = openssl || entry.packages.contains(QStringLiteral("libssl3"));
    EXPECT_FALSE(entry.text.isEmpty());
  }
  EXPECT_TRUE(openssl);
}

TEST(FrameGrowth, TheWindowGrowsByTheOverflowRoundedUpUpToTheDisplay) {
  struct Case {
    const char* name;
    int height;
    double overflow;
    std::optional<int> limit;
    std::optional<int> grown;
  };
  // Traced: 760 + ceil(120.2) = 881. Then 760 + 500 = 1260, which is clamped to 1000. At 1000,
  // 1000 + 40 clamps back to 1000, which is not above the current height, so the result is none.
  const std::vector<Case> cases = {
      {"half a pixel never grows", 760, 0.5, 1000, std::nullopt},
      {"nothing overflows", 760, 0, 1000, std::nullopt},
      {"120.2 px grows by 121", 760, 120.2, 1000, 881},
      {"stops at the display's usable height", 760, 500, 1000, 1000},
      {"already as tall as the display", 1000, 40, 1000, std::nullopt},
      {"taller than the display never shrinks", 1100, 40, 1000, std::nullopt},
      {"no display known", 760, 40, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto grown = grown_size(QSize(440, c.height), c.overflow, c.limit);
    // Heights are compared as optionals, so a missing result and a wrong height each fail this one
    // check. Width is checked separately and must stay at 440.
    EXPECT_EQ(grown ? std::optional<int>(grown->height()) : std::nullopt, c.grown);
    if (grown) {
      EXPECT_EQ(grown->width(), 440);
    }
  }
}

}  // namespace
}  // namespace quillmere_ui
