/*
 * Reads environment variables, either copying a value out or treating it as an on/off switch.
 */
#include "quillmere_base/env.hpp"

#include <cstdlib>
#include <cstring>

namespace quillmere_base::env {

std::optional<std::string> var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool switch_on(const char* name) {
  const char* value = std::getenv(name);
  // Unset counts as on; only the exact text "0" switches off, so "00" or "false" stay on.
  return value == nullptr || std::strcmp(value, "0") != 0;
}

}  // namespace quillmere_base::env
