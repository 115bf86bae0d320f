/*
 * Implements the writer and reader for the compact encoding. Writer only appends to the caller's
 * byte list, while Reader walks a view with a position that grows as values are read. Every
 * fixed-width integer goes through one bounded varint routine that limits both byte count and top
 * bits. Zigzag and index build on u32, and bytes and text build on a length-prefixed view checked
 * against the remaining input.
 */
#include "quillmere_protocol/codec.hpp"

#include "quillmere_base/try.hpp"
#include "quillmere_base/utf8.hpp"

namespace quillmere_protocol {

std::string DecodeError::to_string() const {
  switch (kind) {
    case Kind::UnexpectedEnd: return "unexpected end of input";
    case Kind::BadVarint: return "malformed varint";
    case Kind::BadBool: return "invalid bool byte";
    case Kind::BadOption: return "invalid option byte";
    case Kind::UnknownVariant: return "unknown variant index";
    case Kind::BadUtf8: return "text is not valid UTF-8";
  }
  return "unknown decode error";
}

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; for
// example, 300 becomes AC 02.
void Writer::varint(std::uint64_t value) {
  while (value >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(value));
}

void Writer::zigzag(std::int32_t value) {
  // Maps 0, -1, 1, -2 to 0, 1, 2, 3. For negative values, value >> 31 is all ones, which flips the
  // shifted bits.
  const auto bits = static_cast<std::uint32_t>(value);
  varint((bits << 1) ^ static_cast<std::uint32_t>(value >> 31));
}

void Writer::bytes(ByteView value) {
  varint(value.size());
  out_.insert(out_.end(), value.begin(), value.end());
}

void Writer::text(std::string_view value) {
  bytes(ByteView(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
}

namespace {
std::unexpected<DecodeError> error(DecodeError::Kind kind) { return std::unexpected(DecodeError{kind}); }
}  // namespace

Decoded<std::uint8_t> Reader::byte() {
  if (pos_ >= in_.size()) return error(DecodeError::Kind::UnexpectedEnd);
  return in_[pos_++];
}

Decoded<bool> Reader::boolean() {
  QM_TRY(auto value, byte());
  if (value > 1) return error(DecodeError::Kind::BadBool);
  return value == 1;
}

Decoded<bool> Reader::option_present() {
  QM_TRY(auto value, byte());
  if (value > 1) return error(DecodeError::Kind::BadOption);
  return value == 1;
}

// Reads at most `max_bytes`; the last allowed byte must not continue and may
// carry no bits beyond the type's width (it is at most `last_byte_max`).
// Over-long forms within the byte limit are accepted.
Decoded<std::uint64_t> Reader::varint(int max_bytes, std::uint8_t last_byte_max) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    QM_TRY(auto b, byte());
    // With the limits used below, u16 allows 7 + 7 + 2 bits (last byte at most 0x03), u32 allows
    // 28 + 4 (at most 0x0F) and u64 allows 63 + 1 (at most 0x01). Every limit is below 0x80, so
    // the last byte can never set a continuation bit.
    if (i == max_bytes - 1) {
      if (b > last_byte_max) return error(DecodeError::Kind::BadVarint);
      return value | (static_cast<std::uint64_t>(b) << (7 * i));
    }
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return error(DecodeError::Kind::BadVarint);
}

Decoded<std::uint16_t> Reader::u16() {
  QM_TRY(auto v, varint(3, 0x03));
  return static_cast<std::uint16_t>(v);
}

Decoded<std::uint32_t> Reader::u32() {
  QM_TRY(auto v, varint(5, 0x0F));
  return static_cast<std::uint32_t>(v);
}

Decoded<std::uint64_t> Reader::u64() { return varint(10, 0x01); }

Decoded<std::int32_t> Reader::zigzag() {
  QM_TRY(auto v, u32());
  // ~(v & 1) + 1 is 0 for even v and all ones for odd v, which undoes Writer::zigzag; for example,
  // 3 gives 1 ^ all ones = -2.
  return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1));
}

Decoded<ByteView> Reader::length_prefixed() {
  QM_TRY(auto length, u64());
  // The declared length is read as a u64 and compared with the bytes left before any copy, so an
  // oversized length fails as UnexpectedEnd without allocating.
  if (length > in_.size() - pos_) return error(DecodeError::Kind::UnexpectedEnd);
  ByteView view = in_.subspan(pos_, static_cast<std::size_t>(length));
  pos_ += view.size();
  return view;
}

Decoded<Bytes> Reader::bytes() {
  QM_TRY(auto view, length_prefixed());
  return Bytes(view.begin(), view.end());
}

Decoded<std::string> Reader::text() {
  QM_TRY(auto view, length_prefixed());
  std::string value(reinterpret_cast<const char*>(view.data()), view.size());
  if (!quillmere_base::utf8::valid(value)) return error(DecodeError::Kind::BadUtf8);
  return value;
}

Decoded<std::uint32_t> Reader::index(std::uint32_t last) {
  QM_TRY(auto v, u32());
  if (v > last) return error(DecodeError::Kind::UnknownVariant);
  return v;
}

}  // namespace quillmere_protocol
