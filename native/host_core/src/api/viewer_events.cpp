#include "quillmere_host_core/api/viewer_events.hpp"

#include "quillmere_base/utf8.hpp"

namespace quillmere_host_core::api::host {

ViewerConnectionEventDto ViewerHub::current_locked() const {
  return {connected_, connected_ ? peer_name_ : std::nullopt};
}

// A sink whose UI port is gone is dropped; the others keep their order.
void ViewerHub::post_locked(const ViewerConnectionEventDto& event) {
  std::erase_if(sinks_, [&](const ViewerSink& sink) { return !sink.add(event); });
}

void ViewerHub::on_viewer_state_changed(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
  if (connected) {
    // Without a new approval a second connect keeps the name it had.
    if (pending_peer_name_) peer_name_ = std::exchange(pending_peer_name_, std::nullopt);
  } else {
    // A name approved for a viewer that never came must not label whoever connects next.
    peer_name_.reset();
    pending_peer_name_.reset();
  }
  post_locked(current_locked());
}

void ViewerHub::set_pending_peer_name(const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  if (name && !quillmere_base::utf8::trim(*name).empty()) {
    pending_peer_name_ = *name;
  } else {
    pending_peer_name_.reset();
  }
}

bool ViewerHub::is_viewer_connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

ViewerConnectionEventDto ViewerHub::current() const {
  std::lock_guard lock(mutex_);
  return current_locked();
}

void ViewerHub::add_stream(ViewerSink sink) {
  std::lock_guard lock(mutex_);
  // Lost when the UI has not stored its post function yet; the sink stays registered.
  (void)sink.add(current_locked());
  sinks_.push_back(std::move(sink));
}

}  // namespace quillmere_host_core::api::host
