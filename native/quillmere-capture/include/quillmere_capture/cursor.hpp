#pragma once
// The system cursor's image for viewers that draw the pointer themselves: its
// PNG, size and hot spot, and a hash that tells whether it changed. The PNG is
// made only when the hash differs from the one the caller last sent, so an
// unchanged cursor costs a hash and no encoding. On X11 the image comes from
// XFixes; X has one scale, so points are pixels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere_capture::cursor {

struct CursorImage {
  std::uint64_t hash = 0;  // FNV-1a 64 of the pixels, then width, height and hot spot
  std::optional<std::vector<std::uint8_t>> png;  // only when `hash` differs from the caller's last hash
  double width = 0, height = 0;  // points
  double hot_x = 0, hot_y = 0;   // from the image's top-left corner
};

// The cursor of the X display named by $DISPLAY; none when there is no cursor image.
std::optional<CursorImage> current_cursor(std::uint64_t last_hash);

}  // namespace quillmere_capture::cursor

extern "C" {

// The plain native layout behind current_cursor.
struct qm_cursor_info {
  std::uint64_t hash;
  std::uint8_t* png;  // allocated with malloc, or null; release with qm_cursor_free
  std::size_t png_len;
  double width, height, hot_x, hot_y;
};

// True when `out` was filled.
bool qm_cursor_current(std::uint64_t last_hash, qm_cursor_info* out);
void qm_cursor_free(std::uint8_t* png);
}
