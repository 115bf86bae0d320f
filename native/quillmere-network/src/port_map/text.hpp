#pragma once
// Small text helpers shared by the router protocols' parsers.
#include <charconv>
#include <optional>
#include <string_view>

#include "quillmere_base/ascii.hpp"

namespace quillmere_network::port_map::text {

using quillmere_base::ascii::equals_ignoring_case;
using quillmere_base::ascii::is_space;
using quillmere_base::ascii::trim;

// An unsigned number in the given base with an optional leading "+"; none when
// empty, malformed or too large for T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, int base = 10, bool allow_plus = true) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Calls f(line) for each line (split at LF, one trailing CR removed) until f returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
  }
}

}  // namespace quillmere_network::port_map::text
