/*
 * Sizes a virtual display to a viewer's window and drives a DisplayBackend that creates, resizes,
 * mirrors and destroys it. for_viewer turns viewer pixels and a scale percentage into an even
 * point size, enlarged to a minimum and capped by kMaxPixels. VirtualDisplay owns one backend
 * display id. create makes a kMaxPixels-square display. The first accepted set_mode also mirrors
 * the displays onto it. The destructor stops mirroring before destroying the display. unmirror,
 * remirror and mirror_intact let callers drop and restore mirroring while the last accepted mode
 * is kept for reapplying.
 */
#include "quillmere_capture/virtual_display.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere_base/log.hpp"

namespace quillmere_capture::virtual_display {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::virtual_display"};

// Rounds, clamps into the uint32 range, then clears the low bit so the side is even, with a floor
// of 2. For example, 1279.5 becomes 1280, 3.4 becomes 2, and a negative value becomes 2.
std::uint32_t even_side(double value) {
  const double rounded = std::round(value);  // halves away from zero
  const auto clamped = static_cast<std::uint32_t>(
      std::clamp(rounded, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  return std::max<std::uint32_t>(clamped & ~1u, 2);
}

}  // namespace

std::optional<VirtualMode> VirtualMode::for_viewer(std::uint32_t width, std::uint32_t height,
                                                   std::uint16_t scale_percent) {
  if (width == 0 || height == 0) return std::nullopt;
  // Scales under 100 percent count as 100. At 150 percent or more the mode is marked hidpi.
  const double s = std::max<std::uint16_t>(scale_percent, 100) / 100.0;
  const bool hidpi = s >= 1.5;
  const double pw = width / s, ph = height / s;
  // Enlarges so the long side reaches 1024 points and the short side 640, but never shrinks.
  // Example: 1600x1000 px at 200% gives 800x500 pt, and up = max(1.28, 1.28, 1) = 1.28, so the
  // mode is 1024x640.
  const double up = std::max({1024.0 / std::max(pw, ph), 640.0 / std::min(pw, ph), 1.0});
  // Shrinks only if the long side, at 2 pixels per point when hidpi, would exceed kMaxPixels. It
  // never enlarges.
  const double down = std::min(kMaxPixels / (std::max(pw, ph) * up * (hidpi ? 2.0 : 1.0)), 1.0);
  return VirtualMode{even_side(pw * up * down), even_side(ph * up * down), hidpi};
}

quillmere_base::Result<VirtualDisplay, VirtualDisplayError> VirtualDisplay::create(
    std::shared_ptr<DisplayBackend> backend) {
  // A null backend gives no id and so the same failure as a refused creation.
  auto id = backend ? backend->create(kMaxPixels, kMaxPixels) : std::nullopt;
  if (!id) return quillmere_base::fail(VirtualDisplayError{"CGVirtualDisplay unavailable or creation refused"});
  log.info("virtual display {} created", *id);
  return VirtualDisplay(std::move(backend), *id);
}

// The backend pointer moves out, leaving the source empty so its destructor does nothing.
// mirrored_ is also cleared there.
VirtualDisplay::VirtualDisplay(VirtualDisplay&& other) noexcept
    : backend_(std::move(other.backend_)),
      display_id_(other.display_id_),
      mode_(other.mode_),
      mirrored_(std::exchange(other.mirrored_, false)) {}

VirtualDisplay::~VirtualDisplay() {
  if (!backend_) return;
  stop_mirroring();
  backend_->destroy(display_id_);
  log.info("virtual display {} removed", display_id_);
}

quillmere_base::Result<void, VirtualDisplayError> VirtualDisplay::set_mode(const VirtualMode& mode) {
  // An unchanged mode makes no backend call. mode_ is unset until the first success, so the first
  // call always applies.
  if (mode_ == mode) return {};
  const bool locked = backend_->set_mode(display_id_, mode);
  if (!locked) {
    return quillmere_base::fail(
        VirtualDisplayError{fmt::format("applySettings {}x{} hidpi={} refused", mode.width, mode.height, mode.hidpi)});
  }
  // Mirroring starts once, after the first accepted mode. If it fails, mode_ is left unchanged, so
  // the next call with the same mode tries again.
  if (!mirrored_) {
    if (const int code = backend_->mirror_displays_to(display_id_); code != 0) {
      return quillmere_base::fail(
          VirtualDisplayError{fmt::format("mirroring displays to {}: CGError {}", display_id_, code)});
    }
    mirrored_ = true;
  }
  // Backend pixels are divided by pixels per point, so the log shows the active size in points
  // next to the requested one.
  const auto [pw, ph] = backend_->current_pixels(display_id_);
  const std::uint32_t per_point = mode.hidpi ? 2 : 1;
  log.info("virtual display {} → {}x{} pt (hidpi={}, active={}x{} pt / {}x{} px, locked={})", display_id_, mode.width,
           mode.height, mode.hidpi, pw / per_point, ph / per_point, pw, ph, locked);
  mode_ = mode;
  return {};
}

void VirtualDisplay::stop_mirroring() {
  // The flag is cleared before the call, so a failed restore still leaves the display counted as
  // not mirrored. Failure is only logged, since the destructor calls this.
  mirrored_ = false;
  if (const int code = backend_->mirror_displays_to(0); code != 0) {
    log.warn("restoring display mirroring: CGError {}", code);
  }
}

void VirtualDisplay::unmirror() { stop_mirroring(); }

quillmere_base::Result<void, VirtualDisplayError> VirtualDisplay::remirror() {
  if (const int code = backend_->mirror_displays_to(display_id_); code != 0) {
    return quillmere_base::fail(
        VirtualDisplayError{fmt::format("mirroring displays to {}: CGError {}", display_id_, code)});
  }
  mirrored_ = true;
  // The last accepted mode is reapplied after mirroring resumes. A refusal here is ignored.
  if (mode_) backend_->set_mode(display_id_, *mode_);
  return {};
}

// Reports intact whenever mirroring is not expected, and asks the backend only while mirrored_ is
// set.
bool VirtualDisplay::mirror_intact() { return !mirrored_ || backend_->mirror_intact(display_id_); }

}  // namespace quillmere_capture::virtual_display
