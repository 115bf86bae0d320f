// The viewer page's codec (web/codec.js) speaks what the host speaks: the C++
// codec writes each case's frame, node runs the page's module on the same cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "quillmere_network/wire.hpp"
#include "quillmere_base/hex.hpp"
#include "quillmere_test/process.hpp"

namespace {

namespace qp = quillmere_protocol;
namespace wire = quillmere_network::wire;
using json = nlohmann::ordered_json;

// The largest 64-bit unsigned value, used to check that 64-bit fields survive encoding, which the
// page carries as decimal strings.
constexpr std::uint64_t kMax64 = 18446744073709551615ull;

std::string hex_of(const qp::Bytes& bytes) { return quillmere_base::hex::lower(bytes); }

// The C++ encoder turns event into a frame, and the page's encodeInputEvent must produce the same
// bytes from page_event.
struct InputCase {
  json page_event;  // as the page's encodeInputEvent takes it (64-bit values as strings)
  qp::InputEvent event;
};

// The opposite direction: the C++ encoder writes the frame, and the page's decodeHostEvent must
// turn it back into page_event.
struct HostCase {
  qp::HostEvent event;
  json page_event;  // as the page's decodeHostEvent returns it (64-bit values and bytes as strings)
};

std::vector<InputCase> input_cases() {
  using qp::input::KeyDirection;
  using qp::input::MouseButton;
  using qp::input::MouseKind;
  // The cases reach the edges of each field: a zero timestamp and the 64-bit maximum, the most
  // negative and most positive 32-bit scroll deltas, non-ASCII text and every IME command form.
  return {
      {{{"type", "key"}, {"scanCode", 0x1E}, {"direction", "press"}, {"modifiers", 0}, {"timestampUs", "0"}},
       qp::input::ScanCodeEvent{0x1E, KeyDirection::Press, 0, 0}},
      {{{"type", "key"}, {"scanCode", 0xE048}, {"direction", "release"}, {"modifiers", 9},
        {"timestampUs", "1700000000000000"}},
       qp::input::ScanCodeEvent{0xE048, KeyDirection::Release, 9, 1'700'000'000'000'000}},
      {{{"type", "ime"}, {"command", "toggle"}}, qp::ime::ImeCommand{qp::ime::Toggle{}}},
      {{{"type", "ime"}, {"command", "switch_to"}, {"layout", "korean"}},
       qp::ime::ImeCommand{qp::ime::SwitchTo{qp::ime::ImeLayout::Korean}}},
      {{{"type", "ime"}, {"command", "cycle"}}, qp::ime::ImeCommand{qp::ime::Cycle{}}},
      {{{"type", "mouse"}, {"kind", "move"}, {"x", 65535}, {"y", 0}, {"button", "left"}, {"deltaX", 0},
        {"deltaY", 0}, {"timestampUs", "5"}},
       qp::input::MouseEvent{MouseKind::Move, 65535, 0, MouseButton::Left, 0, 0, 5}},
      {{{"type", "mouse"}, {"kind", "scroll"}, {"x", 300}, {"y", 40000}, {"button", "left"}, {"deltaX", -120},
        {"deltaY", 2147483647}, {"timestampUs", "0"}},
       qp::input::MouseEvent{MouseKind::Scroll, 300, 40000, MouseButton::Left, -120, 2147483647, 0}},
      {{{"type", "mouse"}, {"kind", "down"}, {"x", 1}, {"y", 2}, {"button", "right"}, {"deltaX", -2147483648LL},
        {"deltaY", 0}, {"timestampUs", "0"}},
       qp::input::MouseEvent{MouseKind::Down, 1, 2, MouseButton::Right, -2147483647 - 1, 0, 0}},
      {{{"type", "mouse"}, {"kind", "up"}, {"x", 1}, {"y", 2}, {"button", "middle"}, {"deltaX", 0}, {"deltaY", 0},
        {"timestampUs", "18446744073709551615"}},
       qp::input::MouseEvent{MouseKind::Up, 1, 2, MouseButton::Middle, 0, 0, kMax64}},
      {{{"type", "session_end"}}, qp::input_event::SessionEnd{}},
      {{{"type", "clipboard"}, {"text", "héllo\nworld"}}, qp::input_event::Clipboard{"héllo\nworld"}},
      {{{"type", "viewport"}, {"width", 1920}, {"height", 1080}, {"scalePercent", 200}},
       qp::input_event::Viewport{1920, 1080, 200}},
      {{{"type", "ping"}, {"timestamp", "18446744073709551615"}}, qp::input_event::Ping{kMax64}},
      {{{"type", "viewer_draws_cursor"}}, qp::input_event::ViewerDrawsCursor{}},
      {{{"type", "insert_text"}, {"text", "안녕하세요"}}, qp::input_event::InsertText{"안녕하세요"}},
      // A length over 127 takes a two-byte varint.
      {{{"type", "insert_text"}, {"text", std::string(300, 'a')}}, qp::input_event::InsertText{std::string(300, 'a')}},
      {{{"type", "preferences"}, {"videoMode", "high_quality"}, {"audioPreference", "lossless"}},
       qp::stream::StreamPreferences{qp::stream::VideoQualityMode::HighQuality,
                                     qp::stream::AudioQualityPreference::Lossless}},
  };
}

// cursor_shape appears both with PNG bytes, carried to the page as lowercase hex, and without
// them, where the page must give null.
std::vector<HostCase> host_cases() {
  return {
      {qp::ime::ImeStateEvent{qp::ime::ImeLayout::Korean, 5},
       {{"type", "ime_state"}, {"layout", "korean"}, {"timestampUs", "5"}}},
      {qp::host_event::Clipboard{"복사 ✓"}, {{"type", "clipboard"}, {"text", "복사 ✓"}}},
      {qp::host_event::Pong{kMax64}, {{"type", "pong"}, {"timestamp", "18446744073709551615"}}},
      {qp::CursorShape{kMax64 - 1, qp::Bytes{0x89, 0x50, 0x4E, 0x47}, 32, 32, 4, 31},
       {{"type", "cursor_shape"}, {"hash", "18446744073709551614"}, {"png", "89504e47"}, {"width", 32},
        {"height", 32}, {"hotX", 4}, {"hotY", 31}}},
      {qp::CursorShape{7, std::nullopt, 16, 24, 0, 0},
       {{"type", "cursor_shape"}, {"hash", "7"}, {"png", nullptr}, {"width", 16}, {"height", 24}, {"hotX", 0},
        {"hotY", 0}}},
      {qp::CursorPosition{100, 65535, true},
       {{"type", "cursor_position"}, {"x", 100}, {"y", 65535}, {"visible", true}}},
  };
}

TEST(ViewerPageCodec, EncodesAndDecodesEveryMessageAsTheHostDoes) {
  // The test is skipped rather than failed when node is missing, since the page side cannot run
  // without it.
  if (!quillmere_test::have_program("node")) GTEST_SKIP() << "node is not installed";
  // A single file carries all three lists to the script; input and host entries pair each event
  // with its frame as a hex string.
  json vectors{{"input", json::array()}, {"host", json::array()}, {"malformed", json::array()}};
  for (const auto& c : input_cases()) {
    auto bytes = wire::encode_input_event(c.event);
    // A case the encoder refuses stops the test and prints that case's page form.
    ASSERT_TRUE(bytes.has_value()) << c.page_event.dump();
    vectors["input"].push_back({{"event", c.page_event}, {"frame", hex_of(*bytes)}});
  }
  for (const auto& c : host_cases()) {
    auto bytes = wire::encode_host_event(c.event);
    ASSERT_TRUE(bytes.has_value()) << c.page_event.dump();
    vectors["host"].push_back({{"frame", hex_of(*bytes)}, {"event", c.page_event}});
  }
  // Payloads the C++ decoder refuses, with the error the page reports for each.
  const std::pair<qp::Bytes, const char*> malformed[] = {
      {{0x05}, "unknown variant index"},
      {{0x04, 0x01, 0x02, 0x02}, "invalid bool byte"},
      {{0x03, 0x07, 0x02}, "invalid option byte"},
      {{0x01, 0x02, 0xC3, 0x28}, "text is not valid UTF-8"},
      {{0x01, 0x05, 0x61}, "unexpected end of input"},
      {{0x04, 0x80, 0x80, 0x04}, "malformed varint"},  // a u16 of more than 16 bits
  };
  // Each payload is first checked to be refused by the C++ decoder, so the page is held only to
  // rejections the host also makes.
  for (const auto& [payload, error] : malformed) {
    ASSERT_FALSE(qp::decode_host_event(payload).has_value()) << hex_of(payload);
    vectors["malformed"].push_back({{"payload", hex_of(payload)}, {"error", error}});
  }

  // The vectors file is written into a temporary directory that goes away with dir at the end of
  // the test.
  quillmere_test::TempDir dir;
  const auto file = dir.path() / "vectors.json";
  std::ofstream(file) << vectors.dump();
  // stderr is merged into the pipe, so the script's error messages reach the failure output.
  const std::string command =
      "node " + std::string(QM_DEV_VIEWER_DIR) + "/tests/check_codec.mjs " + file.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose gives the script's exit status, and 0 here means node exited cleanly.
  EXPECT_EQ(pclose(pipe), 0) << output;
  // A clean exit is not enough on its own: the script's summary must also report zero mismatches.
  EXPECT_NE(output.find(" 0 mismatches"), std::string::npos) << output;
}

}  // namespace
