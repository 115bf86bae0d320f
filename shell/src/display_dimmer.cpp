#include "display_dimmer.hpp"

#include "quillmere_base/env.hpp"

namespace quillmere_shell {

DisplayDimmer::DisplayDimmer(std::unique_ptr<DisplayBrightness> displays, Settings& settings)
    : displays_(std::move(displays)), settings_(settings) {}

bool DisplayDimmer::allowed_by_environment() { return quillmere_base::env::switch_on("QUILLMERE_PRIVACY_DIM"); }

void DisplayDimmer::dim() {
  if (!allowed_by_environment() || !displays_) return;
  QVariantMap saved_values = saved();
  for (const QString& display : displays_->active_displays()) {
    if (saved_values.contains(display)) {
      displays_->set_brightness(display, kDimLevel);
      continue;
    }
    const auto now = displays_->brightness(display);
    if (!now || *now <= kThreshold) continue;
    // Saved before the change: a crash right after it can still be repaired.
    saved_values.insert(display, *now);
    store_saved(saved_values);
    displays_->set_brightness(display, kDimLevel);
  }
}

void DisplayDimmer::restore() {
  if (!displays_) {
    store_saved({});
    return;
  }
  QVariantMap pending = saved();
  for (const QString& display : displays_->active_displays()) {
    auto it = pending.find(display);
    if (it == pending.end()) continue;
    if (displays_->set_brightness(display, it.value().toDouble())) pending.erase(it);
  }
  // A display that is not active now (unplugged, switched off) keeps its value
  // until a later restore finds it again; dropping it would leave it dimmed for good.
  store_saved(pending);
}

QVariantMap DisplayDimmer::saved() const {
  QVariantMap values = settings_.group(kPrivacySavedBrightnessKey);
  for (auto it = values.begin(); it != values.end(); ++it) {
    bool number = false;
    const double value = it.value().toDouble(&number);
    if (!number) return {};
    it.value() = value;
  }
  return values;
}

void DisplayDimmer::store_saved(const QVariantMap& values) {
  settings_.set_group(kPrivacySavedBrightnessKey, values);
  settings_.sync();
}

}  // namespace quillmere_shell
