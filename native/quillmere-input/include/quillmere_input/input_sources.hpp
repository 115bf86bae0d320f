#pragma once
// What key injection and the session-end clean-up need of the input-source
// switcher: the host's current layout and the command that switches it.
#include <expected>

#include <quillmere_protocol/ime.hpp>

#include "quillmere_input/error.hpp"

namespace quillmere_input {

using quillmere_protocol::ime::ImeCommand;
using quillmere_protocol::ime::ImeLayout;
using quillmere_protocol::ime::ImeStateEvent;

class InputSources {
 public:
  virtual ~InputSources() = default;
  // The host's current input source.
  virtual std::expected<ImeLayout, ImeError> current() = 0;
  // Applies a viewer's command and returns the resulting state.
  virtual std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command) = 0;
  // Releases a key that switching pressed and could not release (the session-end clean-up).
  virtual void release_held_keys() {}
};

// Input sources on a host where switching is not available: every call fails
// with ImeError::unsupported().
class NoInputSources final : public InputSources {
 public:
  std::expected<ImeLayout, ImeError> current() override;
  std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command) override;
};

}  // namespace quillmere_input
