// The viewer's text and keys: any bytes, any key sequence, in Korean mode or
// not. Nothing may crash; valid UTF-8 survives decoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <quillmere_base/utf8.hpp>

#include "quillmere_input/injector.hpp"
#include "quillmere_input_sim/recording_backend.hpp"
#include "quillmere_input_sim/stepping_clock.hpp"

using namespace quillmere_input;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto decoded = quillmere_base::utf8::to_u32(bytes);
  if (decoded.find(0xFFFD) == std::u32string::npos && quillmere_base::utf8::from_u32(decoded) != bytes) __builtin_trap();

  auto clock = std::make_shared<sim::SteppingClock>();
  auto events = std::make_shared<sim::RecordingBackend>(clock);
  Injector injector(InjectorParts{.events = events, .apps = std::make_shared<sim::SimAppSource>(), .clock = clock});
  injector.set_korean_ime_active(size > 0 && (data[0] & 1));
  (void)injector.inject_text(bytes);
  // Then the same bytes as key strokes: two bytes of scan code, one of direction and modifiers.
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    ScanCodeEvent key{.scan_code = static_cast<std::uint16_t>(data[i] | (data[i + 1] & 0xE0 ? 0xE000 : 0)),
                      .direction = data[i + 2] & 0x80 ? KeyDirection::Release : KeyDirection::Press,
                      .modifiers = static_cast<std::uint8_t>(data[i + 2] & 0x0F)};
    (void)injector.inject_input(key);
    if (data[i + 2] & 0x40) injector.set_korean_ime_active(!injector.korean_ime_active());
  }
  injector.handle_session_end();
  return 0;
}
