/*
 * Serialises the viewer-to-host InputEvent and host-to-viewer HostEvent variants, and the
 * ImeStateEvent inside them, into a compact binary form through Writer and Reader. Each message is
 * written as its variant index followed by its fields; integers go out as varints, signed deltas
 * in zigzag form, and text and bytes with their length first. Decoding reads an index bounded by
 * the last valid one, dispatches on it and reads the fields in the same order, with QM_TRY
 * returning the first DecodeError and nothing partial. Text names and forgiving parsers for the
 * enums are defined at the end.
 */
#include "quillmere_protocol/messages.hpp"

#include <algorithm>
#include <string>

#include "quillmere_base/ascii.hpp"
#include "quillmere_base/try.hpp"

namespace quillmere_protocol {
namespace {

// Merges lambdas into one visitor; std::visit then fails to compile if a variant alternative has
// no matching lambda.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// `last` is the highest index allowed; Reader::index reports UnknownVariant above it, so the cast
// only sees listed values.
template <class E>
Decoded<E> read_enum(Reader& in, std::uint32_t last) {
  QM_TRY(auto index, in.index(last));
  return static_cast<E>(index);
}

// Enums travel as their underlying number written with Writer::index, the counterpart of
// read_enum.
void write_enum(Writer& out, auto value) { out.index(static_cast<std::uint32_t>(value)); }

// Fields go out as varints of any width; the reader narrows them, so a scan code above 0xFFFF
// would fail to decode as u16.
void write(Writer& out, const input::ScanCodeEvent& e) {
  out.varint(e.scan_code);
  write_enum(out, e.direction);
  out.byte(e.modifiers);
  out.varint(e.timestamp_us);
}

Decoded<input::ScanCodeEvent> read_scan_code(Reader& in) {
  input::ScanCodeEvent e;
  QM_TRY(e.scan_code, in.u16());
  QM_TRY(e.direction, read_enum<input::KeyDirection>(in, 1));
  QM_TRY(e.modifiers, in.byte());
  QM_TRY(e.timestamp_us, in.u64());
  return e;
}

// Deltas use zigzag so small negatives stay short: delta_x 1 writes 02 and delta_y -1 writes 01.
void write(Writer& out, const input::MouseEvent& e) {
  write_enum(out, e.kind);
  out.varint(e.x);
  out.varint(e.y);
  write_enum(out, e.button);
  out.zigzag(e.delta_x);
  out.zigzag(e.delta_y);
  out.varint(e.timestamp_us);
}

Decoded<input::MouseEvent> read_mouse(Reader& in) {
  input::MouseEvent e;
  QM_TRY(e.kind, read_enum<input::MouseKind>(in, 3));
  QM_TRY(e.x, in.u16());
  QM_TRY(e.y, in.u16());
  QM_TRY(e.button, read_enum<input::MouseButton>(in, 2));
  QM_TRY(e.delta_x, in.zigzag());
  QM_TRY(e.delta_y, in.zigzag());
  QM_TRY(e.timestamp_us, in.u64());
  return e;
}

// Writes the alternative index, then the layout only for SwitchTo; Toggle and Cycle carry no
// fields.
void write(Writer& out, const ime::ImeCommand& command) {
  out.index(static_cast<std::uint32_t>(command.index()));
  if (const auto* to = std::get_if<ime::SwitchTo>(&command)) write_enum(out, to->layout);
}

// Index 2 reaches the default branch, because index(2) already rejected anything larger.
Decoded<ime::ImeCommand> read_ime_command(Reader& in) {
  QM_TRY(auto index, in.index(2));
  switch (index) {
    case 0: return ime::Toggle{};
    case 1: {
      QM_TRY(auto layout, read_enum<ime::ImeLayout>(in, 2));
      return ime::SwitchTo{layout};
    }
    default: return ime::Cycle{};
  }
}

void write(Writer& out, const stream::StreamPreferences& p) {
  write_enum(out, p.video_mode);
  write_enum(out, p.audio_preference);
}

// Field order here must match write for StreamPreferences: video mode, then audio preference.
Decoded<stream::StreamPreferences> read_preferences(Reader& in) {
  stream::StreamPreferences p;
  QM_TRY(p.video_mode, read_enum<stream::VideoQualityMode>(in, 3));
  QM_TRY(p.audio_preference, read_enum<stream::AudioQualityPreference>(in, 2));
  return p;
}

}  // namespace

void encode(Writer& out, const ime::ImeStateEvent& event) {
  write_enum(out, event.layout);
  out.varint(event.timestamp_us);
}

Decoded<ime::ImeStateEvent> decode_ime_state(Reader& in) {
  ime::ImeStateEvent e;
  QM_TRY(e.layout, read_enum<ime::ImeLayout>(in, 2));
  QM_TRY(e.timestamp_us, in.u64());
  return e;
}

// The index written is the variant's alternative position, so the case numbers in
// decode_input_event must follow the variant's declared order.
void encode(Writer& out, const InputEvent& event) {
  out.index(static_cast<std::uint32_t>(event.index()));
  std::visit(Overloaded{
                 [&](const input::ScanCodeEvent& e) { write(out, e); },
                 [&](const ime::ImeCommand& c) { write(out, c); },
                 [&](const input::MouseEvent& e) { write(out, e); },
                 [](const input_event::SessionEnd&) {},
                 [&](const input_event::Clipboard& c) { out.text(c.text); },
                 [&](const input_event::Viewport& v) {
                   out.varint(v.width);
                   out.varint(v.height);
                   out.varint(v.scale_percent);
                 },
                 [&](const input_event::Ping& p) { out.varint(p.timestamp); },
                 [](const input_event::ViewerDrawsCursor&) {},
                 [&](const input_event::InsertText& t) { out.text(t.text); },
                 [&](const stream::StreamPreferences& p) { write(out, p); },
             },
             event);
}

// Ping with 1000000 encodes as 06 C0 84 3D: index 6, then the varint bytes low seven bits first.
Decoded<InputEvent> decode_input_event(Reader& in) {
  QM_TRY(auto index, in.index(9));
  switch (index) {
    case 0: return read_scan_code(in);
    case 1: return read_ime_command(in);
    case 2: return read_mouse(in);
    case 3: return input_event::SessionEnd{};
    case 4: {
      QM_TRY(auto text, in.text());
      return input_event::Clipboard{std::move(text)};
    }
    case 5: {
      input_event::Viewport v;
      QM_TRY(v.width, in.u32());
      QM_TRY(v.height, in.u32());
      QM_TRY(v.scale_percent, in.u16());
      return v;
    }
    case 6: {
      QM_TRY(auto timestamp, in.u64());
      return input_event::Ping{timestamp};
    }
    case 7: return input_event::ViewerDrawsCursor{};
    case 8: {
      QM_TRY(auto text, in.text());
      return input_event::InsertText{std::move(text)};
    }
    // Index 9 is StreamPreferences; index(9) rejects anything larger.
    default: return read_preferences(in);
  }
}

void encode(Writer& out, const HostEvent& event) {
  out.index(static_cast<std::uint32_t>(event.index()));
  std::visit(Overloaded{
                 [&](const ime::ImeStateEvent& e) { encode(out, e); },
                 [&](const host_event::Clipboard& c) { out.text(c.text); },
                 [&](const host_event::Pong& p) { out.varint(p.timestamp); },
                 [&](const CursorShape& s) {
                   // The png is optional: a boolean flag comes first, and the bytes follow only
                   // when present, so an empty but present png keeps its flag.
                   out.varint(s.hash);
                   out.boolean(s.png.has_value());
                   if (s.png) out.bytes(*s.png);
                   out.varint(s.width);
                   out.varint(s.height);
                   out.varint(s.hot_x);
                   out.varint(s.hot_y);
                 },
                 [&](const CursorPosition& p) {
                   out.varint(p.x);
                   out.varint(p.y);
                   out.boolean(p.visible);
                 },
             },
             event);
}

// Indices 0 to 4 follow the HostEvent variant order used by encode; index 4, CursorPosition, is
// the default.
Decoded<HostEvent> decode_host_event(Reader& in) {
  QM_TRY(auto index, in.index(4));
  switch (index) {
    case 0: return decode_ime_state(in);
    case 1: {
      QM_TRY(auto text, in.text());
      return host_event::Clipboard{std::move(text)};
    }
    case 2: {
      QM_TRY(auto timestamp, in.u64());
      return host_event::Pong{timestamp};
    }
    case 3: {
      CursorShape s;
      QM_TRY(s.hash, in.u64());
      // Reader::option_present reports BadOption for a flag byte other than 0 or 1.
      QM_TRY(auto present, in.option_present());
      if (present) {
        QM_TRY(auto png, in.bytes());
        s.png = std::move(png);
      }
      QM_TRY(s.width, in.u16());
      QM_TRY(s.height, in.u16());
      QM_TRY(s.hot_x, in.u16());
      QM_TRY(s.hot_y, in.u16());
      return s;
    }
    default: {
      CursorPosition p;
      QM_TRY(p.x, in.u16());
      QM_TRY(p.y, in.u16());
      QM_TRY(p.visible, in.boolean());
      return p;
    }
  }
}

// Decodes one message from the front of the bytes; anything after it is left unread and not an
// error.
Decoded<InputEvent> decode_input_event(ByteView bytes) {
  Reader in(bytes);
  return decode_input_event(in);
}

Decoded<HostEvent> decode_host_event(ByteView bytes) {
  Reader in(bytes);
  return decode_host_event(in);
}

Decoded<ime::ImeStateEvent> decode_ime_state(ByteView bytes) {
  Reader in(bytes);
  return decode_ime_state(in);
}

// ---- text forms --------------------------------------------------------------

namespace input {
std::string_view to_string(KeyDirection direction) {
  return direction == KeyDirection::Press ? "Press" : "Release";
}
}  // namespace input

namespace ime {
// The fallback covers values cast from numbers outside the enumerators.
std::string_view to_string(ImeLayout layout) {
  switch (layout) {
    case ImeLayout::English: return "English";
    case ImeLayout::Korean: return "Korean";
    case ImeLayout::Japanese: return "Japanese";
  }
  return "English";
}
}  // namespace ime

namespace stream {
namespace {
// Trims and lowercases, so "  High " and "HIGH" both reach the comparisons as "high".
std::string normalise(std::string_view text) { return quillmere_base::ascii::to_lower(quillmere_base::ascii::trim(text)); }
}  // namespace

std::string_view to_string(VideoQualityMode mode) {
  switch (mode) {
    case VideoQualityMode::DataSaver: return "DataSaver";
    case VideoQualityMode::AutoSpeed: return "AutoSpeed";
    case VideoQualityMode::AutoQuality: return "AutoQuality";
    case VideoQualityMode::HighQuality: return "HighQuality";
  }
  return "AutoQuality";
}

std::string_view to_string(AudioQualityPreference preference) {
  switch (preference) {
    case AudioQualityPreference::Auto: return "Auto";
    case AudioQualityPreference::Lossless: return "Lossless";
    case AudioQualityPreference::DataSaver: return "DataSaver";
  }
  return "Auto";
}

std::optional<VideoQualityMode> parse_video_quality_mode(std::string_view text) {
  const std::string w = normalise(text);
  if (w == "data_saver" || w == "datasaver" || w == "saver") return VideoQualityMode::DataSaver;
  if (w == "auto_speed" || w == "autospeed" || w == "speed") return VideoQualityMode::AutoSpeed;
  // The bare word "auto" selects AutoQuality for video, while for audio it selects Auto.
  if (w == "auto_quality" || w == "autoquality" || w == "quality" || w == "auto") return VideoQualityMode::AutoQuality;
  if (w == "high_quality" || w == "highquality" || w == "high") return VideoQualityMode::HighQuality;
  return std::nullopt;
}

std::optional<AudioQualityPreference> parse_audio_quality_preference(std::string_view text) {
  const std::string w = normalise(text);
  if (w == "auto") return AudioQualityPreference::Auto;
  // "pcm" and "adpcm" name the audio encodings, mapped to Lossless and DataSaver.
  if (w == "lossless" || w == "pcm") return AudioQualityPreference::Lossless;
  if (w == "data_saver" || w == "datasaver" || w == "adpcm") return AudioQualityPreference::DataSaver;
  return std::nullopt;
}
}  // namespace stream

}  // namespace quillmere_protocol
