// Every argument buffer the UI could hand over, decoded as the arguments of
// the function the first byte selects: decoding must succeed or fail with a
// text, never read outside the buffer; what decodes must encode to bytes that
// decode again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge/dispatch.hpp"
#include "quillmere_bridge/abi.h"

namespace qb = quillmere_bridge;
namespace bridge = quillmere_host_core::bridge;

namespace {

template <class F>
void decode_as(const std::uint8_t* data, std::int32_t length) {
  auto* buffer = bridge_buffer_new(length);
  if (length) std::memcpy(buffer, data, static_cast<std::size_t>(length));
  bridge::detail::OwnedArguments arguments(bridge::ArgumentBuffer{buffer, length, length});
  const auto args = bridge::detail::decode_arguments<F>(arguments);
  if (!args) {
    if (args.error().empty()) std::abort();
    return;
  }
  // What decoded encodes to bytes that decode again, completely.
  qb::ByteVector again;
  std::apply([&](const auto&... value) { (qb::encode(again, value), ...); }, *args);
  const auto again_length = static_cast<std::int32_t>(again.bytes.size());
  auto* copy = bridge_buffer_new(again_length);
  if (again_length) std::memcpy(copy, again.bytes.data(), again.bytes.size());
  bridge::detail::OwnedArguments reencoded(bridge::ArgumentBuffer{copy, again_length, again_length});
  if (!bridge::detail::decode_arguments<F>(reencoded)) std::abort();
}

template <std::size_t... I>
void decode_selected(std::size_t which, const std::uint8_t* data, std::int32_t length, std::index_sequence<I...>) {
  ((which == I ? (decode_as<qb::FunctionAt<I>>(data, length), 0) : 0), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  decode_selected(data[0] % qb::kFunctionCount, data + 1, static_cast<std::int32_t>(size - 1),
                  std::make_index_sequence<qb::kFunctionCount>{});
  return 0;
}
