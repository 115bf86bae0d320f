#pragma once
// The round-trip property every decoder's fuzz target checks: whatever decodes
// encodes again, and that encoding decodes to the same value.
#include <cstdlib>

#define QM_FUZZ_CHECK(condition) \
  do {                           \
    if (!(condition)) std::abort(); \
  } while (0)

template <class Value, class Encode, class Decode>
void check_round_trip(const Value& value, Encode encode, Decode decode) {
  const auto bytes = encode(value);
  auto again = decode(bytes);
  QM_FUZZ_CHECK(again.has_value());
  QM_FUZZ_CHECK(*again == value);
  QM_FUZZ_CHECK(encode(*again) == bytes);  // the encoding is canonical
}
