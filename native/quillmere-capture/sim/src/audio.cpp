/*
 * Implements the simulated audio pieces: a system-audio source that counts as running exactly
 * while it holds the consumer's queue, and a table of output devices keyed by ids that add hands
 * out. Each member takes the object's own mutex, so a test thread and the code under test may call
 * in at the same time. Test-side calls such as fail_start, add, remove and make_default decide
 * what the interface methods return. starts counts every start, including refused ones, while
 * writes counts only volume or mute writes that succeeded.
 */
#include "quillmere_capture/sim/audio.hpp"

#include <algorithm>

namespace quillmere_capture::sim {

quillmere_base::Result<void, system_audio::AudioError> SimSystemAudioSource::start(
    std::shared_ptr<system_audio::AudioQueue> queue) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so a refused start still shows up in starts().
  ++starts_;
  if (failure_) {
    // A failing start also drops any queue kept from an earlier start, so is_running() reports
    // false afterwards.
    queue_.reset();
    return quillmere_base::fail(system_audio::AudioError{*failure_});
  }
  queue_ = std::move(queue);
  return {};
}

void SimSystemAudioSource::stop() {
  std::lock_guard lock(mutex_);
  queue_.reset();
}

bool SimSystemAudioSource::is_running() const {
  std::lock_guard lock(mutex_);
  return queue_ != nullptr;
}

// Passing std::nullopt clears the scripted failure, so the next start succeeds again.
void SimSystemAudioSource::fail_start(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

bool SimSystemAudioSource::deliver(system_audio::CapturedAudioFrame frame) {
  // The queue is copied out under the lock and pushed to after the lock is released, so mutex_ is
  // never held during push; a stop() racing with this call still lets this one block through.
  std::shared_ptr<system_audio::AudioQueue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
  }
  if (!queue) return false;
  queue->push(std::move(frame));
  return true;
}

int SimSystemAudioSource::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

std::optional<std::uint32_t> SimOutputDevices::default_output() {
  std::lock_guard lock(mutex_);
  return default_;
}

bool SimOutputDevices::set_default_output(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  if (!devices_.contains(device)) return false;
  default_ = device;
  return true;
}

std::optional<std::string> SimOutputDevices::device_name(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second.name;
}

std::optional<std::uint32_t> SimOutputDevices::device_named(std::string_view exact_name) {
  std::lock_guard lock(mutex_);
  // The map iterates in ascending id order, so when two devices share a name the lower id wins.
  for (const auto& [id, d] : devices_) {
    if (d.name == exact_name) return id;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> SimOutputDevices::find_device(std::string_view text) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, d] : devices_) {
    // Substring match, first hit in id order: with "Desk Speakers" as id 1 and "Speakers" as id 2,
    // the text "Speakers" gives 1.
    if (d.name.find(text) != std::string::npos) return id;
  }
  return std::nullopt;
}

std::optional<float> SimOutputDevices::volume(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  // Returns the stored optional as it is, so a device added with its volume unset exists but reads
  // as a failure.
  return it->second.volume;
}

bool SimOutputDevices::set_volume(std::uint32_t device, float volume) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  // Unknown or read-only devices refuse and are not counted. A successful write also fills in a
  // value that was unset, so it becomes readable afterwards.
  if (it == devices_.end() || !it->second.writable) return false;
  it->second.volume = volume;
  ++writes_;
  return true;
}

std::optional<bool> SimOutputDevices::muted(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second.muted;
}

bool SimOutputDevices::set_muted(std::uint32_t device, bool muted) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.writable) return false;
  it->second.muted = muted;
  ++writes_;
  return true;
}

std::uint32_t SimOutputDevices::add(SimDevice device) {
  std::lock_guard lock(mutex_);
  // Ids only grow, so the id of a removed device is never handed out again.
  const auto id = next_id_++;
  devices_[id] = std::move(device);
  return id;
}

void SimOutputDevices::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  devices_.erase(id);
  // Removing the default device leaves no default output.
  if (default_ == id) default_.reset();
}

// Unlike set_default_output, this accepts any id or none without checking that such a device
// exists.
void SimOutputDevices::make_default(std::optional<std::uint32_t> id) {
  std::lock_guard lock(mutex_);
  default_ = id;
}

SimDevice SimOutputDevices::device(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  // Throws std::out_of_range for an id that is not present.
  return devices_.at(id);
}

int SimOutputDevices::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace quillmere_capture::sim
