#pragma once
// ASCII text rules of protocols and settings (headers, directives, keywords):
// locale-independent, bytes >= 0x80 left as they are.
#include <string>
#include <string_view>

namespace quillmere_base::ascii {

// Space, tab, LF, VT, FF, CR.
bool is_space(char c);
std::string_view trim(std::string_view text);
char to_lower(char c);
std::string to_lower(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quillmere_base::ascii
