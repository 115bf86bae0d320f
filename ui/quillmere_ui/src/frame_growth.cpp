/*
 * Computes the window size after content overflows, keeping the width and growing the height only.
 */
#include "frame_growth.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere_ui {

std::optional<QSize> grown_size(QSize current, double overflow, std::optional<int> limit) {
  if (overflow <= 0.5 || !limit) return std::nullopt;
  const int wanted = current.height() + static_cast<int>(std::ceil(overflow));
  // Using max as the upper bound keeps it at or above the lower bound. At 1100 with limit 1000,
  // the clamp gives 1100, so the next check returns none.
  const int height = std::clamp(wanted, current.height(), std::max(current.height(), *limit));
  if (height <= current.height()) return std::nullopt;
  return QSize(current.width(), height);
}

}  // namespace quillmere_ui
