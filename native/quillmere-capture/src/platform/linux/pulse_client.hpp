#pragma once
// A small synchronous PulseAudio client: each call runs the context's own main
// loop until the server has answered. Used by one thread at a time.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere_capture::detail {

class PulseClient {
 public:
  struct Sink {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t owner_module = PA_INVALID_INDEX;
    pa_cvolume volume{};
    bool muted = false;
  };
  struct SinkInput {
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::optional<std::int64_t> process_id;  // the playing application's, when it says
  };

  // None when the server cannot be reached; `error` gets the reason.
  static std::unique_ptr<PulseClient> connect(const std::optional<std::string>& server, std::string* error = nullptr);
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  std::optional<std::string> default_sink();
  std::vector<Sink> sinks();
  std::optional<Sink> sink(std::string_view name);
  std::optional<Sink> sink(std::uint32_t index);
  std::vector<SinkInput> sink_inputs();
  std::optional<std::uint32_t> load_module(const std::string& name, const std::string& arguments);
  bool unload_module(std::uint32_t index);
  bool set_default_sink(const std::string& name);
  bool move_sink_input(std::uint32_t input, const std::string& sink_name);
  bool set_sink_volume(std::uint32_t sink, const pa_cvolume& volume);
  bool set_sink_mute(std::uint32_t sink, bool muted);

 private:
  PulseClient() = default;
  // Runs the loop until the operation is done; false when the connection failed.
  bool wait(pa_operation* operation);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// A volume as a fraction of the normal volume (the loudest channel), and back.
float volume_fraction(const pa_cvolume& volume);
pa_cvolume volume_at(const pa_cvolume& channels, float fraction);

}  // namespace quillmere_capture::detail
