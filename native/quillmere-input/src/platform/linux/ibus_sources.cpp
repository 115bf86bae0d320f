// Input sources on Linux: IBus engines, read and selected as IBus's global
// engine. English is "xkb:us::eng", Korean "hangul", Japanese "anthy" or
// "mozc-jp"; they carry the ids the switcher and its texts use.
#include <ibus.h>

#include <array>
#include <mutex>

#include "quillmere_input/ime_switch.hpp"
#include "quillmere_input/linux.hpp"
#include "shortcut_key.hpp"

namespace quillmere_input {

namespace {

using ime::kEnglishSourceId;
using ime::kJapaneseSourceId;
using ime::kKoreanSourceId;

constexpr std::string_view kEnglishEngine = "xkb:us::eng";
constexpr std::string_view kKoreanEngine = "hangul";
constexpr std::array<std::string_view, 2> kJapaneseEngines = {"anthy", "mozc-jp"};

// The id of an engine; an engine we do not switch to keeps its own name.
std::string source_id_of_engine(std::string_view engine) {
  if (engine == kEnglishEngine) return std::string(kEnglishSourceId);
  if (engine == kKoreanEngine) return std::string(kKoreanSourceId);
  for (auto japanese : kJapaneseEngines) {
    if (engine == japanese) return std::string(kJapaneseSourceId);
  }
  return std::string(engine);
}

class IbusInputSources final : public ime::InputSourcePlatform {
 public:
  IbusInputSources(IBusBus* bus, std::shared_ptr<EventBackend> keys) : bus_(bus), keys_(std::move(keys)) {}
  ~IbusInputSources() override { g_object_unref(bus_); }

  std::optional<std::string> current_source_id() override {
    if (!ibus_bus_is_connected(bus_)) return std::nullopt;
    IBusEngineDesc* engine = ibus_bus_get_global_engine(bus_);
    // Before any engine is chosen IBus passes keys straight through the keyboard layout.
    if (!engine) return std::string(kEnglishSourceId);
    std::string id = source_id_of_engine(ibus_engine_desc_get_name(engine));
    g_object_unref(engine);
    return id;
  }

  std::expected<void, ImeError> select_source(std::string_view id) override {
    auto engine = installed_engine_for(id);
    if (!engine) return std::unexpected(ImeError::source_not_found(std::string(id)));
    // IBus answers a refused selection with a bare false: -1 stands for its status.
    if (!ibus_bus_set_global_engine(bus_, engine->c_str())) return std::unexpected(ImeError::select_failed(-1));
    return {};
  }

  std::expected<void, ImeError> post_shortcut_key(std::uint16_t key_code, std::uint64_t flags, bool down) override {
    return quillmere_input::post_shortcut_key(*keys_, key_code, flags, down);
  }

 private:
  std::optional<std::string> installed_engine_for(std::string_view id) {
    if (!ibus_bus_is_connected(bus_)) return std::nullopt;
    std::vector<std::string_view> candidates;
    if (id == kEnglishSourceId) candidates = {kEnglishEngine};
    else if (id == kKoreanSourceId) candidates = {kKoreanEngine};
    else if (id == kJapaneseSourceId) candidates = {kJapaneseEngines.begin(), kJapaneseEngines.end()};
    for (auto name : candidates) {
      std::string owned(name);
      const gchar* names[] = {owned.c_str(), nullptr};
      IBusEngineDesc** found = ibus_bus_get_engines_by_names(bus_, names);
      bool installed = found && found[0];
      for (auto** each = found; each && *each; ++each) g_object_unref(*each);
      g_free(found);
      if (installed) return owned;
    }
    return std::nullopt;
  }

  IBusBus* bus_;
  std::shared_ptr<EventBackend> keys_;
};

}  // namespace

std::shared_ptr<ime::InputSourcePlatform> make_ibus_input_sources(std::shared_ptr<EventBackend> keys) {
  static std::once_flag once;
  std::call_once(once, [] { ibus_init(); });
  IBusBus* bus = ibus_bus_new();
  if (!bus) return nullptr;
  if (!ibus_bus_is_connected(bus)) {
    g_object_unref(bus);
    return nullptr;
  }
  return std::make_shared<IbusInputSources>(bus, std::move(keys));
}

}  // namespace quillmere_input
