#include "core/host_frame.hpp"

#include <cmath>

#include "frame_growth.hpp"

namespace quillmere_host::core {

void HostFrameModel::contentOverflow(double extent, double frameHeight) {
  // Resizing lays the content out again, which reports its overflow again.
  if (growing_ || std::abs(frameHeight - window_.size().height()) > 1) return;
  growing_ = true;
  if (const auto grown = quillmere_ui::grown_size(window_.size(), extent, window_.primaryVisibleHeight())) {
    window_.resize(*grown);
  }
  growing_ = false;
}

}  // namespace quillmere_host::core
