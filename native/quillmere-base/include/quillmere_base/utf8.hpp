#pragma once
// UTF-8 to and from Unicode scalar values.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere_base::utf8 {

// Decodes the sequence at `pos`: its code point and length, or length 0 when
// it is not a valid sequence (overlong forms, surrogates and values past
// U+10FFFF included).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t pos);
void append(std::string& out, char32_t cp);
// Whether the whole text is valid UTF-8 by the rules of `decode`.
bool valid(std::string_view s);

// The code points of a text; each byte that starts no valid sequence becomes U+FFFD.
std::u32string to_u32(std::string_view s);
std::string from_u32(std::u32string_view s);

// Unicode's White_Space characters: the ASCII ones (tab to CR, space), NEL,
// no-break space, the Ogham space mark, the spaces U+2000 to U+200A, the line
// and paragraph separators, the narrow no-break and medium mathematical
// spaces and the ideographic space U+3000.
bool is_white_space(char32_t cp);
// `text` without the white space at either end. Names, e-mails and list
// entries typed or pasted by people carry more than ASCII blanks. Bytes that
// are not valid UTF-8 count as text, so they stop the trimming.
std::string_view trim(std::string_view text);

}  // namespace quillmere_base::utf8
