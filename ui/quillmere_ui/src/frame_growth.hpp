#pragma once
// The host frame grows the window when a screen's content does not fit: by
// the overflow rounded up, never past the primary display's usable height,
// never shrinking, and one growth at a time.
//
// Threads: the UI's event loop only.
#include <QSize>

#include <optional>

namespace quillmere_ui {

// The new window size for `overflow` pixels of content that do not fit; none
// when the window stays as it is.
std::optional<QSize> grown_size(QSize current, double overflow, std::optional<int> limit);

}  // namespace quillmere_ui
