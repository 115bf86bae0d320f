#pragma once
// A display made to the viewer's measure. On X11 it is a RandR mode on a spare
// output, made primary, with the other outputs placed at its origin so that
// they show the same picture (the mirror). The layout the user had before the
// first mirroring is recorded and put back exactly, the user's own mirroring
// included. Where no spare output exists, creation fails and the caller falls
// back to the physical display.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillmere_base/result.hpp"

namespace quillmere_capture::virtual_display {

struct VirtualMode {
  std::uint32_t width = 0;   // points
  std::uint32_t height = 0;  // points
  bool hidpi = false;        // each point is 2 × 2 pixels

  // The mode for a viewer of w × h pixels at `scale_percent`; none when a side is 0.
  static std::optional<VirtualMode> for_viewer(std::uint32_t width, std::uint32_t height,
                                               std::uint16_t scale_percent);
  std::uint32_t pixel_width() const { return hidpi ? width * 2 : width; }
  std::uint32_t pixel_height() const { return hidpi ? height * 2 : height; }
  bool operator==(const VirtualMode&) const = default;
};

// The message of a refused virtual-display step; the capture error's
// VirtualDisplay variant carries it ("virtual display: {}").
struct VirtualDisplayError {
  std::string message;
  std::string to_string() const { return "virtual display: " + message; }
};

// What the virtual display needs of the display system. Display ids are RandR outputs.
class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  // Claims a spare output able to show a mode up to max_w × max_h pixels; none when there is none.
  virtual std::optional<std::uint32_t> create(std::uint32_t max_width, std::uint32_t max_height) = 0;
  // Gives the display this mode and shows it; false when refused.
  virtual bool set_mode(std::uint32_t display, const VirtualMode& mode) = 0;
  // The mode the display shows now, in pixels (0 × 0 when none).
  virtual std::pair<std::uint32_t, std::uint32_t> current_pixels(std::uint32_t display) = 0;
  virtual void destroy(std::uint32_t display) = 0;
  // Makes the display primary with every other online display at its origin,
  // recording the layout first (only the first time). 0 restores the recorded
  // layout. Returns 0 or the system's error code.
  virtual int mirror_displays_to(std::uint32_t target) = 0;
  virtual bool mirror_intact(std::uint32_t display) = 0;
  virtual std::uint32_t other_online_displays(std::uint32_t display) = 0;
};

// The X11 RandR backend on `x_display` (DISPLAY when absent); none when the
// display cannot be opened or has no RandR 1.3.
std::shared_ptr<DisplayBackend> make_randr_backend(std::optional<std::string> x_display = std::nullopt);

// One virtual display; destroying the handle removes it and puts the layout back.
class VirtualDisplay {
 public:
  [[nodiscard]] static quillmere_base::Result<VirtualDisplay, VirtualDisplayError> create(
      std::shared_ptr<DisplayBackend> backend);
  VirtualDisplay(VirtualDisplay&& other) noexcept;
  VirtualDisplay& operator=(VirtualDisplay&&) = delete;
  ~VirtualDisplay();

  quillmere_base::Result<void, VirtualDisplayError> set_mode(const VirtualMode& mode);
  void unmirror();
  quillmere_base::Result<void, VirtualDisplayError> remirror();
  bool mirror_intact();
  std::uint32_t display_id() const { return display_id_; }
  std::optional<VirtualMode> mode() const { return mode_; }
  bool mirrored() const { return mirrored_; }

 private:
  VirtualDisplay(std::shared_ptr<DisplayBackend> backend, std::uint32_t id) : backend_(std::move(backend)), display_id_(id) {}
  void stop_mirroring();

  std::shared_ptr<DisplayBackend> backend_;
  std::uint32_t display_id_ = 0;
  std::optional<VirtualMode> mode_;
  bool mirrored_ = false;
};

inline constexpr std::uint32_t kMaxPixels = 4096;

}  // namespace quillmere_capture::virtual_display
