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
  std::lock_guard lock(mutex_);
  std::int64_t count = platform_->change_count();
  if (count == baseline_) return std::nullopt;
  baseline_ = count;
  // A change without text (an image, files) is consumed all the same.
  return platform_->read_text();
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
