/*
 * Tests DisplayDimmer against a fake brightness service. The dimmer owns the fake, while the test
 * keeps a raw pointer to steer and read it. dim lowers the readable active displays and saves
 * their former levels under kPrivacySavedBrightnessKey in a settings file. restore puts the saved
 * levels back and drops them from that group. An entry stays while its display is not active.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "display_dimmer.hpp"
#include "quillmere_test/process.hpp"

namespace {

using namespace quillmere_shell;

// Displays whose brightness a test sets and reads; unplugged ones are not active.
class FakeDisplays : public DisplayBrightness {
 public:
  // level also serves as the list of known displays, plugged decides which of them are active, and
  // a name in unreadable makes its brightness read fail.
  std::map<QString, double> level;
  std::map<QString, bool> plugged;
  std::vector<QString> unreadable;

  // Walks level in name order. plugged[name] inserts false for a name never plugged, so such a
  // display counts as inactive.
  std::vector<QString> active_displays() override {
    std::vector<QString> out;
    for (const auto& [name, value] : level) {
      if (plugged[name]) out.push_back(name);
    }
    return out;
  }
  std::optional<double> brightness(const QString& display) override {
    if (std::find(unreadable.begin(), unreadable.end(), display) != unreadable.end()) return std::nullopt;
    // at throws for a display the test never added.
    return level.at(display);
  }
  // Writes always succeed; this fake has no failing path.
  bool set_brightness(const QString& display, double value) override {
    level[display] = value;
    return true;
  }
};

// Member order matters: dir must be built before settings, whose path lies inside it. displays
// stays valid only while dimmer holds the fake.
struct Dimmer {
  quillmere_test::TempDir dir;
  Settings settings{QString::fromStdString((dir.path() / "host.conf").string())};
  FakeDisplays* displays = nullptr;
  std::unique_ptr<DisplayDimmer> dimmer;

  explicit Dimmer(std::map<QString, double> levels) {
    // The raw pointer is taken before the unique_ptr is moved into the dimmer.
    auto fake = std::make_unique<FakeDisplays>();
    displays = fake.get();
    for (const auto& [name, value] : levels) {
      fake->level[name] = value;
      fake->plugged[name] = true;
    }
    dimmer = std::make_unique<DisplayDimmer>(std::move(fake), settings);
  }
  // What the next run reads from disk.
  QVariantMap saved_on_disk() {
    // Reopens host.conf with a fresh Settings, so the result reflects the file rather than
    // anything held in memory.
    return Settings(QString::fromStdString((dir.path() / "host.conf").string())).group(kPrivacySavedBrightnessKey);
  }
};

TEST(DisplayDimmer, DimsBrightDisplaysOnceAndPutsThemBack) {
  Dimmer d({{"DP-1", 0.8}, {"HDMI-1", 0.02}});
  d.dimmer->dim();
  EXPECT_FLOAT_EQ(d.displays->level["DP-1"], 0.03f);
  EXPECT_DOUBLE_EQ(d.displays->level["HDMI-1"], 0.02);  // at or below the threshold: left alone
  // The saved level comes back from the file as the string "0.8". Only DP-1 was above the
  // threshold, so only it is saved.
  EXPECT_EQ(d.saved_on_disk(), (QVariantMap{{"DP-1", "0.8"}}));

  d.dimmer->dim();  // again: the first value stays saved, not the dimmed one
  EXPECT_DOUBLE_EQ(d.dimmer->saved().value("DP-1").toDouble(), 0.8);

  d.dimmer->restore();
  EXPECT_DOUBLE_EQ(d.displays->level["DP-1"], 0.8);
  EXPECT_DOUBLE_EQ(d.displays->level["HDMI-1"], 0.02);
  EXPECT_TRUE(d.saved_on_disk().isEmpty());
}

TEST(DisplayDimmer, ADisplayAwayAtRestoreKeepsItsValueUntilItIsBack) {
  Dimmer d({{"DP-1", 0.8}, {"DP-2", 0.6}});
  d.dimmer->dim();
  // DP-2 is inactive at restore time. DP-1 gets 0.8 back and leaves the saved group, while DP-2
  // keeps its 0.6 entry.
  d.displays->plugged["DP-2"] = false;
  d.dimmer->restore();
  EXPECT_DOUBLE_EQ(d.displays->level["DP-1"], 0.8);
  EXPECT_EQ(d.saved_on_disk(), (QVariantMap{{"DP-2", "0.6"}}));

  d.displays->plugged["DP-2"] = true;
  d.dimmer->restore();
  EXPECT_DOUBLE_EQ(d.displays->level["DP-2"], 0.6);
  EXPECT_TRUE(d.saved_on_disk().isEmpty());
}

TEST(DisplayDimmer, UnreadableDisplaysTheEnvironmentSwitchAndMissingServices) {
  Dimmer d({{"DP-1", 0.8}, {"DP-2", 0.7}});
  // A display whose level cannot be read is neither dimmed nor saved, so DP-2 stays at 0.7.
  d.displays->unreadable = {"DP-2"};
  d.dimmer->dim();
  EXPECT_DOUBLE_EQ(d.displays->level["DP-2"], 0.7);
  d.dimmer->restore();

  // With QUILLMERE_PRIVACY_DIM set to "0", dim changes nothing and saves nothing. The variable is
  // unset straight away so it cannot reach later tests in this process.
  setenv("QUILLMERE_PRIVACY_DIM", "0", 1);
  d.dimmer->dim();
  unsetenv("QUILLMERE_PRIVACY_DIM");
  EXPECT_DOUBLE_EQ(d.displays->level["DP-1"], 0.8);
  EXPECT_TRUE(d.saved_on_disk().isEmpty());

  // Without a brightness service a restore only clears what an earlier run left.
  quillmere_test::TempDir dir;
  Settings settings{QString::fromStdString((dir.path() / "host.conf").string())};
  // The group is written as if an earlier run had left it behind.
  settings.set_group(kPrivacySavedBrightnessKey, {{"DP-1", 0.8}});
  DisplayDimmer without(nullptr, settings);
  without.dim();
  without.restore();
  EXPECT_TRUE(settings.group(kPrivacySavedBrightnessKey).isEmpty());

  settings.set_group(kPrivacySavedBrightnessKey, {{"DP-1", "bright"}});
  EXPECT_TRUE(without.saved().isEmpty());  // not all numbers: nothing to restore
}

}  // namespace
