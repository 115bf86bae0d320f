#pragma once
// Errors are values: every module defines its own error type whose to_string()
// gives the system's fixed display text, and returns std::expected<T, Error>.
#include <expected>
#include <string>
#include <utility>

namespace quillmere_base {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] constexpr std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// Any error type with a display text.
template <class E>
concept DisplayableError = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};

}  // namespace quillmere_base
