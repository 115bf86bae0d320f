#include "bridge/core_lib.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <memory>
#include <utility>

#include "bridge/ports.hpp"

namespace quillmere_host::bridge {
namespace {

struct State {
  std::unique_ptr<CoreLibWire> wire;  // kept for the process's life
  std::unique_ptr<CoreLibApi> api;
};

// Never destroyed: the library stays loaded and bound until the process ends.
State& state() {
  static auto* instance = new State;
  return *instance;
}

// Tells the native side, once, that this UI side has shut down: late results
// are discarded there and its worker threads are joined. That happens when
// the application object goes (nothing is delivered after it), before the
// process's exit handlers run; a process without one tells it at exit.
struct ShutdownWatcher {
  QmShutdownFinalizer finaliser = nullptr;
  void shut_down() {
    if (auto run = std::exchange(finaliser, nullptr)) run(nullptr);
  }
  ~ShutdownWatcher() { shut_down(); }
};

ShutdownWatcher& shutdown_watcher() {
  static ShutdownWatcher watcher;
  return watcher;
}

BridgeFailure state_failure(std::string text) { return {BridgeFailure::Kind::State, std::move(text)}; }

}  // namespace

QString CoreLib::installed_library_path() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/libquillmere_host_core.so");
}

Outcome<void> CoreLib::init() {
#ifndef NDEBUG
  const auto dev_dir = qEnvironmentVariable("QUILLMERE_CORE_DEV_DIR");
  if (!dev_dir.isEmpty()) {
    const QString dev = dev_dir + QStringLiteral("/libquillmere_host_core.so");
    if (QFileInfo::exists(dev)) return init(dev);
  }
#endif
  return init(installed_library_path());
}

Outcome<void> CoreLib::init(const QString& library_path) {
  auto& s = state();
  if (s.api) {
    return std::unexpected(state_failure("the bridge must not be initialised twice: CoreLib.init already succeeded"));
  }
  auto opened = CoreLibWire::open(library_path);
  if (!opened) return std::unexpected(opened.error());
  auto* wire = opened->get();
  const auto described = [wire](const std::string& text) {
    return state_failure(text + " (" + wire->description().toStdString() + ")");
  };
  try {
    const auto theirs = wire->content_hash();
    if (theirs != quillmere_bridge::kContentHash) {
      return std::unexpected(state_failure(
          "bridge content hash mismatch: the UI was built with " + std::to_string(quillmere_bridge::kContentHash) +
          ", the native library reports " + std::to_string(theirs) +
          "; the two halves are out of step and must be rebuilt together"));
    }
    auto api = std::make_unique<CoreLibApi>(*wire);
    wire->store_post_function(&post_message);
    // Our runtime needs no table of its own beyond the post function.
    (void)wire->init_ui_runtime_api(nullptr);
    auto& watcher = shutdown_watcher();
    if (!watcher.finaliser) {
      watcher.finaliser = reinterpret_cast<QmShutdownFinalizer>(wire->create_shutdown_callback());
      qAddPostRoutine([] { shutdown_watcher().shut_down(); });
    }
    s.wire = std::move(*opened);
    s.api = std::move(api);
  } catch (const SymbolMissing& missing) {
    return std::unexpected(described(missing.text));
  }
  return {};
}

bool CoreLib::initialised() { return state().api != nullptr; }

Outcome<CoreLibApi*> CoreLib::api() {
  if (!state().api) {
    return std::unexpected(
        state_failure("the bridge has not been initialised: await CoreLib.init before calling the native library"));
  }
  return state().api.get();
}

}  // namespace quillmere_host::bridge
