// The argument buffers the UI fills for a call: allocated and grown here so
// that the bridge can free them, zero-filled with one spare byte. Apart from the
// entry points in bridge_generated.cpp so that the argument fuzzer links these
// alone.
#include <cstdlib>
#include <cstring>

#include "quillmere_bridge/abi.h"

uint8_t* bridge_buffer_new(int32_t length) {
  if (length < 0) return nullptr;
  return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(length) + 1, 1));
}

uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  if (new_length < 0 || old_length < 0) return nullptr;
  auto* grown = static_cast<uint8_t*>(std::realloc(buffer, static_cast<size_t>(new_length) + 1));
  if (grown && new_length > old_length)
    std::memset(grown + old_length, 0, static_cast<size_t>(new_length - old_length));
  return grown;
}
