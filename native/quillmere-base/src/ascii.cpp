/*
 * ASCII-only helpers for whitespace, trimming, lower-casing and case-blind comparison. Bytes at or
 * above 0x80 are never changed or counted as space, so UTF-8 text passes through untouched.
 */
#include "quillmere_base/ascii.hpp"

#include <algorithm>

namespace quillmere_base::ascii {

// Space, plus tab through carriage return: the C locale's white-space set.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return to_lower(x) == to_lower(y); });
}

}  // namespace quillmere_base::ascii
