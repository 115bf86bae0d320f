#pragma once
// Plain-text clipboard exchange with the viewer. The backend keeps a baseline
// so that text written for the viewer is not reported back to it.
#include <optional>
#include <string>

namespace quillmere_input {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Forgets any change made so far.
  virtual void reset_baseline() = 0;
  // The text of a change made on the host since the last call, once.
  virtual std::optional<std::string> take_change() = 0;
  // Writes the viewer's text; the write itself is not reported as a change.
  virtual void set_text(const std::string& text) = 0;
};

}  // namespace quillmere_input
