#pragma once
// The host's input-source commands and session-end clean-up, as the input
// pipeline's default handlers call them.
//
// Threads: callable from any thread; input-source work runs on the input-source
// dispatcher and the caller waits for it.
#include <expected>
#include <memory>

#include "quillmere_input/error.hpp"
#include "quillmere_input/input_sources.hpp"

namespace quillmere_input {

// The process-wide input sources the host injector switches.
std::shared_ptr<InputSources> host_input_sources();

// Applies a viewer's input-source command on the host.
std::expected<ImeStateEvent, ImeError> handle_ime_command(const ImeCommand& command);

// Releases what the viewer still holds and returns the host from Korean to English.
void handle_session_end();

}  // namespace quillmere_input
