/*
 * Turns X events into hints of whether the screen picture, or the set of top-level windows, may
 * have changed. create probes Damage, XInput 2 and XFixes once and keeps their event bases. follow
 * selects SubstructureNotify on the root and puts one damage object on the root and one on each
 * top-level child. track and untrack keep windows_ in step with CreateNotify, ReparentNotify and
 * DestroyNotify. handle classifies each event and records which damage objects fired, and rearm
 * must run before each grab so those objects report again.
 */
#include "platform/linux/x11_changes.hpp"

#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace quillmere_capture::x11 {

// Fails only when Damage is absent or does not answer its version query; without XInput 2 or
// XFixes the matching byte just stays 0, which turns off that part of the pointer selection.
std::unique_ptr<ScreenChanges> ScreenChanges::create(Connection& conn, xcb_atom_t curtain_atom, std::string* why_not) {
  xcb_connection_t* c = conn.get();
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (!damage || !damage->present) {
    *why_not = "the X server has no Damage extension";
    return nullptr;
  }
  // Each extension wants the client's version before any other request.
  auto damage_version = xcb_damage_query_version(c, 1, 1);
  const xcb_query_extension_reply_t* xinput = xcb_get_extension_data(c, &xcb_input_id);
  std::optional<xcb_input_xi_query_version_cookie_t> xinput_version;
  if (xinput && xinput->present) xinput_version = xcb_input_xi_query_version(c, 2, 0);
  if (!detail::xcb_reply(xcb_damage_query_version_reply(c, damage_version, nullptr))) {
    *why_not = "the Damage extension did not answer";
    return nullptr;
  }
  std::uint8_t xinput_opcode = 0;
  if (xinput_version) {
    auto version = detail::xcb_reply(xcb_input_xi_query_version_reply(c, *xinput_version, nullptr));
    // Raw motion needs XI 2.0, so an older reply leaves the opcode 0 and handle then never matches
    // a GenericEvent against it.
    if (version && version->major_version >= 2) xinput_opcode = xinput->major_opcode;
  }
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  // XFixes counts only if the connection's own version check passed and the extension data shows
  // it present.
  const std::uint8_t xfixes_event = conn.has_xfixes() && xfixes && xfixes->present ? xfixes->first_event : 0;
  return std::unique_ptr<ScreenChanges>(
      new ScreenChanges(conn, curtain_atom, damage->first_event, xfixes_event, xinput_opcode));
}

ScreenChanges::ScreenChanges(Connection& conn, xcb_atom_t curtain_atom, std::uint8_t damage_event,
                             std::uint8_t xfixes_event, std::uint8_t xinput_opcode)
    : conn_(conn),
      curtain_atom_(curtain_atom),
      damage_event_(damage_event),
      xfixes_event_(xfixes_event),
      xinput_opcode_(xinput_opcode) {}

// Requests on a connection already in error would go nowhere, so cleanup is skipped then.
ScreenChanges::~ScreenChanges() {
  if (!conn_.broken()) stop_following();
}

// Repeat calls only change the pointer selection; the root selection and the window scan run once
// per start.
void ScreenChanges::follow(bool pointer) {
  xcb_connection_t* c = conn_.get();
  if (!following_) {
    following_ = true;
    // Structure first, then the windows found: a window made in between is
    // reported by CreateNotify, and tracking one twice is harmless.
    const std::uint32_t root_events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, conn_.root(), XCB_CW_EVENT_MASK, &root_events);
    root_damage_ = xcb_generate_id(c);
    xcb_damage_create(c, root_damage_, conn_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    // If the tree query fails, no children are tracked now; windows made later still arrive
    // through CreateNotify.
    auto tree = detail::xcb_reply(xcb_query_tree_reply(c, xcb_query_tree(c, conn_.root()), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      const int count = xcb_query_tree_children_length(tree.get());
      for (int i = 0; i < count; ++i) track(children[i]);
    }
  }
  if (pointer != pointer_) select_pointer(pointer);
  xcb_flush(c);
}

void ScreenChanges::stop_following() {
  if (!following_) return;
  xcb_connection_t* c = conn_.get();
  following_ = false;
  // The pointer selection is dropped first and pointer_ becomes false, so following_pointer reads
  // false from here on.
  if (pointer_) select_pointer(false);
  const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(c, conn_.root(), XCB_CW_EVENT_MASK, &none);
  xcb_damage_destroy(c, root_damage_);
  root_damage_ = 0;
  for (const auto& [window, damage] : windows_) {
    xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &none);
    xcb_damage_destroy(c, damage);
  }
  // reported_ is cleared with windows_, so a later rearm never subtracts a destroyed damage
  // object.
  windows_.clear();
  reported_.clear();
  xcb_flush(c);
}

void ScreenChanges::track(xcb_window_t window) {
  // A window found both by the tree scan and by CreateNotify is tracked once.
  if (windows_.contains(window)) return;
  xcb_connection_t* c = conn_.get();
  // A window's damage reports its own drawing and its subwindows'; its
  // property changes tell when it becomes a curtain after it was mapped.
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
  windows_.emplace(window, damage);
}

void ScreenChanges::untrack(xcb_window_t window, bool destroyed) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return;
  // A destroyed window took its damage object with it.
  if (!destroyed) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn_.get(), window, XCB_CW_EVENT_MASK, &none);
    xcb_damage_destroy(conn_.get(), it->second);
  }
  // Drops the id from reported_ so rearm never subtracts a damage object that no longer exists.
  std::erase(reported_, it->second);
  windows_.erase(it);
}

void ScreenChanges::select_pointer(bool on) {
  xcb_connection_t* c = conn_.get();
  pointer_ = on;
  if (xinput_opcode_) {
    // An XI event mask header followed by one 32-bit mask word, as mask_len 1 requires, for all
    // master devices.
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, on ? std::uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_MOTION} : 0u};
    xcb_input_xi_select_events(c, conn_.root(), 1, &mask.head);
  }
  if (xfixes_event_) {
    const std::uint32_t cursor_events = on ? std::uint32_t{XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR} : 0u;
    xcb_xfixes_select_cursor_input(c, conn_.root(), cursor_events);
  }
}

ScreenChanges::Seen ScreenChanges::handle(const xcb_generic_event_t* event) {
  if (!following_) return {};
  // Clearing bit 7 drops the flag for events sent with SendEvent, so those classify as their real
  // type.
  const std::uint8_t type = event->response_type & 0x7f;
  if (type == damage_event_ + XCB_DAMAGE_NOTIFY) {
    const auto* notice = reinterpret_cast<const xcb_damage_notify_event_t*>(event);
    // With REPORT_LEVEL_NON_EMPTY a damage object notifies when its region goes from empty to
    // non-empty, so it is listed once and stays silent until rearm empties it.
    if (std::ranges::find(reported_, notice->damage) == reported_.end()) reported_.push_back(notice->damage);
    return {.picture = true};
  }
  if (type == XCB_GE_GENERIC) {
    // Raw motion is the one XInput event selected.
    const bool motion =
        xinput_opcode_ && reinterpret_cast<const xcb_ge_generic_event_t*>(event)->extension == xinput_opcode_;
    // Queued motion that arrives after the pointer was deselected gives no picture.
    return {.picture = motion && pointer_};
  }
  if (xfixes_event_ && type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) return {.picture = pointer_};
  switch (type) {
    case XCB_CREATE_NOTIFY: {
      const auto* created = reinterpret_cast<const xcb_create_notify_event_t*>(event);
      // Only children of the root are top-level; deeper windows are covered by their top-level
      // window's damage.
      if (created->parent == conn_.root()) track(created->window);
      return {};  // an unmapped window shows nothing yet
    }
    case XCB_DESTROY_NOTIFY:
      untrack(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window, true);
      return {.picture = true, .windows = true};
    case XCB_REPARENT_NOTIFY: {
      // A window manager framing a window: its frame, a top-level window, covers it now.
      const auto* moved = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      // Back to the root the window is top-level again; moved into a frame, the frame's damage
      // covers it.
      if (moved->parent == conn_.root()) {
        track(moved->window);
      } else {
        untrack(moved->window, false);
      }
      return {.picture = true, .windows = true};
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY:
    case XCB_CONFIGURE_NOTIFY:
    case XCB_CIRCULATE_NOTIFY:
    case XCB_GRAVITY_NOTIFY: return {.picture = true, .windows = true};
    case XCB_PROPERTY_NOTIFY: {
      const bool curtain = reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == curtain_atom_;
      return {.picture = curtain, .windows = curtain};
    }
    default: return {};
  }
}

void ScreenChanges::rearm() {
  if (reported_.empty()) return;
  xcb_connection_t* c = conn_.get();
  // Subtracting with no repair region empties the whole damage, so the next drawing there sends a
  // fresh DamageNotify.
  for (xcb_damage_damage_t damage : reported_) xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
  reported_.clear();
}

}  // namespace quillmere_capture::x11
