/*
 * Reads take a raw pointer and check no bounds, so the caller must have at least 2, 3, 4 or 8
 * bytes left at p. Writes append to the vector most significant byte first. set16 instead
 * overwrites two bytes already present, for example a length field patched in once the body after
 * it is known.
 */
#pragma once
// Big-endian reads and writes for packet codecs.
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere_webrtc::bytes {

// The shift promotes p[0] to int before the cast back to 16 bits, so bytes 0x12, 0x34 give 0x1234.
inline std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
inline std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
// The high 32 bits come from p[0..3] and the low 32 bits from p[4..7].
inline std::uint64_t be64(const std::uint8_t* p) { return static_cast<std::uint64_t>(be32(p)) << 32 | be32(p + 4); }

// Only the low 8 bits of v are kept. put16 and put24 rely on this to drop the higher bits of their
// shifted arguments.
inline void put8(std::vector<std::uint8_t>& out, std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); }
inline void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put8(out, v >> 16);
  put16(out, v);
}
inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v);
}
inline void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}
// out must already hold index at + 1; nothing here grows the vector.
inline void set16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}

}  // namespace quillmere_webrtc::bytes
