#pragma once
// UTF-8 to and from Unicode scalar values.
#include <string>
#include <string_view>

namespace quillmere_input {

// Invalid sequences become U+FFFD, one per offending byte.
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);

}  // namespace quillmere_input
