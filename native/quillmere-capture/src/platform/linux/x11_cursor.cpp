// The cursor image from XFixes: premultiplied ARGB, hashed as it comes, and
// un-premultiplied into RGBA for the PNG.
#include <png.h>
#include <xcb/xfixes.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux/x11_connection.hpp"
#include "quillmere_base/env.hpp"
#include "quillmere_capture/cursor.hpp"

namespace quillmere_capture::cursor {
namespace {

// The 64-bit FNV-1a offset basis and prime.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Folds the bytes in order, so chained calls hash their concatenation.
std::uint64_t fnv1a(std::uint64_t hash, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * kFnvPrime;
  return hash;
}

// Hashes the double's bit pattern as little-endian bytes, so the hash does not depend on the
// host's byte order.
std::uint64_t fnv1a_double(std::uint64_t hash, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return fnv1a(hash, le, 8);
}

// One connection for the whole process, opened on first use and again after
// the display changed or the server went away.
struct SharedConnection {
  // Held for a whole qm_cursor_current call, so callers on different threads use the one
  // connection in turn.
  std::mutex mutex;
  // The DISPLAY value the connection was opened for; none when the variable is unset.
  std::optional<std::string> name;
  std::unique_ptr<x11::Connection> conn;
};

SharedConnection& shared() {
  static SharedConnection instance;
  return instance;
}

// Rounds to nearest: channel 100 at alpha 128 gives (25500 + 64) / 128 = 199. The clamp caps a
// channel above alpha at 255, and alpha must not be 0.
std::uint8_t unpremultiply(std::uint32_t channel, std::uint32_t alpha) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (channel * 255 + alpha / 2) / alpha));
}

}  // namespace

// Copies the PNG and frees the C buffer; png stays empty when the hash matched last_hash or
// encoding failed.
std::optional<CursorImage> current_cursor(std::uint64_t last_hash) {
  qm_cursor_info info{};
  if (!qm_cursor_current(last_hash, &info)) return std::nullopt;
  CursorImage image{info.hash, std::nullopt, info.width, info.height, info.hot_x, info.hot_y};
  if (info.png) {
    image.png.emplace(info.png, info.png + info.png_len);
    qm_cursor_free(info.png);
  }
  return image;
}

}  // namespace quillmere_capture::cursor

using namespace quillmere_capture;

// False for no display, no XFixes or an empty cursor; otherwise true, with png null when the hash
// equals last_hash or no PNG could be made.
extern "C" bool qm_cursor_current(std::uint64_t last_hash, qm_cursor_info* out) {
  if (!out) return false;
  auto& shared = cursor::shared();
  std::lock_guard lock(shared.mutex);
  const auto display = quillmere_base::env::var("DISPLAY");
  // Reopens when there is no connection, it broke, or DISPLAY changed since it was opened.
  if (!shared.conn || shared.conn->broken() || shared.name != display) {
    shared.conn = x11::Connection::open(display);
    shared.name = display;
  }
  if (!shared.conn || !shared.conn->has_xfixes()) return false;
  xcb_connection_t* c = shared.conn->get();
  auto reply = detail::xcb_reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
  if (!reply || reply->width == 0 || reply->height == 0) return false;

  const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  const std::size_t count = std::size_t{reply->width} * reply->height;
  // Hash the pixels as little-endian bytes, then the geometry.
  std::uint64_t hash = cursor::kFnvOffset;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(argb[i]), static_cast<std::uint8_t>(argb[i] >> 8),
                                static_cast<std::uint8_t>(argb[i] >> 16), static_cast<std::uint8_t>(argb[i] >> 24)};
    hash = cursor::fnv1a(hash, le, 4);
  }
  const double width = reply->width, height = reply->height, hot_x = reply->xhot, hot_y = reply->yhot;
  // A cursor with the same pixels but another size or hotspot hashes differently.
  for (double v : {width, height, hot_x, hot_y}) hash = cursor::fnv1a_double(hash, v);
  *out = qm_cursor_info{hash, nullptr, 0, width, height, hot_x, hot_y};
  // An unchanged cursor returns only its hash and geometry, with no conversion or encoding.
  if (hash == last_hash) return true;

  std::vector<std::uint8_t> rgba(count * 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t a = argb[i] >> 24;
    std::uint8_t* px = &rgba[i * 4];
    if (a == 0) continue;  // stays 0,0,0,0
    // XFixes packs red in bits 16 to 23; the output is in RGBA byte order.
    px[0] = cursor::unpremultiply((argb[i] >> 16) & 0xff, a);
    px[1] = cursor::unpremultiply((argb[i] >> 8) & 0xff, a);
    px[2] = cursor::unpremultiply(argb[i] & 0xff, a);
    px[3] = static_cast<std::uint8_t>(a);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = reply->width;
  image.height = reply->height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The call with a null buffer only measures the size. A failed encode still returns true, with
  // the hash and geometry set.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) || size == 0) return true;
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(size));
  if (!buffer) return true;
  if (!png_image_write_to_memory(&image, buffer, &size, 0, rgba.data(), 0, nullptr)) {
    std::free(buffer);
    return true;
  }
  out->png = buffer;
  out->png_len = size;
  return true;
}

// Pairs with the malloc in qm_cursor_current.
extern "C" void qm_cursor_free(std::uint8_t* png) { std::free(png); }
