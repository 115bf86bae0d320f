#pragma once
// Turns every active display down to a minimum while the privacy curtain is
// up, and back afterwards. What it replaces is written to the settings before
// each change, so a run that ends while dimmed is repaired at the next start.
//
// Threads: main thread.
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <vector>

#include "settings.hpp"

namespace quillmere_shell {

// The displays' brightness, keyed by output name ("HDMI-1").
class DisplayBrightness {
 public:
  virtual ~DisplayBrightness() = default;
  // Active displays in the system's order.
  virtual std::vector<QString> active_displays() = 0;
  // 0..1, or none when it cannot be read.
  virtual std::optional<double> brightness(const QString& display) = 0;
  virtual bool set_brightness(const QString& display, double value) = 0;
};

// RandR gamma ramps on the X display in $DISPLAY; none without one. Brightness
// is the ramp's top value; a display is dimmed by scaling its ramp, and the
// ramp it had is put back exactly when it is restored in the same run.
std::unique_ptr<DisplayBrightness> make_randr_gamma_brightness();

class DisplayDimmer {
 public:
  static constexpr float kDimLevel = 0.03f;
  static constexpr double kThreshold = 0.035;

  // Without `displays` nothing is dimmed and restore only clears the saved values.
  DisplayDimmer(std::unique_ptr<DisplayBrightness> displays, Settings& settings);

  // Off exactly when QUILLMERE_PRIVACY_DIM is "0".
  static bool allowed_by_environment();

  void dim();
  void restore();
  // The saved values: a dictionary of numbers, else empty.
  QVariantMap saved() const;

 private:
  void store_saved(const QVariantMap& values);
  std::unique_ptr<DisplayBrightness> displays_;
  Settings& settings_;
};

}  // namespace quillmere_shell
