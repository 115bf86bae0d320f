// System audio and the user's output on PulseAudio.
//
// While the capture runs, a null sink of our own is the default sink, every
// stream that played elsewhere (the host's own excepted) is moved onto it, and its monitor is recorded.
// The user's own sink keeps playing nothing, so it is the one that the speaker
// mute acts on; recording our sink's monitor is unaffected by that mute.
// Every change is written to a state file before it is made, undone by stop(),
// and undone at the next start when the process died in between.
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/linux/pulse_client.hpp"
#include "quillmere_base/log.hpp"
#include "quillmere_base/paths.hpp"
#include "quillmere_base/thread_name.hpp"
#include "quillmere_capture/audio_volume.hpp"
#include "quillmere_capture/system_audio.hpp"
#include "quillmere_protocol/latency.hpp"
#include "state_file.hpp"

namespace quillmere_capture::system_audio {
namespace {

using detail::PulseClient;

const quillmere_base::log::Logger log{"quillmere_capture::system_audio"};

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = kRate / 100;  // 10 ms
// One 10 ms block of interleaved stereo float32: 480 frames × 2 channels × 4 bytes = 3840 bytes.
// It is both the record stream's fragment size and the size of each read.
constexpr std::size_t kBlockBytes = kBlockFrames * 2 * sizeof(float);

// An explicit state_dir in the options wins over the default location. When neither exists, no
// state file is written or read, and recovery relies only on finding leftover capture sinks.
std::optional<std::filesystem::path> state_dir_of(const PulseOptions& options) {
  return options.state_dir ? options.state_dir : quillmere_base::paths::state_dir();
}
std::optional<std::filesystem::path> capture_file(const PulseOptions& options) {
  auto dir = state_dir_of(options);
  return dir ? std::optional(*dir / "audio-capture.json") : std::nullopt;
}
std::optional<std::filesystem::path> mute_file(const PulseOptions& options) {
  auto dir = state_dir_of(options);
  return dir ? std::optional(*dir / "audio-mute.json") : std::nullopt;
}

// A prefix test, so any sink whose name starts with kCaptureSinkName counts as ours, not only the
// exact name that start() creates.
bool is_capture_sink(std::string_view name) { return name.starts_with(kCaptureSinkName); }

// The user's sink while our sink is the default, shared with the output devices below.
std::mutex user_sink_mutex;
// Set by start() to the default sink it replaced and cleared by undo(). default_output() reads it
// so that volume and mute reach the user's sink, not ours. It stays empty when no capture runs or
// when there was no usable default.
std::optional<std::string> user_sink_while_capturing;

// What the capture changed: the default it replaced and where each moved stream played.
struct CaptureRecord {
  // Empty when the server had no default or the default was already a capture sink, so an undo
  // never restores the default to one of our own sinks.
  std::optional<std::string> previous_default;
  std::vector<std::pair<std::uint32_t, std::string>> moved;  // sink input → its sink's name

  // Writes previous_default as JSON null when absent, and moved as an array of {input, sink}
  // objects that from() reads back.
  nlohmann::json json() const {
    nlohmann::json j;
    j["previous_default"] = previous_default ? nlohmann::json(*previous_default) : nlohmann::json(nullptr);
    j["moved"] = nlohmann::json::array();
    for (const auto& [input, sink] : moved) j["moved"].push_back({{"input", input}, {"sink", sink}});
    return j;
  }
  // Tolerant parsing: a non-object gives an empty record, and each moved entry lacking an unsigned
  // input or a string sink is skipped alone, so a damaged file still undoes what it can.
  static CaptureRecord from(const nlohmann::json& j) {
    CaptureRecord record;
    if (!j.is_object()) return record;
    if (auto it = j.find("previous_default"); it != j.end() && it->is_string()) {
      record.previous_default = it->get<std::string>();
    }
    if (auto it = j.find("moved"); it != j.end() && it->is_array()) {
      for (const auto& m : *it) {
        if (m.is_object() && m.contains("input") && m["input"].is_number_unsigned() && m.contains("sink") &&
            m["sink"].is_string()) {
          record.moved.emplace_back(m["input"].get<std::uint32_t>(), m["sink"].get<std::string>());
        }
      }
    }
    return record;
  }
};

// Puts the streams, the default sink and our sinks back as the record says.
// Streams on our sinks that the record does not know go to the restored default.
void undo_capture(PulseClient& client, const CaptureRecord& record) {
  // The fallback is the recorded default if that sink still exists, else the first non-capture
  // sink in server order. It stays empty when no other sink exists; then streams stay put and the
  // default is left alone, but our sinks are still unloaded.
  std::optional<std::string> fallback;
  if (record.previous_default && client.sink(*record.previous_default)) fallback = record.previous_default;
  if (!fallback) {
    for (const auto& s : client.sinks()) {
      if (!is_capture_sink(s.name)) {
        fallback = s.name;
        break;
      }
    }
  }
  // One snapshot maps each stream's sink index to a sink name. Only streams that play on one of
  // our sinks are moved; streams elsewhere are not touched.
  auto sinks = client.sinks();
  for (const auto& input : client.sink_inputs()) {
    auto on = std::find_if(sinks.begin(), sinks.end(), [&](const auto& s) { return s.index == input.sink; });
    if (on == sinks.end() || !is_capture_sink(on->name)) continue;
    std::optional<std::string> target = fallback;
    // A stream goes back to its recorded sink only if that sink still exists; otherwise it goes to
    // the fallback. Example: record has (7, "hdmi"), stream 7 is on our sink, "hdmi" is gone, so
    // stream 7 goes to the fallback.
    for (const auto& [moved, sink] : record.moved) {
      if (moved == input.index && client.sink(sink)) target = sink;
    }
    if (target) client.move_sink_input(input.index, *target);
  }
  // The default is reset when there is none, when it is still ours, or when the fallback is the
  // recorded default. If the recorded default vanished and the user already chose a real sink,
  // that choice is kept rather than replaced by the first sink found.
  auto current = client.default_sink();
  if (fallback && (!current || is_capture_sink(*current) || fallback == record.previous_default)) {
    client.set_default_sink(*fallback);
  }
  // Unloading comes last, after the streams have left, and uses a fresh sink list. Sinks without
  // an owning module cannot be unloaded this way and stay.
  for (const auto& s : client.sinks()) {
    if (is_capture_sink(s.name) && s.owner_module != PA_INVALID_INDEX) client.unload_module(s.owner_module);
  }
}

std::uint64_t default_now_us() { return quillmere_protocol::latency::now_us(); }

// Runs one capture at a time. start() builds the sink and launches the reader thread; stop() joins
// the thread and undoes everything. client_ and record_ are set only on a successful start.
class PulseSystemAudio final : public SystemAudioSource {
 public:
  explicit PulseSystemAudio(PulseOptions options) : options_(std::move(options)) {
    if (!options_.now_us) options_.now_us = default_now_us;
    // Recovery runs at construction, so changes left by a run that died are undone before the
    // first start(). It also covers the mute state through HostAudio.
    recover_pulse_audio(options_);
  }
  ~PulseSystemAudio() override { stop(); }

  quillmere_base::Result<void, AudioError> start(std::shared_ptr<AudioQueue> queue) override {
    // A second start() first ends and undoes the running capture.
    stop();
    std::string reason;
    auto client = PulseClient::connect(options_.server, &reason);
    if (!client) return quillmere_base::fail(AudioError{"PulseAudio: " + reason});

    CaptureRecord record;
    record.previous_default = client->default_sink();
    if (record.previous_default && is_capture_sink(*record.previous_default)) record.previous_default.reset();
    const auto file = capture_file(options_);
    // This first write holds only the old default, before our sink exists. If the process dies
    // right after the module loads, recovery still finds the file and unloads the sink.
    if (file) detail::write_state_file(*file, record.json());

    const std::string sink_name(kCaptureSinkName);
    // The null sink's format matches the record spec below: 48 kHz, stereo, float32le.
    const auto module = client->load_module(
        "module-null-sink", "sink_name=" + sink_name + " rate=48000 channels=2 format=float32le "
                            "sink_properties=device.description=Quillmere-system-audio");
    if (!module) {
      // Nothing has changed yet, so the state file is simply removed.
      if (file) detail::remove_state_file(*file);
      return quillmere_base::fail(AudioError{"PulseAudio: cannot create the capture sink"});
    }
    // The host's own sound stays out of what the viewer hears.
    const std::int64_t own_pid = getpid();
    std::vector<std::pair<std::uint32_t, std::string>> own;  // sink input → where it keeps playing
    // Streams already on a capture sink are neither recorded nor kept in place. Every other stream
    // lands in own or in record.moved, each with its current sink's name.
    for (const auto& input : client->sink_inputs()) {
      if (auto sink = client->sink(input.sink); sink && !is_capture_sink(sink->name)) {
        (input.process_id == own_pid ? own : record.moved).emplace_back(input.index, sink->name);
      }
    }
    {
      // Published before the default switches, so default_output() never sees our sink as default
      // without knowing the user's sink.
      std::lock_guard lock(user_sink_mutex);
      user_sink_while_capturing = record.previous_default;
    }
    if (file) detail::write_state_file(*file, record.json());  // before anything moves
    // The default changes only after the record with every moved stream is on disk, so recovery
    // knows each stream's original sink.
    client->set_default_sink(sink_name);
    for (const auto& [input, _] : record.moved) client->move_sink_input(input, sink_name);
    // The server moves streams that follow the default sink along with it.
    for (const auto& [input, sink] : own) client->move_sink_input(input, sink);

    // The monitor is read in the sink's own format: float32le stereo at kRate.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    // maxlength, tlength, prebuf and minreq are left to the server (−1). fragsize is one block, so
    // the server hands over data in 10 ms pieces.
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(kBlockBytes)};
    int error = 0;
    // PulseAudio names a sink's monitor source as the sink name plus ".monitor".
    const std::string monitor = sink_name + ".monitor";
    // pa_simple opens its own connection; client stays open separately for the undo in stop().
    pa_simple* stream = pa_simple_new(options_.server ? options_.server->c_str() : nullptr, "Quillmere Host",
                                      PA_STREAM_RECORD, monitor.c_str(), "system audio", &spec, nullptr, &attr, &error);
    if (!stream) {
      // Undoes the moves and default change and unloads our sink before reporting the error,
      // leaving the server as before start().
      undo(*client, record);
      return quillmere_base::fail(AudioError{std::string("PulseAudio record: ") + pa_strerror(error)});
    }
    client_ = std::move(client);
    record_ = std::move(record);
    running_ = true;
    // The thread owns the stream and frees it. Moving the shared queue pointer into the lambda
    // keeps the queue alive as long as the reader runs.
    reader_ = std::thread([this, stream, queue = std::move(queue)] { read_loop(stream, *queue); });
    log.info("system audio: recording {} (48kHz stereo), default was {}", monitor,
             record_.previous_default.value_or("none"));
    return {};
  }

  // Returns at once when no reader thread exists, so the destructor and start() can call it either
  // way. If the reader already ended on a read error, the thread is still joinable, so the undo
  // still happens here.
  void stop() override {
    if (!reader_.joinable()) return;
    running_ = false;
    reader_.join();  // the monitor delivers a block every 10 ms, so the read returns
    // The undo runs only after the reader has ended and freed its record stream.
    undo(*client_, record_);
    client_.reset();
    log.info("system audio: stopped; default sink back to {}", record_.previous_default.value_or("none"));
  }

  // Turns false as soon as the reader ends on a read error, even before stop() runs.
  bool is_running() const override { return running_.load(); }

 private:
  // The state file is removed last, so a failure during the undo leaves it in place for the next
  // recovery.
  void undo(PulseClient& client, const CaptureRecord& record) {
    undo_capture(client, record);
    {
      std::lock_guard lock(user_sink_mutex);
      user_sink_while_capturing.reset();
    }
    if (auto file = capture_file(options_)) detail::remove_state_file(*file);
  }

  // Each blocking read returns exactly one 10 ms block. The block is converted to 16-bit PCM,
  // stamped with options_.now_us() as the read returns, and pushed. A read error ends the loop.
  void read_loop(pa_simple* stream, AudioQueue& queue) {
    quillmere_base::set_thread_name("quillmere-audio-capture");
    std::vector<float> block(kBlockFrames * 2);
    while (running_) {
      int error = 0;
      if (pa_simple_read(stream, block.data(), kBlockBytes, &error) < 0) {
        log.warn("system audio stream ended: {}", pa_strerror(error));
        break;
      }
      queue.push({interleaved_float_to_pcm16(block, 2), options_.now_us(), kRate, 2});
    }
    // Lets is_running() report a stream that ended by itself. stop() still has to join the thread
    // and undo.
    running_ = false;
    pa_simple_free(stream);
  }

  PulseOptions options_;
  // Kept open for the whole capture, only so stop() can undo through it.
  std::unique_ptr<PulseClient> client_;
  CaptureRecord record_;
  std::atomic<bool> running_{false};
  std::thread reader_;
};

// Device ids are PulseAudio sink indices. Each call opens and closes its own connection through
// with_client(), so this object keeps no server state.
class PulseOutputDevices final : public audio_volume::OutputDevices {
 public:
  explicit PulseOutputDevices(PulseOptions options) : options_(std::move(options)) {}

  std::optional<std::uint32_t> default_output() override {
    return with_client([](PulseClient& c) -> std::optional<std::uint32_t> {
      auto name = c.default_sink();
      // While a capture runs, the default is our null sink. The answer is the user's sink recorded
      // by start(), or nothing when that is unknown.
      if (name && is_capture_sink(*name)) {
        std::lock_guard lock(user_sink_mutex);
        name = user_sink_while_capturing;
      }
      if (!name) return std::nullopt;
      auto sink = c.sink(*name);
      return sink ? std::optional(sink->index) : std::nullopt;
    });
  }
  bool set_default_output(std::uint32_t device) override {
    return with_client([&](PulseClient& c) {
      // The server call for the default takes a name, so the index is first looked up as a sink.
      auto sink = c.sink(device);
      return sink && c.set_default_sink(sink->name);
    });
  }
  std::optional<std::string> device_name(std::uint32_t device) override {
    return with_client([&](PulseClient& c) -> std::optional<std::string> {
      auto sink = c.sink(device);
      return sink ? std::optional(sink->name) : std::nullopt;
    });
  }
  std::optional<std::uint32_t> device_named(std::string_view exact_name) override {
    return with_client([&](PulseClient& c) -> std::optional<std::uint32_t> {
      auto sink = c.sink(exact_name);
      return sink ? std::optional(sink->index) : std::nullopt;
    });
  }
  // The first sink in server order whose name or description contains text. Empty text matches the
  // first sink.
  std::optional<std::uint32_t> find_device(std::string_view text) override {
    return with_client([&](PulseClient& c) -> std::optional<std::uint32_t> {
      for (const auto& s : c.sinks()) {
        if (s.name.find(text) != std::string::npos || s.description.find(text) != std::string::npos) return s.index;
      }
      return std::nullopt;
    });
  }
  std::optional<float> volume(std::uint32_t device) override {
    return with_client([&](PulseClient& c) -> std::optional<float> {
      auto sink = c.sink(device);
      // The loudest channel over PA_VOLUME_NORM, so the result can exceed 1.0 for boosted sinks.
      return sink ? std::optional(detail::volume_fraction(sink->volume)) : std::nullopt;
    });
  }
  bool set_volume(std::uint32_t device, float volume) override {
    return with_client([&](PulseClient& c) {
      auto sink = c.sink(device);
      // The current volume supplies the channel count, so the new volume has the same number of
      // channels, all set to one level.
      return sink && c.set_sink_volume(device, detail::volume_at(sink->volume, volume));
    });
  }
  std::optional<bool> muted(std::uint32_t device) override {
    return with_client([&](PulseClient& c) -> std::optional<bool> {
      auto sink = c.sink(device);
      return sink ? std::optional(sink->muted) : std::nullopt;
    });
  }
  bool set_muted(std::uint32_t device, bool muted) override {
    // No lookup first; an unknown index fails on the server side and reads as false.
    return with_client([&](PulseClient& c) { return c.set_sink_mute(device, muted); });
  }

 private:
  // A short connection per call (muting happens a few times per session);
  // an unreachable server reads as nothing and writes as failure.
  template <class F>
  auto with_client(F&& f) -> std::invoke_result_t<F, PulseClient&> {
    using Answer = std::invoke_result_t<F, PulseClient&>;
    auto client = PulseClient::connect(options_.server);
    // An unreachable server gives a default-built answer: nullopt for queries, false for commands.
    return client ? f(*client) : Answer{};
  }

  PulseOptions options_;
};

}  // namespace

std::unique_ptr<SystemAudioSource> make_pulse_audio_source(PulseOptions options) {
  return std::make_unique<PulseSystemAudio>(std::move(options));
}

// Returns false only when the server cannot be reached; the mute recovery is then skipped too.
// Without a state file but with a capture sink present, the empty record sends streams on our sink
// to the first real sink and unloads the sink.
bool recover_pulse_audio(const PulseOptions& options) {
  auto client = PulseClient::connect(options.server);
  if (!client) return false;
  const auto file = capture_file(options);
  CaptureRecord record;
  bool found = false;
  if (file) {
    if (auto json = detail::read_state_file(*file)) {
      record = CaptureRecord::from(*json);
      found = true;
    }
  }
  bool stale = false;
  // Any capture sink counts as a leftover, even with no state file.
  for (const auto& s : client->sinks()) stale = stale || is_capture_sink(s.name);
  if (found || stale) {
    undo_capture(*client, record);
    if (file) detail::remove_state_file(*file);
    log.info("system audio: undid what an earlier run left (default sink {})",
             record.previous_default.value_or("unchanged"));
  }
  // This connection closes before the mute recovery, which opens its own connections per call.
  client.reset();
  audio_volume::make_pulse_host_audio(options)->recover();
  return true;
}

}  // namespace quillmere_capture::system_audio

namespace quillmere_capture::audio_volume {

std::shared_ptr<OutputDevices> make_pulse_output_devices(system_audio::PulseOptions options) {
  return std::make_shared<system_audio::PulseOutputDevices>(std::move(options));
}

std::unique_ptr<HostAudio> make_pulse_host_audio(system_audio::PulseOptions options) {
  auto file = system_audio::mute_file(options);
  // The mute state file sits in the same state directory as the capture file. It is empty when no
  // directory is known.
  return std::make_unique<HostAudio>(make_pulse_output_devices(std::move(options)), std::move(file));
}

}  // namespace quillmere_capture::audio_volume
