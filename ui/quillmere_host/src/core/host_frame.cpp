#include "core/host_frame.hpp"

#include <QMetaObject>

#include <cmath>
#include <utility>

#include "frame_growth.hpp"

namespace quillmere_host::core {

void HostFrameModel::contentOverflow(double extent, double bodyHeight, double frameHeight) {
  latest_ = Report{extent, bodyHeight, frameHeight};
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(
      this, [this] { grow(); }, Qt::QueuedConnection);
}

void HostFrameModel::grow() {
  scheduled_ = false;
  const auto report = std::exchange(latest_, std::nullopt);
  if (!report || report->bodyHeight <= 0) return;
  // A frame of another height than the window's: a resize is still on its
  // way, and the overflow measured is not the window's.
  if (std::abs(report->frameHeight - window_.size().height()) > 1) return;
  if (const auto grown = quillmere_ui::grown_size(window_.size(), report->extent, window_.primaryVisibleHeight())) {
    window_.resize(*grown);
  }
}

}  // namespace quillmere_host::core
