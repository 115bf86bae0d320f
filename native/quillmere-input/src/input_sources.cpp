#include "quillmere_input/input_sources.hpp"

namespace quillmere_input {

std::expected<ImeLayout, ImeError> NoInputSources::current() { return std::unexpected(ImeError::unsupported()); }

std::expected<ImeStateEvent, ImeError> NoInputSources::handle_ime_command(const ImeCommand&) {
  return std::unexpected(ImeError::unsupported());
}

}  // namespace quillmere_input
