// Input sources as XKB keyboard groups: the layouts come from the server's
// rules names (_XKB_RULES_NAMES on the root window, the names setxkbmap and
// the desktop set), the current group from the keyboard state, and a switch
// locks the group.
#include <X11/Xatom.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <mutex>

#include "quillmere_input/xkb_groups.hpp"
#include "quillmere_x11/connection.hpp"
#include "shortcut_key.hpp"

namespace quillmere_input::ime {
namespace {

struct LayoutId {
  std::string_view layout;
  std::string_view id;
};
constexpr LayoutId kLayoutIds[] = {
    {"us", kEnglishSourceId},
    {"kr", kKoreanSourceId},
    {"jp", kJapaneseSourceId},
};

std::string source_id_of_layout(const std::string& layout) {
  for (const auto& known : kLayoutIds) {
    if (layout == known.layout) return std::string(known.id);
  }
  return layout;
}

class XkbInputSources final : public InputSourcePlatform {
 public:
  XkbInputSources(std::shared_ptr<XkbGroupCalls> groups, std::shared_ptr<EventBackend> keys)
      : groups_(std::move(groups)), keys_(std::move(keys)) {}

  std::optional<std::string> current_source_id() override {
    auto layouts = groups_->group_layouts();
    auto group = groups_->current_group();
    if (!layouts || !group || *group < 0 || static_cast<std::size_t>(*group) >= layouts->size()) return std::nullopt;
    return source_id_of_layout((*layouts)[static_cast<std::size_t>(*group)]);
  }

  std::expected<void, ImeError> select_source(std::string_view id) override {
    auto layouts = groups_->group_layouts().value_or(std::vector<std::string>{});
    auto found = std::find_if(layouts.begin(), layouts.end(),
                              [&](const std::string& layout) { return source_id_of_layout(layout) == id; });
    if (found == layouts.end()) return std::unexpected(ImeError::source_not_found(std::string(id)));
    // X answers a refused lock with a bare failure: -1 stands for its status.
    if (!groups_->lock_group(static_cast<int>(found - layouts.begin()))) {
      return std::unexpected(ImeError::select_failed(-1));
    }
    return {};
  }

  std::expected<void, ImeError> post_shortcut_key(std::uint16_t key_code, std::uint64_t flags, bool down) override {
    return quillmere_input::post_shortcut_key(*keys_, key_code, flags, down);
  }

 private:
  std::shared_ptr<XkbGroupCalls> groups_;
  std::shared_ptr<EventBackend> keys_;
};

class X11XkbGroups final : public XkbGroupCalls {
 public:
  explicit X11XkbGroups(std::optional<std::string> display) : x_(std::move(display)) {}

  std::optional<std::vector<std::string>> group_layouts() override {
    std::lock_guard lock(mutex_);
    if (!x_.open()) return std::nullopt;
    auto layouts = read_layouts();
    x_.close_if_lost();
    return layouts;
  }

  std::optional<int> current_group() override {
    std::lock_guard lock(mutex_);
    if (!x_.open()) return std::nullopt;
    XkbStateRec state{};
    const bool read = XkbGetState(x_.get(), XkbUseCoreKbd, &state) == Success && !x_.lost();
    x_.close_if_lost();
    if (!read) return std::nullopt;
    return static_cast<int>(state.group);
  }

  bool lock_group(int group) override {
    std::lock_guard lock(mutex_);
    if (!x_.open()) return false;
    bool sent = XkbLockGroup(x_.get(), XkbUseCoreKbd, static_cast<unsigned>(group)) == True;
    // A round trip, so that the next read of the state sees the lock applied.
    XSync(x_.get(), False);
    sent = sent && !x_.lost();
    x_.close_if_lost();
    return sent;
  }

 private:
  // The rules names are five NUL-terminated strings: rules, model, layouts,
  // variants, options; the layouts are comma-separated, one per group.
  std::optional<std::vector<std::string>> read_layouts() {
    Display* display = x_.get();
    const Atom names = XInternAtom(display, "_XKB_RULES_NAMES", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), names, 0, 1024, False, XA_STRING,
                                          &type, &format, &count, &after, &data);
    if (status != Success || !data || type != XA_STRING || format != 8) {
      if (data) XFree(data);
      return std::nullopt;
    }
    const std::string text(reinterpret_cast<const char*>(data), count);
    XFree(data);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start <= text.size() && fields.size() < 3;) {
      const auto end = std::min(text.find('\0', start), text.size());
      fields.push_back(std::string_view(text).substr(start, end - start));
      start = end + 1;
    }
    if (fields.size() < 3 || fields[2].empty()) return std::nullopt;
    std::vector<std::string> layouts;
    for (std::size_t start = 0;;) {
      const auto comma = fields[2].find(',', start);
      layouts.emplace_back(fields[2].substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return layouts;
  }

  std::mutex mutex_;
  quillmere_x11::Connection x_;
};

}  // namespace

std::shared_ptr<XkbGroupCalls> make_x11_xkb_groups(std::optional<std::string> display) {
  return std::make_shared<X11XkbGroups>(std::move(display));
}

std::shared_ptr<InputSourcePlatform> make_xkb_input_sources(std::shared_ptr<XkbGroupCalls> groups,
                                                            std::shared_ptr<EventBackend> keys) {
  return std::make_shared<XkbInputSources>(std::move(groups), std::move(keys));
}

}  // namespace quillmere_input::ime
