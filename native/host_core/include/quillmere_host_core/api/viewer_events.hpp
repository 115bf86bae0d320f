#pragma once
// Viewer-connection events: the media side's connect and disconnect reports
// become ViewerConnectionEventDto items on every open viewer-connection
// stream, with the display name of the request approved last.
//
// Threads: every member may be called from any thread. The hub's lock is held
// while posting, so all streams see the events in one order and a new stream
// sees its current-state item before any later event. The hub never takes the
// host engine's lock (the engine takes the hub's inside its own).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere_bridge/contract.hpp"
#include "quillmere_host_core/bridge/stream_sink.hpp"

namespace quillmere_host_core::api::host {

using quillmere_bridge::ViewerConnectionEventDto;
using ViewerSink = bridge::StreamSink<ViewerConnectionEventDto>;

class ViewerHub {
 public:
  // The viewer-state listener's body: called on every connect and disconnect,
  // and with false when hosting stops. A disconnect also forgets the pending name.
  void on_viewer_state_changed(bool connected);

  // The display name of an approved request; the next connect carries it.
  // A name that is empty after trimming (Unicode white space) clears the pending name.
  void set_pending_peer_name(const std::optional<std::string>& name);

  bool is_viewer_connected() const;

  // The connected flag and, when connected, the viewer's name, read together.
  ViewerConnectionEventDto current() const;

  // Registers a stream: it first receives the current state, then every change.
  void add_stream(ViewerSink sink);

 private:
  ViewerConnectionEventDto current_locked() const;
  void post_locked(const ViewerConnectionEventDto& event);

  mutable std::mutex mutex_;
  std::vector<ViewerSink> sinks_;
  std::optional<std::string> pending_peer_name_;
  std::optional<std::string> peer_name_;  // absent whenever connected_ is false
  bool connected_ = false;
};

}  // namespace quillmere_host_core::api::host
