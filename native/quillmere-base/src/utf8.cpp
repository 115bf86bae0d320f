/*
 * Strict UTF-8 decoding and encoding. decode reads one sequence and reports length 0 for anything
 * malformed, overlong, a surrogate or above U+10FFFF; valid, to_u32 and trim build on it. to_u32
 * turns each bad byte into U+FFFD, and trim strips Unicode white space from both ends, stopping at
 * malformed bytes.
 */
#include "quillmere_base/utf8.hpp"

#include <algorithm>
#include <iterator>

namespace quillmere_base::utf8 {

// Requires pos < s.size(). Returns the code point and its byte length, or {0, 0}; lead bytes C0
// and C1 are refused because they only form overlong pairs. Example: C3 A9 gives ((0xC3 & 0x1F) <<
// 6) | 0x29 = 0xE9, length 2.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  // The low six bits of the byte i places on, or -1 when that byte is past the end or not of the
  // form 10xxxxxx.
  auto cont = [&](std::size_t i) -> int {
    if (pos + i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 < 0xE0) {
    const int c1 = cont(1);
    if (c1 < 0) return {0, 0};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 < 0xF0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return {0, 0};
    const char32_t cp = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Rejects three-byte forms of values that fit in two bytes, and UTF-16 surrogates.
    if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) return {0, 0};
    return {cp, 3};
  }
  if (b0 >= 0xF0 && b0 < 0xF5) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return {0, 0};
    const char32_t cp = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // Lead byte F4 can still encode values above U+10FFFF, e.g. F4 90 80 80; those are refused.
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
    return {cp, 4};
  }
  return {0, 0};
}

bool valid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t length = decode(s, pos).second;
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const auto [cp, length] = decode(s, pos);
    out.push_back(length ? cp : char32_t{0xFFFD});
    // A bad byte yields one U+FFFD and advances by one byte, so decoding picks up again at the
    // next byte.
    pos += length ? length : 1;
  }
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

bool is_white_space(char32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  constexpr char32_t kOthers[] = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::ranges::find(kOthers, cp) != std::end(kOthers);
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const auto [cp, length] = decode(text, 0);
    if (length == 0 || !is_white_space(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last sequence starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [cp, length] = decode(text, start);
    // Trims only when the sequence found ends exactly at the end of the text; a malformed or cut
    // tail stops trimming. A trailing U+3000 is found by stepping back over its two continuation
    // bytes.
    if (length != text.size() - start || !is_white_space(cp)) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace quillmere_base::utf8
