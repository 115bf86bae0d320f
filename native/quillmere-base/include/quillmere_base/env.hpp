#pragma once
// Environment switches and values. A feature switch is off only when its
// variable is exactly "0"; unset, empty or any other text leaves it on.
#include <optional>
#include <string>

namespace quillmere_base::env {

// The variable's value, or none when it is unset.
std::optional<std::string> var(const char* name);

// True unless the variable is exactly "0".
bool switch_on(const char* name);

}  // namespace quillmere_base::env
