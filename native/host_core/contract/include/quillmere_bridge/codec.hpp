#pragma once
// The bridge's byte codec, shared by both halves: little-endian integers,
// length-prefixed UTF-8 strings and byte lists, optional values behind a
// presence byte, enumerations as 32-bit indices, records as their fields in
// order, stream sinks as the port number in decimal text.
//
// A reader checks every declared length against the bytes that are left
// before it allocates, and remembers the first failure; decoding stops there.
//
// Threads: no shared state; any thread.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "quillmere_base/utf8.hpp"
#include "quillmere_bridge/contract.hpp"

namespace quillmere_bridge {

// Output: anything with append(bytes, count). The native side writes result
// messages into a growing vector; the UI writes arguments into the buffer
// that the native side allocated.
template <class Out>
concept ByteOutput = requires(Out& out, const std::uint8_t* bytes, std::size_t count) { out.append(bytes, count); };

struct ByteVector {
  std::vector<std::uint8_t> bytes;
  void append(const std::uint8_t* data, std::size_t count) {
    const std::size_t at = bytes.size();
    bytes.resize(at + count);
    if (count != 0) std::memcpy(bytes.data() + at, data, count);
  }
};

namespace detail {
template <class Int, ByteOutput Out>
void put_le(Out& out, Int value) {
  using U = std::make_unsigned_t<Int>;
  std::uint8_t bytes[sizeof(Int)];
  auto u = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(Int); ++i) bytes[i] = static_cast<std::uint8_t>(u >> (8 * i));
  out.append(bytes, sizeof(Int));
}
}  // namespace detail

template <class T, ByteOutput Out>
void encode(Out& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t b = value ? 1 : 0;
    out.append(&b, 1);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out.append(&value, 1);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    detail::put_le(out, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::uint8_t>>) {
    detail::put_le(out, static_cast<std::int32_t>(value.size()));
    out.append(reinterpret_cast<const std::uint8_t*>(value.data()), value.size());
  } else if constexpr (std::is_same_v<T, Unit>) {
  } else if constexpr (detail::IsOptional<T>::value) {
    encode(out, value.has_value());
    if (value) encode(out, *value);
  } else if constexpr (detail::IsSink<T>::value) {
    encode(out, std::to_string(value.port));
  } else if constexpr (std::is_enum_v<T>) {
    detail::put_le(out, static_cast<std::int32_t>(value));
  } else {
    std::apply([&](auto... member) { (encode(out, value.*member), ...); }, Record<T>::fields);
  }
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  // Takes `count` bytes, or records "past the end" and returns nothing.
  const std::uint8_t* take(std::size_t count) {
    if (failed()) return nullptr;
    if (count > remaining()) {
      fail("message ends after " + std::to_string(bytes_.size()) + " bytes; " + std::to_string(count) +
           " more needed at offset " + std::to_string(pos_));
      return nullptr;
    }
    const auto* at = bytes_.data() + pos_;
    pos_ += count;
    return at;
  }

  void fail(std::string message) {
    if (!failed()) error_ = std::move(message);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::string error_;
};

namespace detail {
template <class Int>
bool get_le(Reader& in, Int& value) {
  const auto* at = in.take(sizeof(Int));
  if (!at) return false;
  std::make_unsigned_t<Int> u = 0;
  for (std::size_t i = 0; i < sizeof(Int); ++i) u |= static_cast<decltype(u)>(at[i]) << (8 * i);
  value = static_cast<Int>(u);
  return true;
}

template <class Bytes>
bool get_bytes(Reader& in, Bytes& value) {
  std::int32_t length = 0;
  if (!get_le(in, length)) return false;
  if (length <= 0) {
    value.clear();
    return true;
  }
  const auto* at = in.take(static_cast<std::size_t>(length));
  if (!at) return false;
  value.assign(reinterpret_cast<const typename Bytes::value_type*>(at),
               reinterpret_cast<const typename Bytes::value_type*>(at) + length);
  return true;
}
}  // namespace detail

// Reads one value; false (with the reader's error set) on a decoding failure.
template <class T>
bool decode(Reader& in, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    const auto* at = in.take(1);
    if (at) value = *at != 0;
    return at != nullptr;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    const auto* at = in.take(1);
    if (at) value = *at;
    return at != nullptr;
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    return detail::get_le(in, value);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return detail::get_bytes(in, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!detail::get_bytes(in, value)) return false;
    if (!quillmere_base::utf8::valid(value)) {
      in.fail("string is not valid UTF-8");
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, Unit>) {
    return !in.failed();
  } else if constexpr (detail::IsOptional<T>::value) {
    bool present = false;
    if (!decode(in, present)) return false;
    if (!present) {
      value.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!decode(in, inner)) return false;
    value = std::move(inner);
    return true;
  } else if constexpr (detail::IsSink<T>::value) {
    std::string text;
    if (!decode(in, text)) return false;
    std::int64_t port = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc() || ptr != end) {
      in.fail("stream port is not a decimal number");
      return false;
    }
    value.port = port;
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    std::int32_t index = 0;
    if (!detail::get_le(in, index)) return false;
    if (index < 0 || index >= Enumeration<T>::count) {
      in.fail("internal error: entered unreachable code: Invalid variant for " +
              std::string(Enumeration<T>::name) + ": " + std::to_string(index));
      return false;
    }
    value = static_cast<T>(index);
    return true;
  } else {
    return std::apply([&](auto... member) { return (decode(in, value.*member) && ...); }, Record<T>::fields);
  }
}

// ---- result messages: one action byte, then its payload ----

template <class T>
std::vector<std::uint8_t> value_message(const T& value) {
  ByteVector out;
  encode(out, static_cast<std::uint8_t>(Action::Value));
  encode(out, value);
  return std::move(out.bytes);
}

inline std::vector<std::uint8_t> text_message(Action action, const std::string& text) {
  ByteVector out;
  encode(out, static_cast<std::uint8_t>(action));
  encode(out, text);
  return std::move(out.bytes);
}

inline std::vector<std::uint8_t> end_of_stream_message() { return {static_cast<std::uint8_t>(Action::EndOfStream)}; }

}  // namespace quillmere_bridge
