// Input-source switching with verification, the shortcut fallback and the
// reconcile checks after a switch.
#include "quillmere_input/ime_switch.hpp"

#include <system_error>

#include <quillmere_base/ascii.hpp>
#include <quillmere_base/log.hpp>

namespace quillmere_input::ime {

namespace {
const quillmere_base::log::Logger log{"quillmere_input::ime::macos"};
using namespace std::chrono_literals;
using quillmere_protocol::ime::to_string;
}  // namespace

std::string_view target_source_id(ImeLayout layout) {
  switch (layout) {
    case ImeLayout::English:
      return kEnglishSourceId;
    case ImeLayout::Korean:
      return kKoreanSourceId;
    case ImeLayout::Japanese:
      return kJapaneseSourceId;
  }
  return kEnglishSourceId;
}

bool is_korean_id(std::string_view id) {
  return quillmere_base::ascii::to_lower(id).find("korean") != std::string::npos;
}

bool is_english_id(std::string_view id) {
  return (id.find("ABC") != std::string_view::npos || id.find("US") != std::string_view::npos) && !is_korean_id(id);
}

bool is_japanese_id(std::string_view id) { return id.find("Japanese") != std::string_view::npos; }

std::optional<ImeLayout> layout_of_source_id(std::string_view id) {
  if (is_korean_id(id)) return ImeLayout::Korean;
  if (is_english_id(id)) return ImeLayout::English;
  if (is_japanese_id(id)) return ImeLayout::Japanese;
  return std::nullopt;
}

std::shared_ptr<ImeSwitcher> ImeSwitcher::create(SwitcherParts parts) {
  return std::shared_ptr<ImeSwitcher>(new ImeSwitcher(std::move(parts)));
}

ImeSwitcher::ImeSwitcher(SwitcherParts parts) : parts_(std::move(parts)) {
  if (!parts_.read_hotkey) parts_.read_hotkey = [](std::string_view id) { return read_hotkey(id); };
  if (!parts_.clock) parts_.clock = quillmere_base::Clock::system();
}

ImeSwitcher::~ImeSwitcher() = default;

std::expected<ImeLayout, ImeError> ImeSwitcher::on_dispatch_thread(
    const std::function<std::expected<ImeLayout, ImeError>()>& body) {
  if (parts_.dispatcher->on_dispatch_thread()) return body();
  std::expected<ImeLayout, ImeError> result = std::unexpected(ImeError::no_current_source());
  parts_.dispatcher->run_sync([&] { result = body(); });
  return result;
}

std::expected<ImeLayout, ImeError> ImeSwitcher::current() {
  return on_dispatch_thread([this] { return current_inner(); });
}

std::expected<ImeLayout, ImeError> ImeSwitcher::switch_to(ImeLayout layout) {
  return on_dispatch_thread([this, layout] { return switch_to_inner(layout); });
}

std::expected<ImeLayout, ImeError> ImeSwitcher::toggle() {
  return on_dispatch_thread([this]() -> std::expected<ImeLayout, ImeError> {
    auto target = recent_target();
    if (!target) {
      auto now = current_inner();
      if (!now) return now;
      target = *now;
    }
    return force_switch_inner(*target == ImeLayout::English ? ImeLayout::Korean : ImeLayout::English);
  });
}

std::expected<ImeLayout, ImeError> ImeSwitcher::cycle() {
  return on_dispatch_thread([this]() -> std::expected<ImeLayout, ImeError> {
    auto now = current_inner();
    if (!now) return now;
    ImeLayout next = *now == ImeLayout::English ? ImeLayout::Korean
                     : *now == ImeLayout::Korean ? ImeLayout::Japanese
                                                 : ImeLayout::English;
    return switch_to_inner(next);
  });
}

std::expected<ImeStateEvent, ImeError> ImeSwitcher::handle_ime_command(const ImeCommand& command) {
  std::expected<ImeLayout, ImeError> layout =
      std::holds_alternative<quillmere_protocol::ime::Toggle>(command) ? toggle()
      : std::holds_alternative<quillmere_protocol::ime::Cycle>(command)
          ? cycle()
          : switch_to(std::get<quillmere_protocol::ime::SwitchTo>(command).layout);
  if (!layout) return std::unexpected(layout.error());
  auto since_epoch = parts_.clock->wall_now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return ImeStateEvent{.layout = *layout, .timestamp_us = us > 0 ? static_cast<std::uint64_t>(us) : 0};
}

SwitchMethod ImeSwitcher::last_switch_method() const {
  std::lock_guard lock(mutex_);
  return last_switch_method_;
}

std::expected<ImeLayout, ImeError> ImeSwitcher::current_inner() {
  auto id = parts_.platform->current_source_id();
  if (!id) return std::unexpected(ImeError::no_current_source());
  if (auto layout = layout_of_source_id(*id)) return *layout;
  return std::unexpected(ImeError::unrecognised_source_id(*id));
}

std::optional<ImeLayout> ImeSwitcher::recent_target() {
  std::lock_guard lock(mutex_);
  if (last_target_ && parts_.clock->now() - last_target_->second < kRecentTarget) return last_target_->first;
  return std::nullopt;
}

std::expected<ImeLayout, ImeError> ImeSwitcher::switch_to_inner(ImeLayout target) {
  auto now = current_inner();
  if (!now) return now;
  if (*now == target && !recent_target()) {
    log.debug("IME already {}, skipping re-select", to_string(target));
    std::lock_guard lock(mutex_);
    last_target_ = {target, parts_.clock->now()};
    return target;
  }
  return force_switch_inner(target);
}

std::expected<ImeLayout, ImeError> ImeSwitcher::force_switch_inner(ImeLayout target) {
  auto method = switch_to_source_id(target_source_id(target));
  if (!method) return std::unexpected(method.error());
  {
    std::lock_guard lock(mutex_);
    last_switch_method_ = *method;
  }
  if (*method == SwitchMethod::Unverified) {
    auto actual = current_inner();
    if (!actual) return actual;
    return std::unexpected(
        ImeError::switch_failed(std::string(target_source_id(target)), std::string(target_source_id(*actual))));
  }
  {
    std::lock_guard lock(mutex_);
    last_target_ = {target, parts_.clock->now()};
  }
  start_reconcile(switch_generation_.fetch_add(1) + 1, target);
  return target;
}

std::expected<SwitchMethod, ImeError> ImeSwitcher::switch_to_source_id(std::string_view id) {
  log.info("IME switch_to: {}", id);
  if (auto selected = parts_.platform->select_source(id); !selected) return std::unexpected(selected.error());
  if (verify(id)) {
    log.info("IME switch verified via TISSelectInputSource only");
    return SwitchMethod::Selected;
  }
  log.warn("TIS verify failed after TISSelectInputSource({}) — attempting shortcut fallback", id);
  if (auto pressed = post_input_source_shortcut(true); !pressed) {
    log.warn("shortcut fallback (previous) failed: {}", pressed.error().to_string());
  }
  if (verify(id)) {
    log.info("IME switch verified after shortcut fallback (previous)");
    return SwitchMethod::Shortcut;
  }
  if (auto pressed = post_input_source_shortcut(false); !pressed) {
    log.warn("shortcut fallback (next) failed: {}", pressed.error().to_string());
  }
  if (verify(id)) {
    log.info("IME switch verified after shortcut fallback (next)");
    return SwitchMethod::Shortcut;
  }
  log.error("IME switch failed: all paths exhausted for target={}", id);
  return SwitchMethod::Unverified;
}

// Any source of the target's layout counts: a Japanese engine other than the
// one named, or a US layout where ABC was asked for, is a switch that took.
bool ImeSwitcher::verify(std::string_view id) {
  parts_.clock->sleep_for(kVerifyAfter);
  auto current = parts_.platform->current_source_id();
  if (!current) {
    log.debug("IME verify: current source unavailable");
    return false;
  }
  bool ok = *current == id || quillmere_base::ascii::to_lower(*current) == quillmere_base::ascii::to_lower(id);
  if (!ok) {
    auto have = layout_of_source_id(*current);
    ok = have && have == layout_of_source_id(id);
  }
  log.debug("IME verify: current={} target={} => {}", *current, id, ok ? "OK" : "MISMATCH");
  return ok;
}

std::expected<void, ImeError> ImeSwitcher::post_input_source_shortcut(bool previous) {
  std::string_view name = previous ? "Select previous input source" : "Select next input source";
  auto hotkey = parts_.read_hotkey(previous ? kPreviousInputSource : kNextInputSource);
  if (!hotkey) return std::unexpected(hotkey.error());
  log.warn("TIS verify failed — triggering shortcut fallback ({}): key_code={}, flags=0x{:x}, enabled={}", name,
           hotkey->key_code, hotkey->flags, hotkey->enabled);
  if (!hotkey->enabled) return std::unexpected(ImeError::shortcut_disabled());
  std::uint64_t flags = hotkey->flags & kShortcutModifierMask;
  post_owed_release();
  if (auto down = parts_.platform->post_shortcut_key(hotkey->key_code, flags, true); !down) return down;
  parts_.clock->sleep_for(30ms);
  if (auto up = parts_.platform->post_shortcut_key(hotkey->key_code, flags, false); !up) {
    // The key is down: one more try now, else before the next press or at session end.
    owed_release_ = ShortcutKey{hotkey->key_code, flags};
    post_owed_release();
    return up;
  }
  parts_.clock->sleep_for(80ms);
  return {};
}

void ImeSwitcher::post_owed_release() {
  if (!owed_release_) return;
  if (parts_.platform->post_shortcut_key(owed_release_->key_code, owed_release_->flags, false)) owed_release_.reset();
}

void ImeSwitcher::release_held_keys() {
  if (parts_.dispatcher->on_dispatch_thread()) {
    post_owed_release();
  } else {
    parts_.dispatcher->run_sync([this] { post_owed_release(); });
  }
}

void ImeSwitcher::start_reconcile(std::uint64_t generation, ImeLayout target) {
  {
    std::lock_guard lock(reconcilers_mutex_);
    ++reconcilers_;
  }
  auto self = shared_from_this();
  auto body = [self, generation, target] {
    auto& clock = *self->parts_.clock;
    clock.sleep_for(400ms);
    if (self->reconcile_check(generation, target, 400)) {
      clock.sleep_for(600ms);
      if (self->reconcile_check(generation, target, 1000)) {
        clock.sleep_for(1000ms);
        self->reconcile_check(generation, target, 2000);
      }
    }
    std::lock_guard lock(self->reconcilers_mutex_);
    if (--self->reconcilers_ == 0) self->reconcilers_done_.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // The switch itself has succeeded; only the watch for a drift back is lost.
    log.warn("IME reconcile not started: {}", e.what());
    std::lock_guard lock(reconcilers_mutex_);
    if (--reconcilers_ == 0) reconcilers_done_.notify_all();
  }
}

bool ImeSwitcher::reconcile_check(std::uint64_t generation, ImeLayout target, int ms) {
  bool matched = false;
  auto check = [&] {
    matched = switch_generation_.load() == generation;
    if (!matched) return;
    auto now = current_inner();
    if (!now) {
      log.debug("IME reconcile skipped: {}", now.error().to_string());
    } else if (*now != target) {
      log.warn("IME drifted to {} {} ms after switch — re-selecting {}", to_string(*now), ms, to_string(target));
      (void)switch_to_source_id(target_source_id(target));
    }
  };
  if (parts_.dispatcher->on_dispatch_thread()) {
    check();
  } else {
    parts_.dispatcher->run_sync(check);
  }
  return matched;
}

void ImeSwitcher::wait_for_reconcilers() {
  std::unique_lock lock(reconcilers_mutex_);
  reconcilers_done_.wait(lock, [&] { return reconcilers_ == 0; });
}

}  // namespace quillmere_input::ime
