#pragma once
// Reads an XWD image: the form in which Xvfb -fbdir keeps its framebuffer,
// pointer included.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace quillmere_test {

// A true-colour ZPixmap of 32 bits per pixel with 8 bits a channel (what
// Xvfb writes at depth 24).
class XwdImage {
 public:
  // Nothing when the file is missing, short or of another format.
  static std::optional<XwdImage> read(const std::filesystem::path& file);

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t rgb(int x, int y) const;  // 0xRRGGBB

 private:
  int width_ = 0, height_ = 0;
  std::size_t bytes_per_line_ = 0;
  bool msb_first_ = false;
  std::uint32_t red_mask_ = 0, green_mask_ = 0, blue_mask_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace quillmere_test
