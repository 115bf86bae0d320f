// Input-source switching against a real IBus daemon (with ibus-hangul) on a
// private session bus and an Xvfb server of its own.
#include <gtest/gtest.h>
#include <ibus.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <quillmere_test/process.hpp>
#include <quillmere_test/services.hpp>

#include "quillmere_input/ime_switch.hpp"
#include "quillmere_input/linux.hpp"

namespace quillmere_input::ime {
namespace {

// The daemon's address, from the file it writes under XDG_CONFIG_HOME/ibus/bus.
std::optional<std::string> ibus_address(const std::filesystem::path& config) {
  std::error_code ec;
  for (const auto& file : std::filesystem::directory_iterator(config / "ibus/bus", ec)) {
    std::ifstream in(file.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("IBUS_ADDRESS=")) return line.substr(13);
    }
  }
  return std::nullopt;
}

// libibus keeps one bus per process, so each test needs a process of its own (as ctest runs them).
class IbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!quillmere_test::have_program("ibus-daemon")) GTEST_SKIP() << "IBus is not installed";
    auto config = home.path() / "config";
    std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                              {"XDG_CONFIG_HOME", config.string()},
                                              {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                              {"DISPLAY", xvfb.display()},
                                              {"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    daemon = std::make_unique<quillmere_test::Process>(
        std::vector<std::string>{"ibus-daemon", "--panel=disable", "--replace"},
        quillmere_test::ProcessOptions{.env = env, .log = home.path() / "ibus.log"});
    std::optional<std::string> address;
    ASSERT_TRUE(quillmere_test::wait_until([&] { return (address = ibus_address(config)).has_value(); }))
        << "ibus-daemon wrote no address";
    setenv("IBUS_ADDRESS", address->c_str(), 1);
    ASSERT_TRUE(quillmere_test::wait_until([&] {
      platform = make_ibus_input_sources(make_x11_event_backend(xvfb.display()));
      return platform != nullptr;
    }));
    // The daemon writes its address before its config component is up. The
    // Hangul engine quits at start when that component is missing, and the
    // daemon then waits its whole timeout for an engine that never comes:
    // as on a desktop, the daemon is ready once the component is there.
    IBusBus* ibus_bus = ibus_bus_new();  // the process's one bus, the platform's too
    const bool config_up =
        quillmere_test::wait_until([&] { return ibus_bus_name_has_owner(ibus_bus, IBUS_SERVICE_CONFIG); });
    g_object_unref(ibus_bus);
    ASSERT_TRUE(config_up) << "ibus-daemon's config component did not start";
    switcher = ImeSwitcher::create({.platform = platform, .dispatcher = make_serial_dispatcher()});
  }

  void TearDown() override {
    if (switcher) switcher->wait_for_reconcilers();
  }

  quillmere_test::TempDir home;
  quillmere_test::XvfbServer xvfb;
  quillmere_test::DbusSession bus;
  std::unique_ptr<quillmere_test::Process> daemon;
  std::shared_ptr<InputSourcePlatform> platform;
  std::shared_ptr<ImeSwitcher> switcher;
};

TEST_F(IbusTest, SwitchesTheGlobalEngineBetweenEnglishAndKorean) {
  auto english = switcher->switch_to(ImeLayout::English);
  ASSERT_TRUE(english) << english.error().to_string();
  EXPECT_EQ(platform->current_source_id(), std::string(kEnglishSourceId)) << "no engine yet, or xkb:us::eng";
  auto korean = switcher->switch_to(ImeLayout::Korean);
  ASSERT_TRUE(korean) << korean.error().to_string();
  EXPECT_EQ(platform->current_source_id(), std::string(kKoreanSourceId)) << "hangul";
  EXPECT_EQ(switcher->last_switch_method(), SwitchMethod::Selected);
  EXPECT_EQ(switcher->toggle(), ImeLayout::English);
  EXPECT_EQ(platform->current_source_id(), std::string(kEnglishSourceId)) << "xkb:us::eng";
  EXPECT_EQ(switcher->current(), ImeLayout::English);
}

}  // namespace
}  // namespace quillmere_input::ime
