// Screen capture on X11: the chosen RandR output is grabbed through MIT-SHM
// when the capture thread that drives the backend asks for a frame; while a
// viewer watches, the backend follows what changes on the screen (Damage, the
// pointer) so that the thread asks only then. The pointer is composited from
// the XFixes cursor image, and the host's own top-level windows (by
// _NET_WM_PID) are blacked out. While a privacy curtain is up, the frame is
// composed from the windows beneath it instead.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/linux/x11_changes.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_curtain.hpp"
#include "quillmere_base/env.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_capture/screen.hpp"
#include "quillmere_protocol/latency.hpp"

namespace quillmere_capture::screen {
namespace {

using quillmere_base::Clock;
using quillmere_base::fail;

const quillmere_base::log::Logger log{"quillmere_capture::screen"};

constexpr int kRetargetAttempts = 30;
constexpr auto kRetargetPause = std::chrono::milliseconds(100);
// Segments of the output's size: one at the encoder, the newest frame waiting
// for it and one being grabbed; older queued frames give theirs back.
//
// Their number is fixed because the X server maps a segment's pages into its
// own memory the first time it writes them, a fault per page, and serves no
// client meanwhile: the first grab into a new 1920×1080 segment held the
// server 23–38 ms (later grabs 0.3–0.6 ms), 150–240 ms while the whole screen
// changed under load. A pool that grew whenever the encoder fell behind, as it
// does when the whole screen changes, stalled every X client and the stream.
constexpr std::size_t kSurfaces = 3;

// A shared-memory segment the X server writes a grab into. Created with mode
// 0600 and marked for removal as soon as both sides are attached, so it
// vanishes with the last user even if the process dies.
class ShmSurface final : public Surface {
 public:
  ShmSurface(std::uint8_t* memory, std::uint32_t width, std::uint32_t height)
      : memory_(memory), width_(width), height_(height) {}
  ~ShmSurface() override { shmdt(memory_); }
  const std::uint8_t* pixels() const override { return memory_; }
  std::uint8_t* mutable_pixels() const { return memory_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  std::uint32_t stride() const override { return width_ * 4; }

 private:
  std::uint8_t* memory_;
  std::uint32_t width_, height_;
};

struct PoolEntry {
  std::shared_ptr<ShmSurface> surface;
  xcb_shm_seg_t segment = 0;
};

struct Rect {
  std::int32_t x, y, width, height;
};

// Blends a premultiplied ARGB cursor image onto a BGRA frame.
void composite_cursor(std::uint8_t* frame, std::uint32_t frame_w, std::uint32_t frame_h, const std::uint32_t* cursor,
                      std::int32_t cursor_w, std::int32_t cursor_h, std::int32_t left, std::int32_t top) {
  for (std::int32_t cy = 0; cy < cursor_h; ++cy) {
    const std::int32_t fy = top + cy;
    if (fy < 0 || fy >= static_cast<std::int32_t>(frame_h)) continue;
    for (std::int32_t cx = 0; cx < cursor_w; ++cx) {
      const std::int32_t fx = left + cx;
      if (fx < 0 || fx >= static_cast<std::int32_t>(frame_w)) continue;
      const std::uint32_t argb = cursor[cy * cursor_w + cx];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* px = frame + (static_cast<std::size_t>(fy) * frame_w + fx) * 4;
      const std::uint32_t keep = 255 - alpha;
      px[0] = static_cast<std::uint8_t>((argb & 0xff) + (px[0] * keep + 127) / 255);
      px[1] = static_cast<std::uint8_t>(((argb >> 8) & 0xff) + (px[1] * keep + 127) / 255);
      px[2] = static_cast<std::uint8_t>(((argb >> 16) & 0xff) + (px[2] * keep + 127) / 255);
    }
  }
}

class X11CaptureBackend final : public CaptureBackend {
 public:
  X11CaptureBackend(std::optional<std::string> x_display, std::shared_ptr<Clock> clock)
      : x_display_(std::move(x_display)), clock_(std::move(clock)) {}

  ~X11CaptureBackend() override { (void)stop(); }

  Result<void, CaptureError> check_permission() override {
    return check_screen_recording_permission(x_display_);
  }

  Result<void, CaptureError> start(const CaptureSettings& settings, std::shared_ptr<FrameQueue> frames) override {
    if (!ensure_connection()) return fail(CaptureError::no_display());
    if (!conn_->has_shm()) return fail(CaptureError::start("the X server has no MIT-SHM extension"));
    const xcb_screen_t* screen = conn_->screen();
    if (screen->root_depth != 24 && screen->root_depth != 32) {
      return fail(CaptureError::start("unsupported X screen depth " + std::to_string(screen->root_depth)));
    }
    std::string error;
    auto outputs = x11::list_outputs(*conn_, &error);
    if (!outputs) {
      drop_connection();
      return fail(CaptureError::start("RandR screen resources: " + error));
    }
    const x11::Output* wanted = find(*outputs, display_);
    if (!wanted) return fail(CaptureError::no_display());
    const x11::Output* main = x11::main_output(*outputs);
    log.info("capturing display {} ({}x{}, main={}, {} available)", wanted->id, wanted->width, wanted->height,
             wanted == main, outputs->size());
    output_ = *wanted;
    if (conn_->has_randr()) {
      xcb_randr_select_input(conn_->get(), conn_->root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    }
    scan_own_windows();
    settings_ = settings;
    frames_ = std::move(frames);
    stopped_ = false;
    streaming_ = true;
    changed_ = true;
    outputs_changed_ = false;
    if (watched_) watch_screen();
    return {};
  }

  Result<void, CaptureError> stop() override {
    if (!streaming_) return {};
    streaming_ = false;
    frames_.reset();
    release_pool();
    // A new stream opens a new connection: after a lost X server the old one is dead anyway.
    drop_connection();
    return {};
  }

  Result<void, CaptureError> resize(std::uint32_t width, std::uint32_t height) override {
    if (!streaming_) return fail(CaptureError::start("resize before start"));
    settings_.width = width;
    settings_.height = height;
    changed_ = true;
    return {};
  }

  Result<void, CaptureError> retarget(std::optional<DisplayId> display, std::uint32_t width,
                                      std::uint32_t height) override {
    std::optional<x11::Output> found;
    for (int attempt = 0; attempt < kRetargetAttempts && !found; ++attempt) {
      if (!ensure_connection()) return fail(CaptureError::start("RandR screen resources: cannot open the X display"));
      std::string error;
      auto outputs = x11::list_outputs(*conn_, &error);
      if (!outputs) return fail(CaptureError::start("RandR screen resources: " + error));
      if (const x11::Output* out = find(*outputs, display)) {
        found = *out;
      } else {
        clock_->sleep_for(kRetargetPause);
      }
    }
    if (!found) return fail(CaptureError::no_display());
    if (!streaming_) return fail(CaptureError::start("retarget before start"));
    if (watched_) watch_screen();  // again when the connection was opened again
    output_ = *found;
    scan_own_windows();
    log.info("capturing display {} (excluded_self={})", output_.id, excluded_self_);
    display_ = display;
    stopped_ = false;
    return resize(width, height);
  }

  Result<bool, CaptureError> refresh_content_filter() override {
    if (!streaming_) return false;
    std::string error;
    auto outputs = x11::list_outputs(*conn_, &error);
    if (!outputs) return fail(CaptureError::start("RandR screen resources: " + error));
    if (!find(*outputs, display_)) return fail(CaptureError::no_display());
    scan_own_windows();
    changed_ = true;  // the host's windows to black out may be others now
    log.info("ScreenCaptureKit content filter refreshed (excluded_self={})", excluded_self_);
    return excluded_self_;
  }

  bool is_stopped() const override { return !streaming_ || stopped_; }
  CaptureSettings& settings() override { return settings_; }
  void set_display(std::optional<DisplayId> display) override { display_ = display; }
  bool excluded_self() const override { return excluded_self_; }

  void set_watched(bool watched) override {
    if (watched == watched_) return;
    watched_ = watched;
    if (!streaming_ || !conn_ || conn_->broken()) return;
    if (watched) {
      watch_screen();
    } else {
      unwatch_screen();
    }
  }

  bool take_changes() override {
    if (!streaming_ || stopped_) return false;
    handle_events();  // also while unwatched: a lost server or display stops the stream
    if (stopped_ || !watched_) return false;
    if (!changes_) return true;  // without Damage every frame may differ
    // The pointer is followed only while it is drawn.
    if (changes_->following_pointer() != settings_.shows_cursor) changes_->follow(settings_.shows_cursor);
    return std::exchange(changed_, false);
  }

  bool grab() override {
    if (!streaming_ || stopped_) return false;
    return grab_frame();
  }

  void wait_until(Clock::TimePoint deadline, std::stop_token stop, int wake_fd) override {
    if (stop.stop_requested()) return;
    pollfd fds[2];
    nfds_t count = 0;
    if (streaming_ && !stopped_ && conn_ && !conn_->broken()) {
      // Events xcb already read (while it waited for a reply) leave nothing
      // on the socket to wake the poll: take them first.
      while (xcb_generic_event_t* event = xcb_poll_for_queued_event(conn_->get())) handle_event(event);
      if (changed_ && watched_) return;
      xcb_flush(conn_->get());  // what handling the events asked of the server
      fds[count++] = {xcb_get_file_descriptor(conn_->get()), POLLIN, 0};
    }
    const nfds_t wake = count;
    if (wake_fd >= 0) fds[count++] = {wake_fd, POLLIN, 0};
    timespec timeout{};
    const timespec* limit = nullptr;
    if (deadline != Clock::TimePoint::max()) {
      const auto left = std::max(deadline - clock_->now(), Clock::Duration::zero());
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      timeout.tv_sec = static_cast<time_t>(seconds.count());
      timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
      limit = &timeout;
    }
    if (ppoll(fds, count, limit, nullptr) > 0 && wake_fd >= 0 && (fds[wake].revents & POLLIN)) {
      std::uint64_t notices = 0;
      (void)!read(wake_fd, &notices, sizeof notices);
    }
  }

 private:
  bool ensure_connection() {
    if (conn_ && !conn_->broken()) return true;
    release_pool();
    curtain_.reset();
    changes_.reset();
    conn_ = x11::Connection::open(x_display_);
    if (!conn_) return false;
    curtain_atom_ = x11::curtain_atom(*conn_);
    std::string no_damage;
    changes_ = x11::ScreenChanges::create(*conn_, curtain_atom_, &no_damage);
    if (!changes_) log.warn("every frame is grabbed, changed or not: {}", no_damage);
    return true;
  }

  // A viewer watches: follow the screen's changes, and redirect the windows
  // for a curtain unless the privacy screen is switched off for good.
  void watch_screen() {
    changed_ = true;
    if (changes_) changes_->follow(settings_.shows_cursor);
    if (curtain_ || !quillmere_base::env::switch_on("QUILLMERE_PRIVACY_SCREEN")) return;
    std::string no_compositing;
    curtain_ = x11::CurtainCompositor::create(*conn_, curtain_atom_, &no_compositing);
    if (!curtain_) log.warn("the privacy curtain will reach the viewer: {}", no_compositing);
  }

  void unwatch_screen() {
    if (changes_) changes_->stop_following();
    curtain_.reset();  // the windows are drawn straight to the screen again
    // Once the server has heard it all, it does no more work for the capture.
    xcb_connection_t* c = conn_->get();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  void drop_connection() {
    release_pool();
    curtain_.reset();
    changes_.reset();
    conn_.reset();
  }

  static const x11::Output* find(const std::vector<x11::Output>& outputs, std::optional<DisplayId> display) {
    if (!display) return x11::main_output(outputs);
    for (const auto& out : outputs) {
      if (out.id == *display) return &out;
    }
    return nullptr;
  }

  void mark_stopped(const std::string& reason) {
    if (stopped_) return;
    stopped_ = true;
    log.warn("ScreenCaptureKit stopped the capture stream ({})", reason);
  }

  // Output changes arrive as RandR events: follow a moved or resized output,
  // and treat a vanished one as a stream the system stopped. The screen's
  // changes arrive as the events ScreenChanges selected.
  void handle_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_->get())) handle_event(event);
    if (conn_->broken()) {
      mark_stopped("X connection lost");
      return;
    }
    if (!outputs_changed_) return;
    outputs_changed_ = false;
    changed_ = true;
    std::string error;
    auto outputs = x11::list_outputs(*conn_, &error);
    if (!outputs) {
      mark_stopped(error);
      return;
    }
    const x11::Output* now = find(*outputs, output_.id);
    if (!now) {
      mark_stopped("display removed");
      return;
    }
    output_ = *now;
  }

  // Takes one event (and frees it).
  void handle_event(xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (conn_->has_randr() && (type == conn_->randr_event_base() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                               type == conn_->randr_event_base() + XCB_RANDR_NOTIFY)) {
      outputs_changed_ = true;
    } else if (changes_) {
      const auto seen = changes_->handle(event);
      changed_ = changed_ || seen.picture;
      if (seen.windows && curtain_) curtain_->windows_changed();
    }
    std::free(event);
  }

  bool of_output_size(const PoolEntry& entry) const {
    return entry.surface->width() == output_.width && entry.surface->height() == output_.height;
  }

  // A surface of the output's size that no frame holds. The stream's first
  // grab gets a new one; later grabs find one free or take one back from the
  // frames queued behind the newest (the encoder skips those).
  std::shared_ptr<ShmSurface> free_surface(xcb_shm_seg_t* segment) {
    // Only the pool hands surfaces out, so a use count of one means no frame holds it.
    std::erase_if(pool_, [&](const PoolEntry& entry) {
      const bool stale = entry.surface.use_count() == 1 && !of_output_size(entry);
      if (stale) xcb_shm_detach(conn_->get(), entry.segment);
      return stale;
    });
    auto unheld = [&]() -> std::shared_ptr<ShmSurface> {
      for (const PoolEntry& entry : pool_) {
        if (entry.surface.use_count() == 1 && of_output_size(entry)) {
          *segment = entry.segment;
          return entry.surface;
        }
      }
      return nullptr;
    };
    if (auto surface = unheld()) return surface;
    if (std::ranges::none_of(pool_, [&](const PoolEntry& entry) { return of_output_size(entry); })) {
      return new_surface(segment);
    }
    frames_->drop_superseded();
    return unheld();
  }

  // Completes the pool right after the first frame of the output's size, each
  // new segment written once by a grab, so that the server maps no segment
  // while the stream runs.
  void complete_pool() {
    auto count =
        static_cast<std::size_t>(std::ranges::count_if(pool_, [&](const PoolEntry& e) { return of_output_size(e); }));
    for (; count < kSurfaces; ++count) {
      xcb_shm_seg_t segment = 0;
      if (!new_surface(&segment)) return;
      xcb_connection_t* c = conn_->get();
      auto grab =
          xcb_shm_get_image(c, conn_->root(), static_cast<std::int16_t>(output_.x),
                            static_cast<std::int16_t>(output_.y), static_cast<std::uint16_t>(output_.width),
                            static_cast<std::uint16_t>(output_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0);
      (void)detail::xcb_reply(xcb_shm_get_image_reply(c, grab, nullptr));  // one at a time: other clients get turns
    }
  }

  std::shared_ptr<ShmSurface> new_surface(xcb_shm_seg_t* segment) {
    const std::size_t bytes = std::size_t{output_.width} * output_.height * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t seg = xcb_generate_id(conn_->get());
    xcb_generic_error_t* err = xcb_request_check(conn_->get(), xcb_shm_attach_checked(conn_->get(), seg, id, 0));
    shmctl(id, IPC_RMID, nullptr);  // both sides attached (or the server refused): gone with the last detach
    if (err) {
      std::free(err);
      shmdt(memory);
      return nullptr;
    }
    auto surface = std::make_shared<ShmSurface>(static_cast<std::uint8_t*>(memory), output_.width, output_.height);
    pool_.push_back({surface, seg});
    *segment = seg;
    return surface;
  }

  void release_pool() {
    if (conn_ && !conn_->broken()) {
      for (const auto& entry : pool_) xcb_shm_detach(conn_->get(), entry.segment);
      xcb_flush(conn_->get());
    }
    pool_.clear();  // frames still in flight keep their own mapping
  }

  // The host's own top-level windows: children of the root (and, under a
  // reparenting window manager, their children) whose _NET_WM_PID is ours.
  void scan_own_windows() {
    own_windows_.clear();
    xcb_connection_t* c = conn_->get();
    auto pid_atom_cookie = xcb_intern_atom(c, 1, 11, "_NET_WM_PID");
    auto pid_atom = detail::xcb_reply(xcb_intern_atom_reply(c, pid_atom_cookie, nullptr));
    if (!pid_atom || pid_atom->atom == XCB_NONE) {
      excluded_self_ = false;
      return;
    }
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::vector<xcb_window_t> candidates;
    auto top = detail::xcb_reply(xcb_query_tree_reply(c, xcb_query_tree(c, conn_->root()), nullptr));
    if (top) {
      const xcb_window_t* kids = xcb_query_tree_children(top.get());
      const int n = xcb_query_tree_children_length(top.get());
      candidates.assign(kids, kids + n);
      std::vector<xcb_query_tree_cookie_t> sub;
      for (int i = 0; i < n; ++i) sub.push_back(xcb_query_tree(c, kids[i]));
      for (auto cookie : sub) {
        auto r = detail::xcb_reply(xcb_query_tree_reply(c, cookie, nullptr));
        if (!r) continue;
        const xcb_window_t* w = xcb_query_tree_children(r.get());
        candidates.insert(candidates.end(), w, w + xcb_query_tree_children_length(r.get()));
      }
    }
    std::vector<xcb_get_property_cookie_t> cookies;
    for (xcb_window_t w : candidates) cookies.push_back(xcb_get_property(c, 0, w, pid_atom->atom, XCB_ATOM_CARDINAL, 0, 1));
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto prop = detail::xcb_reply(xcb_get_property_reply(c, cookies[i], nullptr));
      if (prop && xcb_get_property_value_length(prop.get()) == 4 &&
          *static_cast<const std::uint32_t*>(xcb_get_property_value(prop.get())) == pid) {
        own_windows_.push_back(candidates[i]);
      }
    }
    excluded_self_ = !own_windows_.empty();
  }

  bool grab_frame() {
    xcb_shm_seg_t segment = 0;
    std::shared_ptr<ShmSurface> surface = free_surface(&segment);
    if (!surface) {
      log.debug("no free capture surface; frame skipped");
      return false;
    }
    xcb_connection_t* c = conn_->get();
    const auto input_mark = quillmere_protocol::latency::recent_input_mark(kInputMarkMaxAgeUs);
    const std::uint64_t captured_at = quillmere_protocol::latency::now_us();
    // What is drawn from here on is reported again, and grabbed next time.
    if (changes_) changes_->rearm();
    const std::optional<xcb_drawable_t> beneath_curtain = curtain_ ? curtain_->compose(output_) : std::nullopt;
    const xcb_drawable_t source = beneath_curtain.value_or(conn_->root());
    const auto source_x = static_cast<std::int16_t>(beneath_curtain ? 0 : output_.x);
    const auto source_y = static_cast<std::int16_t>(beneath_curtain ? 0 : output_.y);
    // Every request goes out before the first reply is awaited: one round trip per frame.
    auto image_cookie = xcb_shm_get_image(c, source, source_x, source_y, static_cast<std::uint16_t>(output_.width),
                                          static_cast<std::uint16_t>(output_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                          segment, 0);
    std::optional<xcb_xfixes_get_cursor_image_cookie_t> cursor_cookie;
    if (settings_.shows_cursor && conn_->has_xfixes()) cursor_cookie = xcb_xfixes_get_cursor_image(c);
    struct MaskCookies {
      xcb_get_window_attributes_cookie_t attributes;
      xcb_get_geometry_cookie_t geometry;
      xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<MaskCookies> mask_cookies;
    for (xcb_window_t w : own_windows_) {
      // The curtains are ours too, but the composed frame already leaves them out.
      if (curtain_ && std::ranges::find(curtain_->curtains(), w) != curtain_->curtains().end()) continue;
      mask_cookies.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                              xcb_translate_coordinates(c, w, conn_->root(), 0, 0)});
    }

    xcb_generic_error_t* err = nullptr;
    auto image = detail::xcb_reply(xcb_shm_get_image_reply(c, image_cookie, &err));
    std::vector<Rect> masks;
    for (const MaskCookies& cookies : mask_cookies) {
      auto attr = detail::xcb_reply(xcb_get_window_attributes_reply(c, cookies.attributes, nullptr));
      auto geo = detail::xcb_reply(xcb_get_geometry_reply(c, cookies.geometry, nullptr));
      auto origin = detail::xcb_reply(xcb_translate_coordinates_reply(c, cookies.origin, nullptr));
      if (!attr || !geo || !origin || attr->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      masks.push_back({origin->dst_x - geo->border_width, origin->dst_y - geo->border_width,
                       geo->width + 2 * geo->border_width, geo->height + 2 * geo->border_width});
    }
    auto cursor = detail::xcb_reply<xcb_xfixes_get_cursor_image_reply_t>(
        cursor_cookie ? xcb_xfixes_get_cursor_image_reply(c, *cursor_cookie, nullptr) : nullptr);
    if (!image) {
      const std::string reason = conn_->broken() ? "X connection lost"
                                                 : "grab failed with X error " + std::to_string(err ? err->error_code : 0);
      std::free(err);
      mark_stopped(reason);
      return false;
    }
    std::uint8_t* px = surface->mutable_pixels();
    for (const Rect& r : masks) black_out(px, r);
    if (cursor) {
      composite_cursor(px, output_.width, output_.height, xcb_xfixes_get_cursor_image_cursor_image(cursor.get()),
                       cursor->width, cursor->height, cursor->x - cursor->xhot - output_.x,
                       cursor->y - cursor->yhot - output_.y);
    }
    CapturedFrame frame;
    frame.input_mark = input_mark;
    frame.captured_at_us = captured_at;
    frame.surface = std::move(surface);
    frame.width = settings_.width;
    frame.height = settings_.height;
    frames_->push(std::move(frame));
    complete_pool();
    return true;
  }

  // Window rectangles are in root coordinates: shift them into the output's frame and clip.
  void black_out(std::uint8_t* px, const Rect& window) const {
    const std::int32_t x0 = std::max(0, window.x - output_.x);
    const std::int32_t y0 = std::max(0, window.y - output_.y);
    const std::int32_t x1 = std::min<std::int32_t>(output_.width, window.x - output_.x + window.width);
    const std::int32_t y1 = std::min<std::int32_t>(output_.height, window.y - output_.y + window.height);
    for (std::int32_t y = y0; y < y1; ++y) {
      if (x1 > x0) std::memset(px + (static_cast<std::size_t>(y) * output_.width + x0) * 4, 0, (x1 - x0) * 4);
    }
  }

  std::optional<std::string> x_display_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<x11::Connection> conn_;
  std::optional<DisplayId> display_;
  CaptureSettings settings_;
  std::shared_ptr<FrameQueue> frames_;
  x11::Output output_;
  std::vector<PoolEntry> pool_;
  std::unique_ptr<x11::ScreenChanges> changes_;      // none without Damage
  std::unique_ptr<x11::CurtainCompositor> curtain_;  // only while watched; none without Composite and RENDER
  xcb_atom_t curtain_atom_ = XCB_NONE;
  std::vector<xcb_window_t> own_windows_;
  bool streaming_ = false;
  bool stopped_ = false;
  bool excluded_self_ = false;
  bool watched_ = false;
  bool changed_ = false;          // the picture may have changed since the last take_changes
  bool outputs_changed_ = false;  // RandR reported a change of the outputs
};

}  // namespace

std::unique_ptr<CaptureBackend> make_x11_backend(std::optional<std::string> x_display, std::shared_ptr<Clock> clock) {
  return std::make_unique<X11CaptureBackend>(std::move(x_display), std::move(clock));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> main_display_size(std::optional<std::string> x_display) {
  auto conn = x11::Connection::open(x_display);
  if (!conn) return std::nullopt;
  auto outputs = x11::list_outputs(*conn, nullptr);
  if (!outputs) return std::nullopt;
  const x11::Output* main = x11::main_output(*outputs);
  if (!main) return std::nullopt;
  return std::pair{main->width, main->height};
}

bool preflight_screen_capture_access(std::optional<std::string> x_display) {
  return x11::Connection::open(x_display) != nullptr;
}

Result<void, CaptureError> check_screen_recording_permission(std::optional<std::string> x_display) {
  if (!preflight_screen_capture_access(std::move(x_display))) return fail(CaptureError::permission_denied());
  return {};
}

}  // namespace quillmere_capture::screen
