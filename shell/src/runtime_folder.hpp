#pragma once
// The folder for the executable's sockets (the sign-in callback, the running
// instance): $XDG_RUNTIME_DIR/quillmere when $XDG_RUNTIME_DIR is this user's
// own (owned by the user, not a symbolic link, mode 0700), else the state
// folder ($XDG_STATE_HOME/quillmere). A runtime folder others can write to
// would let another local user put a socket of theirs where we listen, and
// receive the sign-in callback. The quillmere folder is made (or tightened
// to) 0700 and must belong to the user; none when no folder qualifies or
// HOME is unset.
//
// Threads: any thread.
#include <filesystem>
#include <optional>

namespace quillmere_shell {

std::optional<std::filesystem::path> private_runtime_folder();

}  // namespace quillmere_shell
