#pragma once
// The compact binary encoding shared with the viewer: unsigned LEB128 varints
// (zigzag for signed values), bools and option tags as one byte, enumerations
// as their variant index followed by the payload, records as their fields in
// order, strings and byte lists as a varint length then the bytes.
//
// Decoding reads from the front and leaves trailing bytes unread. It checks
// every declared length against the bytes left before it allocates, so no
// input can make it allocate more than the input's own size.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere_protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct DecodeError {
  enum class Kind : std::uint8_t {
    UnexpectedEnd,   // the input ended before the value did
    BadVarint,       // too many bytes, or bits beyond the type's width
    BadBool,         // a bool byte other than 0 or 1
    BadOption,       // an option byte other than 0 or 1
    UnknownVariant,  // a variant index beyond the enumeration's last
    BadUtf8,         // string bytes that are not UTF-8
  };
  Kind kind;
  std::string to_string() const;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}
  void byte(std::uint8_t value) { out_.push_back(value); }
  void boolean(bool value) { out_.push_back(value ? 1 : 0); }
  void varint(std::uint64_t value);
  void zigzag(std::int32_t value);
  void bytes(ByteView value);
  void text(std::string_view value);
  void index(std::uint32_t variant) { varint(variant); }

 private:
  Bytes& out_;
};

class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  std::size_t consumed() const { return pos_; }

  Decoded<std::uint8_t> byte();
  Decoded<bool> boolean();
  Decoded<bool> option_present();
  Decoded<std::uint16_t> u16();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<std::int32_t> zigzag();
  Decoded<Bytes> bytes();
  Decoded<std::string> text();
  // A variant index no greater than `last`.
  Decoded<std::uint32_t> index(std::uint32_t last);

 private:
  Decoded<std::uint64_t> varint(int max_bytes, std::uint8_t last_byte_max);
  Decoded<ByteView> length_prefixed();
  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace quillmere_protocol
