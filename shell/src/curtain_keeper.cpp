#include "curtain_keeper.hpp"

#include <QSocketNotifier>
#include <quillmere_x11/xcb.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quillmere_shell {
namespace {

constexpr std::chrono::milliseconds kMinRaiseInterval{50};

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* reply) {
  return {reply, &std::free};
}

}  // namespace

CurtainKeeper::CurtainKeeper() {
  pending_.setSingleShot(true);
  connect(&pending_, &QTimer::timeout, this, [this] { check(); });
}

CurtainKeeper::~CurtainKeeper() { close(); }

void CurtainKeeper::watch(std::vector<xcb_window_t> curtains, std::vector<xcb_window_t> ours) {
  curtains_ = std::move(curtains);
  ours_ = std::move(ours);
  if (!conn_) {
    auto display = quillmere_x11::open_xcb(std::nullopt);
    if (!display) return;
    root_ = display->screen->root;
    conn_ = display->connection.release();
    // Map, configure (restack) and circulate notices of the root's children.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    notifier_ = new QSocketNotifier(xcb_get_file_descriptor(conn_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { read_events(); });
  }
  // A window mapped just before the watch began (this also reads what came meanwhile).
  check();
}

void CurtainKeeper::stop() {
  pending_.stop();
  curtains_.clear();
  ours_.clear();
  close();
}

void CurtainKeeper::close() {
  delete notifier_;
  notifier_ = nullptr;
  if (conn_) xcb_disconnect(conn_);
  conn_ = nullptr;
}

void CurtainKeeper::read_events() {
  if (!conn_) return;
  bool changed = false;
  while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
    switch (event->response_type & 0x7f) {
      case XCB_MAP_NOTIFY:
      case XCB_CONFIGURE_NOTIFY:
      case XCB_CIRCULATE_NOTIFY: changed = true; break;
      default: break;
    }
    std::free(event);
  }
  if (xcb_connection_has_error(conn_)) {
    // The X server went away: there is nothing left to cover.
    close();
    return;
  }
  if (!changed || pending_.isActive()) return;
  const auto since = std::chrono::steady_clock::now() - last_raise_;
  const auto wait = since >= kMinRaiseInterval
                        ? std::chrono::milliseconds(0)
                        : std::chrono::duration_cast<std::chrono::milliseconds>(kMinRaiseInterval - since);
  pending_.start(wait);
}

void CurtainKeeper::check() {
  if (!conn_ || curtains_.empty()) return;
  if (covered()) {
    last_raise_ = std::chrono::steady_clock::now();
    raise();
  }
  // The round trips above may have read notices off the socket into xcb's
  // queue, where the socket notifier never sees them.
  read_events();
}

// The curtains to the top, then the windows that stand above them.
void CurtainKeeper::raise() {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  for (const xcb_window_t window : curtains_) xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  for (const xcb_window_t window : ours_) xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(conn_);
}

// Whether a window that is not ours stands above one of the curtains.
bool CurtainKeeper::covered() {
  auto tree = owned(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
  if (!tree) return false;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());  // bottom to top
  const int count = xcb_query_tree_children_length(tree.get());
  bool above_a_curtain = false;
  for (int i = 0; i < count; ++i) {
    const xcb_window_t window = children[i];
    if (std::ranges::find(curtains_, window) != curtains_.end()) {
      above_a_curtain = true;
    } else if (above_a_curtain && std::ranges::find(ours_, window) == ours_.end()) {
      auto attributes =
          owned(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, window), nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return true;
    }
  }
  return false;
}

}  // namespace quillmere_shell
