#pragma once
// Input-method commands and state.
#include <cstdint>
#include <string_view>
#include <variant>

namespace quillmere_protocol::ime {

enum class ImeLayout : std::uint8_t { English = 0, Korean = 1, Japanese = 2 };
std::string_view to_string(ImeLayout layout);

struct Toggle {  // the viewer pressed its input-source switch shortcut
  bool operator==(const Toggle&) const = default;
};
struct SwitchTo {
  ImeLayout layout = ImeLayout::English;
  bool operator==(const SwitchTo&) const = default;
};
struct Cycle {  // English → Korean → Japanese → English
  bool operator==(const Cycle&) const = default;
};

// The alternative's position is its wire index.
using ImeCommand = std::variant<Toggle, SwitchTo, Cycle>;

struct ImeStateEvent {
  ImeLayout layout = ImeLayout::English;
  std::uint64_t timestamp_us = 0;  // wall clock since the Unix epoch; 0 before it
  bool operator==(const ImeStateEvent&) const = default;
};

}  // namespace quillmere_protocol::ime
