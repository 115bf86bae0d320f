// The change-count baseline between the viewer's clipboard and the host's.
#include "quillmere_input/clipboard.hpp"

#include <quillmere_base/log.hpp>

namespace quillmere_input {

namespace {
const quillmere_base::log::Logger log{"quillmere_input::clipboard"};
}

SystemClipboard::SystemClipboard(std::shared_ptr<ClipboardPlatform> platform)
    : platform_(std::move(platform)), baseline_(platform_->change_count()) {}

void SystemClipboard::reset_baseline() {
  std::lock_guard lock(mutex_);
  baseline_ = platform_->change_count();
}

std::optional<std::string> SystemClipboard::take_change() {
  std::int64_t seen;
  std::int64_t count;
  {
    std::lock_guard lock(mutex_);
    seen = baseline_;
    count = platform_->change_count();
    if (count == seen) return std::nullopt;
  }
  // Read without the lock: a slow owner may keep the read waiting for a
  // second, and the viewer's text (set_text, on the input pipeline) must not
  // wait for it.
  auto text = platform_->read_text();
  std::lock_guard lock(mutex_);
  // The viewer's text, a reset or another poll moved the baseline during the
  // read: what was read may be the content the viewer's text replaced, or the
  // viewer's own text, and the new baseline already covers this change.
  if (baseline_ != seen) return std::nullopt;
  // A copy made during the read is above `count` and reported by the next poll.
  baseline_ = count;
  // A change without text (an image, files) is consumed all the same.
  return text;
}

void SystemClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!platform_->write_text(text)) {
    log.warn("clipboard write failed");
    return;
  }
  baseline_ = platform_->change_count();
}

}  // namespace quillmere_input
