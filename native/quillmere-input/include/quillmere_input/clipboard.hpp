#pragma once
// Plain-text clipboard exchange with the viewer. The backend keeps a baseline
// of the clipboard's change count so that text written for the viewer is not
// reported back to it.
//
// Threads: every backend may be used from any thread. SystemClipboard keeps
// its baseline under a mutex, so set_text (the input pipeline) and take_change
// (the media session's poller) see each other's updates whole; take_change
// reads the text without it, so that a slow owner never holds up the viewer's
// text, and drops a read that the viewer's text overtook. The X11 platform
// serves the clipboard from a thread of its own ("quillmere-clipboard") and
// every call waits for that thread's answer; a write runs while a read waits
// for the owner.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere_input {

// The longest clipboard text exchanged with the viewer, in UTF-8 bytes, either way.
inline constexpr std::size_t kMaxClipboardTextBytes = 32'768;

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Adopts the present content as seen, so that it is not reported as a change.
  virtual void reset_baseline() = 0;
  // The text of a change made on the host since the last call, once; none when
  // nothing changed or the new content is not text.
  virtual std::optional<std::string> take_change() = 0;
  // Writes the viewer's text; the write itself is not reported as a change.
  virtual void set_text(const std::string& text) = 0;
};

// The system clipboard as the backend needs it.
class ClipboardPlatform {
 public:
  virtual ~ClipboardPlatform() = default;
  // Rises with every change of the clipboard's owner, ours included.
  virtual std::int64_t change_count() = 0;
  // The clipboard's plain text; none when it holds no text (or no one holds it).
  virtual std::optional<std::string> read_text() = 0;
  // Puts the text on the clipboard; false when that failed. When it returns,
  // change_count() already counts the write.
  virtual bool write_text(const std::string& text) = 0;
};

// The X11 CLIPBOARD selection ($DISPLAY), shared by the whole process.
std::shared_ptr<ClipboardPlatform> host_clipboard_platform();

class SystemClipboard final : public ClipboardBackend {
 public:
  // The baseline starts at the present change count, so copies made before
  // the backend existed are not reported.
  explicit SystemClipboard(std::shared_ptr<ClipboardPlatform> platform = host_clipboard_platform());

  void reset_baseline() override;
  std::optional<std::string> take_change() override;
  void set_text(const std::string& text) override;

 private:
  std::shared_ptr<ClipboardPlatform> platform_;
  std::mutex mutex_;
  std::int64_t baseline_;
};

}  // namespace quillmere_input
