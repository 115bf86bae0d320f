#pragma once
// Display and system power: keeps the displays awake during a viewer session,
// keeps the machine awake long enough to reconnect after a wake, and gives the
// host engine a chance to close its connections before the system sleeps.
//
// The free functions act on one process-wide DisplayPower over the logind
// backend; tests build their own DisplayPower over a simulated backend or a
// private bus, with a manual clock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere_base/clock.hpp"
#include "quillmere_base/result.hpp"

namespace quillmere_capture::display_power {

// The will-sleep hook: a plain function, called on the sleep-watch thread.
using SleepHook = void (*)();

// An operating-system refusal, with the system's error code.
struct PowerError {
  int code = 0;
  std::string message;
  std::string to_string() const { return message; }
};

enum class InhibitKind {
  DisplaySleep,  // the displays must not go idle (held for a viewer session)
  SystemSleep,   // the system must not sleep (the wake hold)
  SleepDelay,    // the system waits for us before it sleeps (the sleep watch)
};

// A held inhibition; destroying it releases it.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
};

// Will-sleep / did-wake notices, read by the sleep-watch thread only.
class SleepNotices {
 public:
  virtual ~SleepNotices() = default;
  // Blocks until the system is about to sleep (true) or has woken (false), or
  // until `stop` is requested (none).
  virtual std::optional<bool> next(std::stop_token stop) = 0;
};

// What the power functions need of the operating system.
class PowerBackend {
 public:
  virtual ~PowerBackend() = default;
  virtual quillmere_base::Result<std::unique_ptr<Inhibitor>, PowerError> inhibit(InhibitKind kind,
                                                                                 std::string_view why) = 0;
  // Declares local user activity, waking sleeping displays. True on success.
  virtual bool declare_user_activity() = 0;
  // The current session reports its screen as locked; false when unknown.
  virtual bool screen_locked() = 0;
  // The displays are asleep (powered down); false when it cannot be read.
  virtual bool displays_asleep() = 0;
  // Subscribes to will-sleep / did-wake notices.
  virtual quillmere_base::Result<std::unique_ptr<SleepNotices>, PowerError> sleep_notices() = 0;
};

// Where the logind backend finds its services. Absent values come from the
// environment (DBUS_SYSTEM_BUS_ADDRESS, XDG_SESSION_ID, DISPLAY).
struct LogindOptions {
  std::optional<std::string> system_bus_address;
  std::optional<std::string> session_id;  // logind session whose LockedHint is read
  std::optional<std::string> x_display;   // X display whose DPMS state is read and woken
};
std::shared_ptr<PowerBackend> make_logind_backend(LogindOptions options = {});

inline constexpr std::string_view kSessionAssertionName = "Quillmere Host remote session";
inline constexpr std::string_view kWakeHoldName = "Quillmere Host staying reachable after wake";
// How long the engine gets between the will-sleep hook and the system going down.
inline constexpr std::chrono::milliseconds kSleepGrace{800};

// The state behind the power functions. All methods may run on any thread.
class DisplayPower {
 public:
  DisplayPower(std::shared_ptr<PowerBackend> backend, std::shared_ptr<quillmere_base::Clock> clock);
  ~DisplayPower();
  DisplayPower(const DisplayPower&) = delete;
  DisplayPower& operator=(const DisplayPower&) = delete;

  void session_started();
  void session_ended();
  bool session_active() const;
  void wake_for_session();
  bool hold_awake(quillmere_base::Clock::Duration duration);
  bool screen_locked();
  bool displays_asleep();
  bool watch_system_sleep(SleepHook hook);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide instance (logind backend, system clock), made on first use.
DisplayPower& process_power();

void session_started();
void session_ended();
bool session_active();
void wake_for_session();
bool hold_awake(quillmere_base::Clock::Duration duration);
bool screen_locked();
bool displays_asleep();
bool watch_system_sleep(SleepHook hook);

}  // namespace quillmere_capture::display_power
