/*
 * Mutes the host's default audio output for remote sessions and puts it back afterwards. The first
 * mute reads the default device's name, volume and mute state into one Saved record and writes it
 * to an optional state file. It then mutes the device and sets its volume to zero. Restore applies
 * that record and deletes the file. A session count makes nested sessions share one mute and one
 * restore, and recover applies a file left by an earlier run.
 */
#include "quillmere_capture/audio_volume.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "quillmere_base/log.hpp"
#include "state_file.hpp"

namespace quillmere_capture::audio_volume {
namespace {

const quillmere_base::log::Logger log{"quillmere_capture::audio_volume"};

template <class T>
std::string shown(const std::optional<T>& value) {
  // Formats a present value with fmt and an absent one as the word none, for log lines.
  return value ? fmt::format("{}", *value) : std::string("none");
}

// What the first mute saw: the device it muted and the values it could read.
struct Saved {
  std::uint32_t device = 0;
  std::optional<std::string> name;
  std::optional<float> volume;
  std::optional<bool> muted;
};

// Only the device name is stored under "device", not the numeric id; absent values become JSON
// null.
nlohmann::json to_json(const Saved& saved) {
  nlohmann::json j = nlohmann::json::object();
  j["device"] = saved.name ? nlohmann::json(*saved.name) : nlohmann::json(nullptr);
  j["volume"] = saved.volume ? nlohmann::json(*saved.volume) : nlohmann::json(nullptr);
  j["muted"] = saved.muted ? nlohmann::json(*saved.muted) : nlohmann::json(nullptr);
  return j;
}

std::optional<Saved> from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Saved saved;
  if (auto it = j.find("device"); it != j.end() && it->is_string()) saved.name = it->get<std::string>();
  if (auto it = j.find("volume"); it != j.end() && it->is_number()) saved.volume = it->get<float>();
  if (auto it = j.find("muted"); it != j.end() && it->is_boolean()) saved.muted = it->get<bool>();
  // A record without a name string is rejected, while values of the wrong type simply become none.
  // The device id stays 0, so locate finds the device by name.
  if (!saved.name) return std::nullopt;
  return saved;
}

}  // namespace

struct HostAudio::State {
  std::shared_ptr<OutputDevices> devices;
  std::optional<std::filesystem::path> file;
  std::mutex mutex;
  std::optional<Saved> saved;
  // Set by every mute and cleared by the first restore that follows it.
  std::atomic<bool> muted_by_host{false};
  // Held across a session's whole mute or restore, so that an ending session
  // and a beginning one cannot interleave.
  std::mutex sessions_mutex;
  // Counts begin_session calls not yet matched by end_session.
  int sessions = 0;

  // The saved device as it is known now: its id may have changed when the
  // server restarted, so a device whose name no longer matches is looked up by name.
  std::optional<std::uint32_t> locate(const Saved& s) {
    if (s.name) {
      if (devices->device_name(s.device) == s.name) return s.device;
      // Returns none when no device currently has that name.
      return devices->device_named(*s.name);
    }
    // Without a name, the saved id is used as it is.
    return s.device;
  }

  // Puts the values back; only those that were read at mute time are written.
  void apply(const Saved& s) {
    auto device = locate(s);
    if (!device) {
      if (s.volume || s.muted) log.warn("cannot restore host audio: output {} is gone", shown(s.name));
      return;
    }
    // Mute is restored before volume; each failure is logged and the other value is still tried.
    if (s.muted && !devices->set_muted(*device, *s.muted)) log.warn("restoring the mute state failed");
    // Clamped into [0, 1]: a saved volume of 1.3 is written back as 1.0.
    if (s.volume && !devices->set_volume(*device, std::clamp(*s.volume, 0.0f, 1.0f))) {
      log.warn("restoring the output volume failed");
    }
  }
};

HostAudio::HostAudio(std::shared_ptr<OutputDevices> devices, std::optional<std::filesystem::path> state_file)
    : state_(std::make_unique<State>()) {
  state_->devices = std::move(devices);
  state_->file = std::move(state_file);
}

HostAudio::~HostAudio() = default;

bool HostAudio::mute_host_for_remote_session() {
  auto& s = *state_;
  Saved target;
  {
    std::lock_guard lock(s.mutex);
    // Only the first mute since the last restore reads the device, so repeated mutes never record
    // the already-zeroed volume as the value to restore.
    if (!s.saved) {
      Saved current;
      // With no default output the record stays empty and nothing is muted, but muted_by_host is
      // still set.
      if (auto device = s.devices->default_output()) {
        current.device = *device;
        current.name = s.devices->device_name(*device);
        current.volume = s.devices->volume(*device);
        current.muted = s.devices->muted(*device);
      }
      s.saved = current;
      // Recorded before anything changes, so that a crash in between is undone at the next start.
      if (s.file && current.name) detail::write_state_file(*s.file, to_json(current));
    }
    target = *s.saved;
  }
  bool volume_set = false;
  // Writes happen outside the mutex, to the device as located now, whose id may differ from the
  // saved one.
  if (auto device = s.locate(target); device && (target.volume || target.muted)) {
    // A setting whose value could not be read is left alone: it could never be put back.
    if (target.muted) s.devices->set_muted(*device, true);
    if (target.volume) volume_set = s.devices->set_volume(*device, 0.0f);
  }
  s.muted_by_host.store(true);
  log.info("Muted host audio volume for remote session (backup vol={}, mute={})", shown(target.volume),
           shown(target.muted));
  // True only when the volume could be read and setting it to zero succeeded; the outcome of the
  // mute write does not affect the result.
  return volume_set;
}

void HostAudio::restore_host_audio() {
  auto& s = *state_;
  // Only the first restore after a mute does anything. The flag is cleared atomically, so two
  // concurrent restores cannot both apply the record.
  if (!s.muted_by_host.exchange(false)) return;
  std::optional<Saved> saved;
  {
    std::lock_guard lock(s.mutex);
    // Taken out under the lock and applied outside it; the next mute reads the device afresh.
    saved = std::exchange(s.saved, std::nullopt);
  }
  if (!saved) return;
  s.apply(*saved);
  // The file is deleted even when writing the values back failed.
  if (s.file) detail::remove_state_file(*s.file);
  log.info("Restored host audio state (vol={}, mute={})", shown(saved->volume), shown(saved->muted));
}

bool HostAudio::is_muted_by_host() const { return state_->muted_by_host.load(); }

bool HostAudio::begin_session() {
  std::lock_guard lock(state_->sessions_mutex);
  ++state_->sessions;
  // Every begin mutes. After the first one, mute reuses the saved record, so later calls only set
  // the device to silent again.
  return mute_host_for_remote_session();
}

void HostAudio::end_session() {
  std::lock_guard lock(state_->sessions_mutex);
  // Unmatched ends are ignored, and only the end that brings the count to zero restores. For
  // example, begin, begin, end leaves the count at 1 and keeps the mute; the next end restores.
  if (state_->sessions == 0 || --state_->sessions > 0) return;
  restore_host_audio();
}

void HostAudio::recover() {
  auto& s = *state_;
  // Skipped while this object has the host muted, since the file then describes the current mute.
  if (!s.file || s.muted_by_host.load()) return;
  auto json = detail::read_state_file(*s.file);
  // When read_state_file yields nothing, there is nothing to apply and the file is left in place.
  if (!json) return;
  if (auto saved = from_json(*json)) {
    s.apply(*saved);
    log.info("Restored host audio state left by an earlier run (vol={}, mute={})", shown(saved->volume),
             shown(saved->muted));
  } else {
    log.warn("ignoring unreadable host audio state in {}", s.file->string());
  }
  // Deleted whether or not its contents parsed, so an unreadable file is reported only once.
  detail::remove_state_file(*s.file);
}

bool HostAudio::set_volume(float volume) {
  auto device = state_->devices->default_output();
  // Clamped into [0, 1] before the write.
  return device && state_->devices->set_volume(*device, std::clamp(volume, 0.0f, 1.0f));
}

std::optional<float> HostAudio::current_volume() {
  auto device = state_->devices->default_output();
  return device ? state_->devices->volume(*device) : std::nullopt;
}

std::optional<bool> HostAudio::is_muted() {
  auto device = state_->devices->default_output();
  return device ? state_->devices->muted(*device) : std::nullopt;
}

bool HostAudio::set_muted(bool muted) {
  auto device = state_->devices->default_output();
  return device && state_->devices->set_muted(*device, muted);
}

std::optional<std::uint32_t> HostAudio::find_device_by_name(std::string_view name) {
  // Names with an embedded NUL are rejected before the device search.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return state_->devices->find_device(name);
}

// 0 stands for no default output, and set_default_output_device refuses it.
std::uint32_t HostAudio::get_default_output_device() { return state_->devices->default_output().value_or(0); }

bool HostAudio::set_default_output_device(std::uint32_t device) {
  return device != 0 && state_->devices->set_default_output(device);
}

HostAudioMuteGuard HostAudioMuteGuard::enter(HostAudio& audio) {
  // The mute result is not kept; the guard ends the session whether or not the mute worked.
  audio.begin_session();
  return HostAudioMuteGuard(&audio);
}

HostAudioMuteGuard::HostAudioMuteGuard(HostAudioMuteGuard&& other) noexcept
    : audio_(std::exchange(other.audio_, nullptr)) {}

HostAudioMuteGuard::~HostAudioMuteGuard() {
  if (audio_) audio_->end_session();
}

}  // namespace quillmere_capture::audio_volume
