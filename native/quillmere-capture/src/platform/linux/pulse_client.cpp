/*
 * Turns PulseAudio's asynchronous context API into blocking calls. connect() creates a private
 * main loop and context and iterates the loop until the context is ready or fails. Each query or
 * command starts an operation whose C callback writes into a result object on the caller's stack.
 * wait() then iterates the same loop until that operation leaves the running state, so the result
 * is filled before the method returns. Two free functions convert between a channel volume and a
 * fraction of PA_VOLUME_NORM.
 */
#include "platform/linux/pulse_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmere_capture::detail {
namespace {

struct SuccessResult {
  // Starts false, so an operation cancelled before its callback reads as failure.
  bool ok = false;
};

void on_success(pa_context*, int success, void* data) { static_cast<SuccessResult*>(data)->ok = success != 0; }

// Load failure comes back as PA_INVALID_INDEX and becomes nullopt.
void on_index(pa_context*, std::uint32_t index, void* data) {
  *static_cast<std::optional<std::uint32_t>*>(data) =
      index == PA_INVALID_INDEX ? std::nullopt : std::optional<std::uint32_t>(index);
}

void on_server(pa_context*, const pa_server_info* info, void* data) {
  // Leaves the result empty when the server reports no default sink.
  if (info && info->default_sink_name) *static_cast<std::optional<std::string>*>(data) = info->default_sink_name;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
  // List callbacks run once per item, then once more with eol set; that last call carries no item
  // and is ignored.
  if (eol || !info) return;
  PulseClient::Sink sink;
  sink.index = info->index;
  sink.name = info->name ? info->name : "";
  sink.description = info->description ? info->description : "";
  sink.owner_module = info->owner_module;
  sink.volume = info->volume;
  sink.muted = info->mute != 0;
  static_cast<std::vector<PulseClient::Sink>*>(data)->push_back(std::move(sink));
}

void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  if (eol || !info) return;
  PulseClient::SinkInput input{info->index, info->sink, std::nullopt};
  // Only a pid string that is decimal in full counts: "1234" gives 1234; "12ab" or an empty string
  // leaves process_id empty.
  if (const char* pid = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr) {
    char* end = nullptr;
    const long long value = std::strtoll(pid, &end, 10);
    if (end != pid && *end == '\0') input.process_id = value;
  }
  static_cast<std::vector<PulseClient::SinkInput>*>(data)->push_back(input);
}

}  // namespace

std::unique_ptr<PulseClient> PulseClient::connect(const std::optional<std::string>& server, std::string* error) {
  // The destructor releases whatever was created, so each early nullptr return cleans up a
  // half-built client.
  std::unique_ptr<PulseClient> client(new PulseClient);
  client->loop_ = pa_mainloop_new();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quillmere Host");
  client->context_ = pa_context_new_with_proplist(pa_mainloop_get_api(client->loop_), "Quillmere Host", props);
  pa_proplist_free(props);
  if (!client->context_ ||
      pa_context_connect(client->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    if (error) *error = client->context_ ? pa_strerror(pa_context_errno(client->context_)) : "out of memory";
    return nullptr;
  }
  // Blocks until the context is ready. A failed or terminated state, or a loop error, ends the
  // wait with the context's error text.
  for (;;) {
    const auto state = pa_context_get_state(client->context_);
    if (state == PA_CONTEXT_READY) return client;
    if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(client->loop_, 1, nullptr) < 0) {
      if (error) *error = pa_strerror(pa_context_errno(client->context_));
      return nullptr;
    }
  }
}

PulseClient::~PulseClient() {
  if (context_) {
    // The context is disconnected and released before the main loop it runs on is freed.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool PulseClient::wait(pa_operation* operation) {
  // A null operation means the request could not be sent. If the context drops while waiting, the
  // operation is cancelled and false is returned. Callers of commands must also check the
  // callback's result.
  if (!operation) return false;
  bool ok = true;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    if (pa_context_get_state(context_) != PA_CONTEXT_READY || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
      pa_operation_cancel(operation);
      ok = false;
      break;
    }
  }
  pa_operation_unref(operation);
  return ok;
}

std::optional<std::string> PulseClient::default_sink() {
  std::optional<std::string> name;
  wait(pa_context_get_server_info(context_, on_server, &name));
  return name;
}

std::vector<PulseClient::Sink> PulseClient::sinks() {
  std::vector<Sink> list;
  // A failed query and an empty server give the same empty list.
  wait(pa_context_get_sink_info_list(context_, on_sink, &list));
  return list;
}

std::optional<PulseClient::Sink> PulseClient::sink(std::string_view name) {
  // Fetches the whole sink list and compares names exactly, one round trip per lookup.
  for (auto& s : sinks()) {
    if (s.name == name) return s;
  }
  return std::nullopt;
}

std::optional<PulseClient::Sink> PulseClient::sink(std::uint32_t index) {
  std::vector<Sink> list;
  wait(pa_context_get_sink_info_by_index(context_, index, on_sink, &list));
  // An unknown index gives no item, so the answer is empty.
  if (list.empty()) return std::nullopt;
  return list.front();
}

std::vector<PulseClient::SinkInput> PulseClient::sink_inputs() {
  std::vector<SinkInput> list;
  wait(pa_context_get_sink_input_info_list(context_, on_sink_input, &list));
  return list;
}

std::optional<std::uint32_t> PulseClient::load_module(const std::string& name, const std::string& arguments) {
  std::optional<std::uint32_t> index;
  if (!wait(pa_context_load_module(context_, name.c_str(), arguments.c_str(), on_index, &index))) return std::nullopt;
  return index;
}

bool PulseClient::unload_module(std::uint32_t index) {
  SuccessResult result;
  return wait(pa_context_unload_module(context_, index, on_success, &result)) && result.ok;
}

bool PulseClient::set_default_sink(const std::string& name) {
  SuccessResult result;
  return wait(pa_context_set_default_sink(context_, name.c_str(), on_success, &result)) && result.ok;
}

bool PulseClient::move_sink_input(std::uint32_t input, const std::string& sink_name) {
  SuccessResult result;
  return wait(pa_context_move_sink_input_by_name(context_, input, sink_name.c_str(), on_success, &result)) &&
         result.ok;
}

bool PulseClient::set_sink_volume(std::uint32_t sink, const pa_cvolume& volume) {
  SuccessResult result;
  return wait(pa_context_set_sink_volume_by_index(context_, sink, &volume, on_success, &result)) && result.ok;
}

bool PulseClient::set_sink_mute(std::uint32_t sink, bool muted) {
  SuccessResult result;
  return wait(pa_context_set_sink_mute_by_index(context_, sink, muted ? 1 : 0, on_success, &result)) && result.ok;
}

float volume_fraction(const pa_cvolume& volume) {
  // Example: a loudest channel at PA_VOLUME_NORM (65536) gives 1.0; at 32768 it gives 0.5.
  return static_cast<float>(pa_cvolume_max(&volume)) / static_cast<float>(PA_VOLUME_NORM);
}

pa_cvolume volume_at(const pa_cvolume& channels, float fraction) {
  pa_cvolume volume;
  // Negative fractions clamp to 0, and the raw value is capped at PA_VOLUME_MAX. Example: 0.5
  // gives 32768 on every channel, so any balance between channels is lost.
  const double raw = std::round(std::max(0.0f, fraction) * static_cast<double>(PA_VOLUME_NORM));
  // At least one channel, even when the given volume has none.
  pa_cvolume_set(&volume, std::max<std::uint8_t>(channels.channels, 1),
                 static_cast<pa_volume_t>(std::min<double>(raw, PA_VOLUME_MAX)));
  return volume;
}

}  // namespace quillmere_capture::detail
